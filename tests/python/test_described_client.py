"""A Cython producer module built against declarations that list only the
described table slots (clients/described_client.pyx), as a module built for
an earlier vestrel is: its subclasses' tables end before try_push and the
ring's later slots, and an entry of their own sits where those would be.
Native threads push into them through every producer API entry and through
the described entries and `_push_fn`. Each case runs in a fresh interpreter
under -X dev -W error."""

import sys

import pytest

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="the client uses pthreads")

N = 20_000

SCRIPT = """
import asyncio, sys, threading, time
sys.path.insert(0, BUILD)
import described_client as client

STORED = 1
got, bad = [], []
done = threading.Event()
hold = []  # a condition the first delivery waits for

def take(msg):
    if hold:
        # The reader stays behind until the producer has met a full ring,
        # whatever the scheduler does: the retry or the wait is exercised.
        waited_enough = hold.pop()
        deadline = time.monotonic() + 10
        while not waited_enough() and time.monotonic() < deadline:
            time.sleep(0.001)
    seq = int.from_bytes(msg[:8], "little")
    if msg != client.message(seq, VARIABLE):
        bad.append(seq)
    got.append(seq)
    if len(got) == N:
        done.set()

def make(callback):
    if CLASS == "RingFeed":
        target = client.RingFeed(64, CAPACITY)
    else:
        target = getattr(client, CLASS)(callback, CAPACITY, 64, variable_size=VARIABLE)
    if VIA == "try_push":
        hold.append(lambda: target.stats()["refused_full"] > 0)
    elif VIA == "push_wait":
        hold.append(lambda: target.stats()["producer_sleeps"] > 0)
    return target

def check(target, p):
    assert p.join() == (N, STORED), (p.pushed, p.last)
    assert not bad, bad[:5]
    assert got == list(range(N)), (len(got), got[:5])
    stats = target.stats()
    # Each call counted once: a retried try_push as often as it was refused,
    # a push_wait never, however long it waited.
    assert stats["stored"] == N, stats
    assert stats["refused_full"] == (p.retries if VIA == "try_push" else 0), (stats, p.retries)
    if VIA == "try_push":
        assert p.retries > 0, "the ring was never full"
    if VIA == "push_wait":
        assert stats["producer_sleeps"] > 0, "the producer never waited for room"
    # Nothing read an added slot through this instance's table.
    assert target.own_calls == 0, target.own_calls

def run_ring():
    q = make(None)
    p = client.Producer(q, N, VIA)
    deadline = time.monotonic() + 60
    while len(got) < N and time.monotonic() < deadline:
        msg = q.try_take()
        if msg is None:
            time.sleep(0.0001)
            continue
        q.release()
        take(msg)
    check(q, p)

def run_threads():
    d = make(take)
    d.setup()
    p = client.Producer(d, N, VIA, VARIABLE)
    assert done.wait(60), len(got)
    check(d, p)
    d.close()

async def run_async():
    loop = asyncio.get_running_loop()
    # -X dev logs a step the loaded machine kept from the CPU for 100 ms;
    # how long steps take is not what this is about.
    loop.slow_callback_duration = 60
    async def callback(msg):
        take(msg)
    d = make(callback)
    d.setup()
    p = client.Producer(d, N, VIA, VARIABLE)
    for _ in range(6000):
        if done.is_set():
            break
        await asyncio.sleep(0.01)
    check(d, p)
    d.close()

if CLASS == "AsyncFeed":
    asyncio.run(run_async())
elif CLASS == "RingFeed":
    run_ring()
else:
    run_threads()
print("ok")
"""

# The API's entries push into a small ring, so the producer meets it full;
# the table's entries (whose push may drop) into one that holds the run.
SMALL, LARGE = 64, 1 << 16
VIAS = [("try_push", SMALL), ("push_wait", SMALL), ("table", LARGE), ("push_fn", LARGE)]
CASES = [(cls, variable, via, capacity)
         for cls in ["AsyncFeed", "SyncFeed", "ThreadedFeed"]
         for variable in [False, True]
         for via, capacity in VIAS]
# A bare ring takes fixed-size messages first; it has no table entry here.
CASES += [("RingFeed", False, via, SMALL) for via in ["try_push", "push_wait"]]


@pytest.mark.parametrize("cls, variable, via, capacity", CASES, ids=[
    f"{c}-{'var' if v else 'fixed'}-{via}" for c, v, via, _ in CASES])
def test_every_message_once_in_order_counted_once(described_client, run_python, cls, variable,
                                                  via, capacity):
    settings = (f"BUILD = {described_client!r}; CLASS = {cls!r}; VIA = {via!r}; N = {N}; "
                f"VARIABLE = {variable}; CAPACITY = {capacity}\n")
    done = run_python(settings + SCRIPT, "-X", "dev", "-W", "error", timeout=180)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")
