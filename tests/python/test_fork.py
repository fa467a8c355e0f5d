"""What the child of a fork may do with what it inherited: a dispatcher
whose reader ran in the parent refuses a new reader with a clear error, one
that never had a reader works after setup(), new dispatchers work, and the
parent's producers are forgotten, never joined. The parent goes on
delivering. (How children exit is the exit matrix's part.)"""

import sys

import pytest

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="no fork")

SCRIPT = """
import os, sys, threading, time, warnings
from vestrel import _testing
from vestrel.utils.corvane.corvane import SyncDispatcher, ThreadedDispatcher
warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)

cls = {"sync": SyncDispatcher, "threaded": ThreadedDispatcher}[KIND]
N = 20000

class Counter:
    def __init__(self):
        self.n = 0
        self.done = threading.Event()
    def __call__(self, msg):
        self.n += 1
        if self.n == N:
            self.done.set()

def delivers(d, count):
    d.setup()
    p = _testing.start(d, N, 64, retry=True)
    assert p.join(30) and count.done.wait(30), count.n
    d.close()

running_count, idle_count = Counter(), Counter()
running = cls(running_count, capacity=256, slot_size=64)
idle = cls(idle_count, capacity=256, slot_size=64)
running.setup()
producer = _testing.start(running, N, 64, retry=True)
deadline = time.monotonic() + 30
while running_count.n == 0 and time.monotonic() < deadline:
    time.sleep(0.001)  # until the reader delivers

pid = os.fork()
if pid == 0:
    try:
        # Its reader was running in the parent: no new one here.
        refused = []
        for call in (running.setup, getattr(running, "_try_pop", running.setup)):
            try:
                call()
            except RuntimeError as e:
                refused.append(str(e))
        assert len(refused) == 2, refused
        assert any("forked" in r or "already set up" in r for r in refused), refused
        # The parent's producer thread is not here.
        try:
            producer.join(1)
        except RuntimeError as e:
            assert "parent process" in str(e)
        else:
            raise AssertionError("join() of the parent's producer returned")
        # Never set up in the parent: works here. And a new one does.
        delivers(idle, idle_count)
        fresh_count = Counter()
        delivers(cls(fresh_count, capacity=256, slot_size=64), fresh_count)
    except BaseException:
        import traceback
        traceback.print_exc()
        os._exit(1)
    os._exit(0)

_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
# The parent goes on: every message arrives.
assert producer.join(30) and running_count.done.wait(30), running_count.n
running.close()
print("ok")
"""


@pytest.mark.parametrize("kind", ["sync", "threaded"])
def test_child_of_fork(run_python, kind):
    done = run_python(f"KIND = {kind!r}\n" + SCRIPT, "-X", "dev", "-W", "error")
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")
