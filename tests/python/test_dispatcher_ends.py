"""A dispatcher's end, from the producer's side: close() is a cutoff that a
producer still pushing hears, a producer waiting for room is answered when
the reader ends, dropping a running dispatcher delivers what close would,
and the misuses around them get an answer instead of a hang."""

import asyncio
import functools
import gc
import os
import signal
import sys
import threading
import time
import weakref

import pytest

from vestrel import _testing
from vestrel.utils.corvane.corvane import (AsyncDispatcher, AsyncQueue, SyncDispatcher,
                                           ThreadedDispatcher)

TIMEOUT = 30
STOPPED = -2

# How a dispatcher is made: mode name -> constructor arguments, and the
# producer's arguments for it.
MODES = {
    "fixed": ({}, {}),
    "variable": ({"variable_size": True}, {"min_size": 16, "max_size": 200}),
    "batch": ({"batch": 16}, {}),
}


def wait_until(predicate, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.001)


class Received:
    """A callback that checks every message and notes its sequence number;
    `pause` seconds per call make it slower than a producer."""

    def __init__(self, pause=0.0):
        self.seqs, self.bad, self.pause = [], [], pause

    def __call__(self, msg):
        for m in msg if isinstance(msg, list) else [msg]:
            try:
                self.seqs.append(_testing.decode(m)[0])
            except ValueError:
                self.bad.append(m)
        if self.pause:
            time.sleep(self.pause)

    def check(self, count):
        assert not self.bad, self.bad[:3]
        assert self.seqs == list(range(count)), (len(self.seqs), count, self.seqs[:5])


def full_ring(d):
    """Fills the dispatcher's (fixed-size, 64-byte slot) ring."""
    q = _testing.ring_of(d)
    while q.try_put(b"x" * 16) == 1:
        pass


def refusals(d):
    stats = d.stats()
    return sum(v for k, v in stats.items() if k.startswith("refused_"))


def close_on(loop, d):
    """Closes `d` on `loop` (a loop in another thread) and waits for its end."""
    async def close():
        d.close()
        if isinstance(d, AsyncDispatcher):
            await d.wait_closed()

    asyncio.run_coroutine_threadsafe(close(), loop).result(TIMEOUT)
    if not isinstance(d, AsyncDispatcher):
        assert d.join(TIMEOUT)


# ------------------------------------------------------------ close is a cutoff


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("via", ["api-wait", "retry"])
@pytest.mark.parametrize("cls", [SyncDispatcher, ThreadedDispatcher])
def test_close_is_a_cutoff_for_a_producer_still_pushing(cls, mode, via):
    # A callback slower than the producer: the ring stays full, so the reader
    # would never find it empty while the producer goes on after close().
    got = Received(pause=0.0002)
    args, sizes = MODES[mode]
    d = cls(got, capacity=128, slot_size=256, **args)
    d.setup()
    p = _testing.start(d, 10**9, 64, **sizes,
                       **({"via": "api-wait"} if via == "api-wait" else {"retry": True}))
    wait_until(lambda: len(got.seqs) > 300)
    d.close()
    # The reader delivers what was stored before close, then ends, whatever
    # the producer does; the producer is refused and ends.
    assert d.join(TIMEOUT) is True
    assert p.join(TIMEOUT) is True
    assert p.refused >= 1
    delivered = len(got.seqs)
    got.check(p.pushed)
    stats = d.stats()
    assert stats["stored"] == stats["delivered"] == delivered
    assert stats["refused_stopped"] >= 1
    time.sleep(0.05)
    assert len(got.seqs) == delivered
    with pytest.raises(RuntimeError, match=r"setup: this dispatcher is closed"):
        d.setup()


@pytest.mark.parametrize("cls", [SyncDispatcher, ThreadedDispatcher])
def test_leaving_the_with_block_ends_with_a_producer_still_pushing(cls):
    got = Received(pause=0.0005)
    with cls(got, capacity=256, slot_size=64) as d:
        p = _testing.start(d, 10**9, 64, via="api-wait")
        wait_until(lambda: len(got.seqs) > 100)
    # __exit__ closed and joined: what the ring held has been delivered.
    assert p.join(TIMEOUT) is True and p.refused == 1
    got.check(p.pushed)


def test_async_close_answers_a_waiting_producer(run_async):
    got = []

    async def callback(msg):
        got.append(msg)
        await asyncio.sleep(0.001)

    async def main():
        d = AsyncDispatcher(callback, capacity=64, slot_size=64)
        d.setup()
        p = _testing.start(d, 10**9, 64, via="api-wait")
        while len(got) < 100:
            await asyncio.sleep(0.005)
        d.close()
        await d.wait_closed()
        # The ring stays open for a later setup, but a producer waiting for
        # room is answered: no reader makes any.
        assert await asyncio.get_running_loop().run_in_executor(None, p.join, TIMEOUT)
        assert p.refused == 1
        stored = d.stats()["stored"]
        # Set up again, the new reader delivers what the ring held.
        d.setup()
        while len(got) < stored:
            await asyncio.sleep(0.005)
        d.close()
        await d.wait_closed()
        assert len(got) == stored

    run_async(main, timeout=TIMEOUT)


# ------------------------------------------------------------ waits end with the reader


def never_set_up(cls):
    d = cls(print, capacity=8, slot_size=64)
    full_ring(d)
    return d, None


@pytest.mark.parametrize("cls", [AsyncDispatcher, SyncDispatcher, ThreadedDispatcher])
def test_close_answers_a_wait_on_a_never_set_up_dispatcher(cls):
    d, _ = never_set_up(cls)
    before = refusals(d)
    p = _testing.start(d, 1, 64, via="api-wait")
    wait_until(lambda: d.stats()["producer_sleeps"] > 0)
    assert not p.done  # a reader may still come: it waits
    d.close()
    assert p.join(TIMEOUT) is True
    assert (p.pushed, p.refused) == (0, 1)
    # One call, one count: the refusal, not its tries.
    assert refusals(d) == before + 1


@pytest.mark.parametrize("cls", [SyncDispatcher, ThreadedDispatcher])
def test_a_failed_callback_answers_a_waiting_producer(cls, unraisable, monkeypatch):
    reported = threading.Event()
    monkeypatch.setattr(threading, "excepthook", lambda args: reported.set())
    unraisable_seen = unraisable

    def callback(msg):
        raise ValueError("boom")

    d = cls(callback, capacity=8, slot_size=64)
    full_ring(d)
    p = _testing.start(d, 10**9, 64, via="api-wait")
    wait_until(lambda: d.stats()["producer_sleeps"] > 0)
    d.setup()
    # The reader ended on the first message: the producer waiting for room
    # is answered instead of waiting for ever.
    assert p.join(TIMEOUT) is True
    assert p.refused == 1
    assert reported.is_set() or unraisable_seen
    d.close()
    assert d.join(TIMEOUT) is True


def test_a_failed_async_callback_answers_a_waiting_producer(run_async):
    async def callback(msg):
        raise ValueError("boom")

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, context: None)
        d = AsyncDispatcher(callback, capacity=8, slot_size=64)
        full_ring(d)
        p = _testing.start(d, 10**9, 64, via="api-wait")
        while d.stats()["producer_sleeps"] == 0:
            await asyncio.sleep(0.001)
        d.setup()
        with pytest.raises(ValueError, match="boom"):
            await d.wait_closed()
        assert await loop.run_in_executor(None, p.join, TIMEOUT)
        assert p.refused == 1
        d.close()

    run_async(main, timeout=TIMEOUT)


@pytest.mark.parametrize("block_on_full", [False, True])
def test_each_push_call_counts_once(block_on_full):
    # Waits for room, however many, are part of one call: a producer that
    # waits into a small ring is counted as stored, never as refused.
    n = 20000
    got = Received()
    d = ThreadedDispatcher(got, capacity=16, slot_size=64, block_on_full=block_on_full)
    d.setup()
    p = _testing.start(d, n, 64, **({} if block_on_full else {"via": "api-wait"}))
    assert p.join(TIMEOUT) is True
    wait_until(lambda: len(got.seqs) == n)
    stats = d.stats()
    assert (stats["stored"], stats["refused_full"]) == (n, 0), stats
    d.close()


@pytest.mark.parametrize("cls", [AsyncDispatcher, SyncDispatcher])
def test_each_push_wait_counts_once_with_wakes(cls, loop_thread):
    n = 5000
    got = Received()
    done = threading.Event()

    async def on_loop(msg):
        got(msg)
        if len(got.seqs) == n:
            done.set()

    def on_thread(msg):
        got(msg)
        if len(got.seqs) == n:
            done.set()

    async def make():
        d = cls(on_loop if cls is AsyncDispatcher else on_thread, capacity=16, slot_size=64)
        d.setup()
        return d

    d = asyncio.run_coroutine_threadsafe(make(), loop_thread).result(TIMEOUT)
    p = _testing.start(d, n, 64, via="api-wait")
    assert p.join(TIMEOUT) is True and done.wait(TIMEOUT)
    stats = d.stats()
    assert (stats["stored"], stats["refused_full"]) == (n, 0), stats
    got.check(n)
    close_on(loop_thread, d)


# ------------------------------------------------------------ dropping is closing


@pytest.mark.parametrize("mode", MODES)
def test_dropping_a_running_threaded_dispatcher_delivers_what_it_held(mode):
    n = 1000
    got = Received(pause=0.0001)
    args, sizes = MODES[mode]
    d = ThreadedDispatcher(got, capacity=1024, slot_size=256, **args)
    q = _testing.ring_of(d)
    assert _testing.start(d, n, 64, **sizes).join(TIMEOUT)
    d.setup()
    wait_until(lambda: len(got.seqs) > 0)
    del d
    gc.collect()
    # Dropped while delivering: the ring is stopped, and its reader still
    # delivers everything it held, then lets the ring go.
    wait_until(lambda: len(got.seqs) == n)
    got.check(n)
    assert q.stopped
    wait_until(lambda: sys.getrefcount(q) == 2)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("cls", [SyncDispatcher, AsyncDispatcher])
def test_dropping_a_running_socket_dispatcher_loses_nothing(cls, mode, loop_thread):
    # The reader keeps its dispatcher alive: dropping the program's last
    # reference changes nothing, every message still arrives, and close()
    # still reaches it.
    n = 1000
    got = Received(pause=0.0001)
    args, sizes = MODES[mode]

    class Dropped(cls):
        pass

    async def on_loop(msg):
        got(msg)

    async def make():
        d = Dropped(on_loop if cls is AsyncDispatcher else got, capacity=1024, slot_size=256,
                    **args)
        assert _testing.start(d, n, 64, **sizes).join(TIMEOUT)
        d.setup()
        return weakref.ref(d)

    ref = asyncio.run_coroutine_threadsafe(make(), loop_thread).result(TIMEOUT)
    gc.collect()
    wait_until(lambda: len(got.seqs) == n)
    got.check(n)
    d = ref()
    assert d is not None
    close_on(loop_thread, d)


# ------------------------------------------------------------ misuse


async def coroutine_function(msg):
    pass


def our_coroutine_method():
    return AsyncQueue.pop  # a coroutine function of the bridge's own type


@pytest.mark.parametrize("callback", [
    coroutine_function,
    functools.partial(coroutine_function),
    pytest.param(our_coroutine_method(), id="bridge-coroutine-function"),
], ids=["async-def", "partial", "bridge-coroutine-function"])
@pytest.mark.parametrize("cls", [SyncDispatcher, ThreadedDispatcher])
def test_a_coroutine_function_callback_is_refused_at_setup(cls, callback):
    before = set(threading.enumerate())
    d = cls(callback)  # the constructor takes any object
    with pytest.raises(TypeError, match=rf"^{cls.__name__}.setup: the callback .* is a coroutine "
                                        r"function"):
        d.setup()
    assert set(threading.enumerate()) == before
    assert d.join(0) is True
    d.close()


@pytest.mark.parametrize("cls", [SyncDispatcher, ThreadedDispatcher])
def test_join_timeouts(cls):
    d = cls(print)
    d.setup()
    assert d.join(0.01) is False
    with pytest.raises(ValueError, match="NaN"):
        d.join(float("nan"))
    d.close()
    for forever in (float("inf"), 1e300, -1, None):
        assert d.join(forever) is True


def test_first_ctrl_c_ends_a_with_block_whose_producer_keeps_pushing(run_python):
    if sys.platform == "win32":
        pytest.skip("SIGINT is sent with os.kill")
    done = run_python("""
        import os, signal, threading, time
        from vestrel import _testing
        from vestrel.utils.corvane.corvane import SyncDispatcher

        def cb(msg):
            time.sleep(0.001)  # slower than the producer: the ring stays full

        with SyncDispatcher(cb, capacity=1024, slot_size=64) as d:
            p = _testing.start(d, 10**9, 64, via="api-wait")
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
            time.sleep(60)
        """, timeout=60)
    assert done.returncode == -signal.SIGINT, done.stderr
    assert done.stderr.strip().endswith("KeyboardInterrupt"), done.stderr
