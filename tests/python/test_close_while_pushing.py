"""close() while native producers push: no wake datagram ever reaches a
descriptor the dispatcher has let go of, and close ends a reader's delivery
for good."""

import asyncio
import subprocess
import sys

import pytest

from corvane_layout import field
from vestrel import _testing
from vestrel.utils.corvane.corvane import AsyncDispatcher

# Rounds of 16 dispatchers closed while their producers push, each followed
# by 16 new stream sockets, which the system numbers with the descriptors
# just freed: a push that still held an old number would write its 0x01 into
# one of them. A CPU-bound process beside the run makes producers lose the
# CPU at any instruction, between reading the descriptor and sending, which
# is where the race lives.
STRAY_BYTES = """
import asyncio, socket, sys
from vestrel import _testing
from vestrel.utils.corvane.corvane import AsyncDispatcher

ROUNDS, PER_ROUND = int(sys.argv[1]), 16

async def noop(msg):
    pass

async def one_round():
    ds = [AsyncDispatcher(noop, capacity=256, slot_size=64) for _ in range(PER_ROUND)]
    for d in ds:
        d.setup()
    producers = [_testing.start(d, 10**9, 16) for d in ds]
    await asyncio.sleep(0.002)
    for d in ds:
        d.close()
    # The loop cancels the readers, then closes their sockets.
    me = asyncio.current_task()
    for _ in range(1000):
        if asyncio.all_tasks() == {me}:
            break
        await asyncio.sleep(0)
    await asyncio.sleep(0)
    pairs = [socket.socketpair() for _ in range(PER_ROUND)]
    await asyncio.sleep(0.002)  # the producers push on into the closed dispatchers
    for p in producers:
        p.cancel()
    for p in producers:
        assert p.join(10)
    stray = 0
    for pair in pairs:
        for s in pair:
            s.setblocking(False)
            try:
                stray += len(s.recv(64))
            except BlockingIOError:
                pass
            s.close()
    return stray

async def main():
    stray = 0
    for _ in range(ROUNDS):
        stray += await one_round()
    print(stray)

asyncio.run(main())
"""


@pytest.mark.skipif(sys.platform == "win32", reason="socketpair numbers are not reused there")
def test_no_wake_reaches_a_freed_descriptor(run_python):
    hog = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        done = run_python(STRAY_BYTES, args=("150",), timeout=600)
    finally:
        hog.kill()
        hog.wait(10)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "0\n", "stray bytes in sockets opened after close()"


async def record(got, msg):
    got.append(msg)


def test_closed_reader_delivers_nothing_more(run_async):
    # close() from another thread while a callback runs: the reader ends when
    # that callback returns, even if it swallows the cancellation, and the
    # messages still in the ring stay there.
    async def main():
        loop = asyncio.get_running_loop()
        entered, release = asyncio.Event(), asyncio.Event()
        got = []

        async def callback(msg):
            got.append(msg)
            entered.set()
            try:
                await release.wait()
            except asyncio.CancelledError:
                pass  # swallowed: the reader must still end

        d = AsyncDispatcher(callback, capacity=64, slot_size=64)
        producer = _testing.start(d, 10)
        assert producer.join(10)
        d.setup()
        task = field(d, "_task")
        await asyncio.wait_for(entered.wait(), 10)
        await loop.run_in_executor(None, d.close)
        await asyncio.wait_for(asyncio.wait({task}), 10)
        assert task.cancelled()
        assert len(got) == 1
        assert len(_testing.ring_of(d)) == 9

    run_async(main)


def test_second_reader_is_refused(run_async):
    async def main():
        got = []
        d = AsyncDispatcher(lambda m: record(got, m), capacity=64, slot_size=64)
        d.setup()
        first = field(d, "_task")
        for _ in range(1000):  # until the setup's reader runs (it waits for a wake)
            if first.get_coro().cr_await is not None:
                break
            await asyncio.sleep(0.001)
        with pytest.raises(RuntimeError, match="another reader"):
            await asyncio.wait_for(d._reader(asyncio.get_running_loop(), field(d, "_sock")), 10)
        # The running reader is unaffected.
        producer = _testing.start(d, 20)
        assert producer.join(10)
        for _ in range(1000):
            if len(got) == 20:
                break
            await asyncio.sleep(0.01)
        assert len(got) == 20 and not first.done()
        d.close()

    run_async(main)
