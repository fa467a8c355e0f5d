"""A producer waiting for room hears the dispatcher's end, as the README's
producer shape relies on (push_wait in a native thread until refused, then
a join with the GIL released): close(), and a reader ended by its callback
raising, answer a waiting push at once; a wait on the reader's own thread
answers FULL at once; a signal handler that raises ends a wait made with the
GIL held; the time-outs mean what vestrel/producer.h says.

The producers are clients/described_client.pyx's (a native thread; or a
Python thread calling into it with the GIL held) and the README's own
producer_example.c. Each case runs in a fresh interpreter under -X dev
-W error: a wait that never ends fails its case at the script's deadline
(or the run's time-out), never the whole run."""

import sys

import pytest

import vestrel
from native_build import build_extension

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="the clients use pthreads")

PRELUDE = """
import asyncio, os, signal, sys, threading, time, traceback
sys.path[:0] = [BUILD, EXAMPLE]
import described_client as client
from vestrel.utils.corvane.corvane import AsyncDispatcher, SyncDispatcher, ThreadedDispatcher

STORED, FULL, STOPPED, TIMED_OUT, INTERRUPTED = 1, 0, -2, -4, -6
TIMEOUT = 10
CAPACITY = 8
CLASSES = {"async": AsyncDispatcher, "sync": SyncDispatcher, "threaded": ThreadedDispatcher}

def fail(why):
    # A producer may be stuck for good: leave without joining it.
    print(why, file=sys.stderr, flush=True)
    os._exit(1)

def leave(*error):
    traceback.print_exception(*error)
    fail("failed")

sys.excepthook = leave

def within(done, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            fail("timed out: " + what)
        time.sleep(0.002)

def fill(target):
    # Until the ring refuses: it is full.
    seq = 0
    while client.try_push(target, client.message(seq)) == STORED:
        seq += 1
    assert seq >= CAPACITY - 1, seq

class HeldProducer:
    # The native producer's run from a Python thread: each push is a call
    # into the client made with the GIL held.
    def __init__(self, target, count, via, timeout=-1.0):
        self.current = self.pushed = 0
        self.last, self.error, self.done = None, None, False
        self.thread = threading.Thread(target=self.run, args=(target, count, via, timeout))
        self.thread.start()

    def run(self, target, count, via, timeout):
        for seq in range(count):
            self.current = seq
            msg = client.message(seq)
            if via == "table":
                r = client.table_push(target, msg)
            else:
                r, self.error = client.push_wait(target, msg, timeout)
            if r != STORED:
                break
            self.pushed += 1
        self.last, self.done = r, True

    def join(self):
        self.thread.join()
        assert self.error is None, self.error
        return self.pushed, self.last

class LoopThread:
    # An event loop in a thread of its own: the test's steps run beside it.
    def __init__(self):
        self.loop = asyncio.new_event_loop()
        # -X dev logs a step the loaded machine kept from the CPU for 100 ms.
        self.loop.slow_callback_duration = 60
        self.reports = []
        self.loop.set_exception_handler(
            lambda loop, context: self.reports.append(type(context.get("exception"))))
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def call(self, fn):
        async def step():
            return fn()
        return asyncio.run_coroutine_threadsafe(step(), self.loop).result(TIMEOUT)

    def stop(self):
        # Lets a closed dispatcher's reader task end and its socket close
        # first; what reached the loop's exception handler.
        async def settle():
            tasks = asyncio.all_tasks() - {asyncio.current_task()}
            if tasks:
                await asyncio.wait(tasks, timeout=TIMEOUT)
            await asyncio.sleep(0)
        asyncio.run_coroutine_threadsafe(settle(), self.loop).result(2 * TIMEOUT)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(TIMEOUT)
        if self.thread.is_alive():
            fail("the loop does not stop")
        self.loop.close()
        return self.reports
"""

ENDS = PRELUDE + """
import producer_example

class Boom(Exception):
    pass

got, reports = [], []
gate, boom = threading.Event(), []
threading.excepthook = lambda args: reports.append(args.exc_type)
sys.unraisablehook = lambda report: reports.append(report.exc_type)

def callback(msg):
    # The first message holds the reader until the test lets it go.
    got.append(msg)
    if not gate.wait(TIMEOUT):
        fail("the gate was never opened")
    if boom:
        raise Boom()

async def async_callback(msg):
    got.append(msg)
    deadline = time.monotonic() + TIMEOUT
    while not gate.is_set():
        if time.monotonic() > deadline:
            fail("the gate was never opened")
        await asyncio.sleep(0.002)
    if boom:
        raise Boom()

loop = LoopThread() if CLASS == "async" and END != "close-never-set-up" else None
cls = CLASSES[CLASS]
if VIA == "table":
    d = cls(callback, CAPACITY, 64, block_on_full=True)
else:
    d = cls(async_callback if CLASS == "async" else callback, CAPACITY, 64)
if END != "close-never-set-up":
    loop.call(d.setup) if loop else d.setup()

if MODE == "native":
    p = client.Producer(d, 10**9, VIA)
elif MODE == "gil":
    p = HeldProducer(d, 10**9, VIA)
else:
    p = producer_example.start(d, 10**9)

def waiting(state=[None, 0.0]):
    # The producer sleeps on a full ring and has stored nothing for a while.
    stats = d.stats()
    now = (stats["stored"], stats["producer_sleeps"] > 0)
    if now != state[0]:
        state[:] = [now, time.monotonic()]
    return now[0] >= CAPACITY and now[1] and time.monotonic() - state[1] > 0.1

within(waiting, "the producer to wait for room")
if END == "callback-raised":
    boom.append(True)
    gate.set()
else:
    d.close()

def end(holder):
    p = holder.pop()
    if MODE == "example":
        # The README's producer joins its thread when it is dropped; what its
        # last push answered shows in the counts below.
        del p
        result.append(None)
    else:
        result.append(p.join())

result = []
ender = threading.Thread(target=end, args=([p],))
del p
ender.start()
ender.join(TIMEOUT)
if ender.is_alive():
    fail("the producer's join does not return")
stats = d.stats()
pushed, last = result[0] or (stats["stored"], EXPECTED)
assert last == EXPECTED, (last, pushed)
assert stats["stored"] == pushed, (stats, pushed)
# The last push counted once, as what refused it.
refused = {k: v for k, v in stats.items() if k.startswith("refused_") and v}
assert refused == {"refused_stopped" if EXPECTED == STOPPED else "refused_full": 1}, refused

gate.set()
if END == "close" and CLASS != "async":
    # What was stored before close is delivered, then the reader ends.
    assert d.join(TIMEOUT), "the reader did not end"
    assert len(got) == pushed, (len(got), pushed)
    expected = [b"message %d" % i if MODE == "example" else client.message(i)
                for i in range(pushed)]
    assert got == expected, (got[:3], expected[:3])
if END == "callback-raised" and CLASS != "async":
    within(lambda: reports == [Boom], "the callback's error to be reported")
d.close()
if loop:
    # A failed reader task may be reported as never retrieved.
    assert set(loop.stop()) <= ({Boom} if END == "callback-raised" else set()), loop.reports
print("ok")
"""

# How the dispatcher ends, and a producer on each side of the GIL.
END_CASES = [
    (cls, via, mode, end)
    for cls, via, modes in [
        ("async", "push_wait", ["native", "gil", "example"]),
        ("sync", "push_wait", ["native", "gil", "example"]),
        ("threaded", "push_wait", ["native", "gil", "example"]),
        # block_on_full: the table's push waits for room itself.
        ("threaded", "table", ["native", "gil"]),
    ]
    for mode in modes
    for end in ["close-never-set-up", "close", "callback-raised"]
]


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    """The folder of the README's producer module, built."""
    out = str(tmp_path_factory.mktemp("producer_example"))
    build_extension("producer_example", [vestrel.get_example()], out)
    return out


def value(v):
    # inf and nan have no literal.
    return f"float({str(v)!r})" if isinstance(v, float) else repr(v)


@pytest.fixture
def run_case(described_client, example, run_python):
    def run(script, **settings):
        settings = {"BUILD": described_client, "EXAMPLE": example, **settings}
        code = "".join(f"{k} = {value(v)}\n" for k, v in settings.items()) + script
        done = run_python(code, "-X", "dev", "-W", "error", timeout=120)
        assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr
        assert done.stderr == ""

    return run


@pytest.mark.parametrize("cls, via, mode, end", END_CASES,
                         ids=["-".join(case) for case in END_CASES])
def test_a_waiting_producer_hears_the_end(run_case, cls, via, mode, end):
    # A reader ended by its callback leaves the ring as it is: the blocking
    # table push answers that there is no room; every other end is STOPPED.
    expected = 0 if (via, end) == ("table", "callback-raised") else -2
    run_case(ENDS, CLASS=cls, VIA=via, MODE=mode, END=end, EXPECTED=expected)


OWN_THREAD = PRELUDE + """
results = []

def push_from_here(d):
    # Only this thread could make room: waiting would wait for itself. A
    # time-out rather than none, so that a wait shows as TIMED_OUT.
    fill(d)
    if VIA == "table":
        results.append((client.table_push(d, client.message(0)), None))
    else:
        results.append(client.push_wait(d, client.message(0), 5.0))

def callback(msg):
    if not results:
        push_from_here(d)

async def async_callback(msg):
    callback(msg)

cls = CLASSES[CLASS]
if CLASS == "async":
    loop = LoopThread()
    d = cls(async_callback, CAPACITY, 64)
    loop.call(d.setup)
    if WHERE == "loop":
        # Code on the loop's thread, not in the callback.
        loop.call(lambda: push_from_here(d))
else:
    d = cls(callback, CAPACITY, 64, block_on_full=True) if VIA == "table" else cls(
        callback, CAPACITY, 64)
    d.setup()
if WHERE == "callback":
    assert client.try_push(d, client.message(0)) == STORED
within(lambda: results, "the push from the reader's thread")
assert results == [(FULL, None)], results
# The fill's last try and the push: each counted once.
assert d.stats()["refused_full"] == 2, d.stats()
d.close()
if CLASS == "async":
    assert loop.stop() == []
print("ok")
"""

OWN_CASES = [("async", "push_wait", "callback"), ("async", "push_wait", "loop"),
             ("sync", "push_wait", "callback"), ("threaded", "push_wait", "callback"),
             ("threaded", "table", "callback")]


@pytest.mark.parametrize("cls, via, where", OWN_CASES, ids=["-".join(c) for c in OWN_CASES])
def test_a_push_from_the_readers_own_thread_answers_full_at_once(run_case, cls, via, where):
    run_case(OWN_THREAD, CLASS=cls, VIA=via, WHERE=where)


INTERRUPT = PRELUDE + """
class Interrupted(Exception):
    pass

def handler(signum, frame):
    raise Interrupted()

signal.signal(signal.SIGUSR1, handler)
d = CLASSES[CLASS](None if CLASS == "async" else print, CAPACITY, 64)  # nobody reads
fill(d)
before = d.stats()

def poke():
    # Once the main thread waits; if the signal does not end its wait,
    # close does (STOPPED), and the case fails on that.
    within(lambda: returned.is_set() or d.stats()["producer_sleeps"] > 0,
           "the main thread to wait")
    if not returned.is_set():
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
    if not returned.wait(TIMEOUT):
        d.close()

returned = threading.Event()
poker = threading.Thread(target=poke)
poker.start()
r, error = client.push_wait(d, client.message(0), -1.0)
returned.set()
poker.join(TIMEOUT)
assert not poker.is_alive()
assert (r, type(error)) == (INTERRUPTED, Interrupted), (r, error)
after = d.stats()
assert (after["stored"], after["refused_full"]) == (before["stored"], before["refused_full"] + 1)
d.close()
print("ok")
"""


@pytest.mark.parametrize("cls", ["async", "sync", "threaded"])
def test_a_signal_handler_that_raises_ends_a_wait_with_the_gil_held(run_case, cls):
    run_case(INTERRUPT, CLASS=cls)


TIMEOUTS = PRELUDE + """
got = []
d = SyncDispatcher(got.append, CAPACITY, 64)  # set up only once the wait is seen
fill(d)
before = d.stats()
p = (HeldProducer if MODE == "gil" else client.Producer)(d, 1, "push_wait", timeout=TIMEOUT_S)
if WAITS:
    time.sleep(0.3)
    assert not p.done, (p.last, "returned without room")
    d.setup()  # the reader makes room
    within(lambda: p.done, "the push to store once there is room")
    assert p.join() == (1, STORED), p.join()
    after = d.stats()
    assert after["refused_full"] == before["refused_full"], after  # the wait: not a refusal
else:
    # At once: a wait would last until the watchdog closes the dispatcher.
    watchdog = threading.Timer(TIMEOUT, d.close)
    watchdog.start()
    within(lambda: p.done, "one try", timeout=2 * TIMEOUT)
    watchdog.cancel()
    watchdog.join()
    assert p.join() == (0, TIMED_OUT), p.join()
    after = d.stats()
    assert after["refused_full"] == before["refused_full"] + 1, after
d.close()
print("ok")
"""


@pytest.mark.parametrize("mode", ["native", "gil"])
@pytest.mark.parametrize("timeout, waits", [
    (float("inf"), True), (1e300, True), (1e10, True), (-1.0, True),
    (float("nan"), False), (0.0, False),
], ids=["inf", "1e300", "1e10", "-1", "nan", "0"])
def test_push_wait_timeouts(run_case, timeout, waits, mode):
    run_case(TIMEOUTS, TIMEOUT_S=timeout, WAITS=waits, MODE=mode)
