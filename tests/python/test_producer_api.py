"""The producer API of vestrel/producer.h, from a plain C module built the
way a producer author builds one (clients/producer_client.c): one call into
any dispatcher, a wait for room, the ring's refusals, the version check, and
a producer that holds the GIL while it waits."""

import asyncio
import importlib
import os
import sys
import threading
import time

import pytest

from conftest import HERE, TIMEOUT
from native_build import build_extension
from vestrel import _testing
from vestrel.spsc_queue.spsc_queue import SPSCQueue
from vestrel.utils.corvane.corvane import AsyncDispatcher, SyncDispatcher, ThreadedDispatcher

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="the client uses pthreads")

STORED, FULL, TOO_LONG, STOPPED, WRONG_MODE, TIMED_OUT, NOT_A_TARGET = 1, 0, -1, -2, -3, -4, -5
N = 100_000


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    out = str(tmp_path_factory.mktemp("producer_client"))
    build_extension("producer_client", [os.path.join(HERE, "clients", "producer_client.c")], out)
    sys.path.insert(0, out)
    try:
        yield importlib.import_module("producer_client")
    finally:
        sys.path.remove(out)


def seq_of(msg):
    return int.from_bytes(msg[:8], "little")


def intact(msg):
    """The client's message format: 8 bytes of sequence number, then its low
    byte repeated; variable-size messages are 8 + seq * 7 % 56 bytes."""
    s = seq_of(msg)
    return msg[8:] == bytes([s & 0xFF]) * (len(msg) - 8)


class Collector:
    def __init__(self, n, variable):
        self.n, self.variable = n, variable
        self.got, self.bad = [], []
        self.done = threading.Event()

        self.hold = None  # a condition the first delivery waits for

    def __call__(self, msg):
        if self.hold is not None:
            # The reader stays behind until the producer has met a full
            # ring, whatever the scheduler does: the room wait is exercised.
            hold, self.hold = self.hold, None
            deadline = time.monotonic() + TIMEOUT
            while not hold() and time.monotonic() < deadline:
                time.sleep(0.001)
        s = seq_of(msg)
        self.got.append(s)
        if not intact(msg) or (self.variable and len(msg) != 8 + s * 7 % 56):
            self.bad.append(s)
        if len(self.got) == self.n:
            self.done.set()

    def check(self):
        assert not self.bad, self.bad[:5]
        assert self.got == list(range(self.n)), (len(self.got), self.got[:5])


def deliver_threaded(client, cls, variable, wait, n=N):
    c = Collector(n, variable)
    d = cls(c, 256, 64, variable_size=variable)
    c.hold = lambda: d.stats()["refused_full"] > 0
    d.setup()
    try:
        run = client.start(d, n, wait=wait)
        pushed, retries, last = run.join()
        assert (pushed, last) == (n, STORED)
        assert c.done.wait(60), len(c.got)
    finally:
        d.close()
    c.check()
    return retries


@pytest.mark.parametrize("variable", [False, True], ids=["fixed", "variable"])
@pytest.mark.parametrize("wait", [False, True], ids=["try_push", "push_wait"])
@pytest.mark.parametrize("cls", [SyncDispatcher, ThreadedDispatcher])
def test_every_message_once_in_order(client, cls, variable, wait):
    retries = deliver_threaded(client, cls, variable, wait)
    if not wait:
        assert retries > 0, "the ring was never full: the test did not wait for room"


@pytest.mark.parametrize("variable", [False, True], ids=["fixed", "variable"])
@pytest.mark.parametrize("wait", [False, True], ids=["try_push", "push_wait"])
def test_async_dispatcher_every_message_once_in_order(client, variable, wait, run_async):
    async def main():
        c = Collector(N, variable)

        async def cb(msg):
            c(msg)

        d = AsyncDispatcher(cb, 256, 64, variable_size=variable)
        d.setup()
        try:
            run = client.start(d, N, wait=wait)
            while not c.done.is_set():
                await asyncio.sleep(0.005)
            pushed, _, last = await asyncio.get_running_loop().run_in_executor(None, run.join)
            assert (pushed, last) == (N, STORED)
        finally:
            d.close()
        c.check()

    run_async(main, timeout=60)


@pytest.mark.parametrize("make, expected", [
    (lambda: AsyncDispatcher(None, 8, 32), (1, 0, 32, 8, 32)),
    (lambda: SyncDispatcher(print, 16, 48, variable_size=True), (2, 1, 48, 16, "ring's")),
    (lambda: ThreadedDispatcher(print, 4, 128), (3, 0, 128, 4, 128)),
    (lambda: SPSCQueue(slot_size=64, capacity=8), (4, 0, 64, 8, 64)),
], ids=["async", "sync-variable", "threaded", "ring"])
def test_describe(client, make, expected):
    obj = make()
    info = client.describe(obj)
    kind, variable, slot, capacity, longest = expected
    if longest == "ring's":
        longest = _testing.ring_of(obj).max_var_size
    assert info == {"kind": kind, "variable_size": variable, "slot_size": slot,
                    "capacity": capacity, "max_length": longest}
    assert client.is_dispatcher(obj) is (kind != 4)


@pytest.mark.parametrize("obj", [object(), b"bytes", SyncDispatcher], ids=repr)
def test_not_a_target(client, obj):
    assert client.is_dispatcher(obj) is False
    assert client.try_push(obj, b"x" * 16) == NOT_A_TARGET
    assert client.push_wait(obj, b"x" * 16, 0.0) == NOT_A_TARGET
    with pytest.raises(TypeError, match="expected a vestrel dispatcher or SPSCQueue"):
        client.describe(obj)


def test_refusals_and_their_reasons(client):
    fixed = SyncDispatcher(print, 4, 32)
    assert client.try_push(fixed, b"x" * 33) == TOO_LONG
    assert client.push_wait(fixed, b"x" * 33, 1.0) == TOO_LONG
    variable = SyncDispatcher(print, 4, 32, variable_size=True)
    longest = client.describe(variable)["max_length"]
    assert client.try_push(variable, b"x" * longest) == STORED
    assert client.try_push(variable, b"x" * (longest + 1)) == TOO_LONG

    t = ThreadedDispatcher(print, 4, 32)
    t.setup()
    t.close()
    assert client.try_push(t, b"x" * 8) == STOPPED
    assert client.push_wait(t, b"x" * 8, -1.0) == STOPPED

    ring = SPSCQueue(slot_size=32, capacity=4)
    ring.put_var(b"variable first")
    assert client.describe(ring)["variable_size"] == 1
    # A bare ring takes the format it already holds.
    assert client.try_push(ring, b"x" * 16) == STORED
    assert [ring.take_var() for _ in range(2)] == [b"variable first", b"x" * 16]
    ring.stop()
    assert client.try_push(ring, b"x" * 16) == STOPPED

    counts = fixed.stats()
    assert counts["refused_too_long"] == 2 and counts["stored"] == 0, counts


def test_push_wait_times_out_on_a_full_ring(client):
    d = SyncDispatcher(print, 4, 32)  # never set up: nobody makes room
    for _ in range(4):
        assert client.try_push(d, b"x" * 16) == STORED
    assert client.try_push(d, b"x" * 16) == FULL
    started = time.monotonic()
    assert client.push_wait(d, b"x" * 16, 0.2) == TIMED_OUT
    waited = time.monotonic() - started
    assert 0.19 <= waited < TIMEOUT, waited
    assert client.push_wait(d, b"x" * 16, 0.0) == TIMED_OUT


def test_push_wait_gives_the_gil_up_while_it_waits(client):
    """A Python thread (GIL held) waits for room; the reader needs the GIL to
    make it. Other Python threads run meanwhile."""
    got = []
    t = ThreadedDispatcher(lambda m: got.append(seq_of(m)), 4, 32)
    t.setup()
    try:
        results = [client.push_wait(t, i.to_bytes(8, "little") + bytes(8), 10.0)
                   for i in range(2000)]
        assert results == [STORED] * 2000
    finally:
        t.close()
    deadline = time.monotonic() + TIMEOUT
    while len(got) < 2000 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert got == list(range(2000))


@pytest.mark.parametrize("major, minor", [(2, 0), (0, 9), (1, 99)])
def test_version_mismatch_is_refused(client, major, minor):
    api_major, api_minor, version = client.api_version()
    assert (api_major, api_minor) == (1, 0)
    with pytest.raises(ImportError) as e:
        client.import_version(major, minor)
    assert str(e.value) == (
        f"vestrel's producer API is version 1.0 (vestrel {version}); this module was built "
        f"for {major}.{minor}: rebuild it against the installed vestrel")
    client.import_version(1, 0)  # what it was built for still loads


def test_api_version_is_the_package_version(client):
    from importlib.metadata import version

    import vestrel.producer as producer

    assert client.api_version()[2] == version("vestrel")
    assert producer.API_VERSION == (1, 0)


GIL_HELD_PUSH = """
import threading, time
import producer_client
from vestrel.utils.corvane.corvane import ThreadedDispatcher

got = []
def slow(m):
    got.append(int.from_bytes(m[:8], "little"))
    time.sleep(0.0005)

d = ThreadedDispatcher(slow, 4, 32, False, True)  # block_on_full
d.setup()
# The table's blocking push, called from Python: this thread holds the GIL
# while the ring is full, and the reader needs the GIL to make room.
results = [producer_client.table_push(d, i.to_bytes(8, "little") + bytes(8)) for i in range(500)]
assert results == [1] * 500, results
deadline = time.monotonic() + 30
while len(got) < 500 and time.monotonic() < deadline:
    time.sleep(0.01)
d.close()
assert got == list(range(500)), got[:10]
print("ok")
"""


def test_blocking_push_with_the_gil_held_does_not_deadlock(client, run_python):
    folder = os.path.dirname(client.__file__)
    done = run_python(f"import sys; sys.path.insert(0, {folder!r})\n" + GIL_HELD_PUSH,
                      timeout=90)
    assert done.returncode == 0 and done.stdout == "ok\n", done.stderr
