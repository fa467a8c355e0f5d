"""What a user of an asyncio or threading library expects on day one: the
classes from the package itself, signatures, `with`/`async with`, join and
wait_closed, and failures reported when they happen."""

import asyncio
import gc
import importlib.metadata
import inspect
import pydoc
import sys
import threading

import pytest

import vestrel
from conftest import TIMEOUT
from vestrel import _testing
from vestrel.spsc_queue.spsc_queue import SPSCQueue
from vestrel.utils.corvane import corvane
from vestrel.utils.corvane.corvane import (AsyncDispatcher, AsyncQueue, SyncDispatcher,
                                           ThreadedDispatcher)

CLASSES = [AsyncDispatcher, AsyncQueue, SPSCQueue, SyncDispatcher, ThreadedDispatcher]


# ------------------------------------------------------------ imports


def test_the_classes_come_from_the_package():
    for cls in CLASSES:
        assert getattr(vestrel, cls.__name__) is cls
    assert set(vestrel.__all__) >= {cls.__name__ for cls in CLASSES} | {"__version__"}
    assert vestrel.__version__ == importlib.metadata.version("vestrel")
    with pytest.raises(AttributeError, match="no attribute 'nothing'"):
        vestrel.nothing


def test_importing_the_package_loads_no_extension_module(run_python):
    done = run_python("""
        import sys, vestrel
        vestrel.get_include()
        print(sorted(m for m in sys.modules if m.startswith("vestrel.")))
        from vestrel import SyncDispatcher
        print("vestrel.utils.corvane.corvane" in sys.modules)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["[]", "True"]


# ------------------------------------------------------------ introspection

SIGNATURES = {
    AsyncDispatcher: "(callback, capacity=16384, slot_size=2048, overwrite=False, zerocopy=False, "
                     "variable_size=False, *, idle_wakes=False, batch=0)",
    SyncDispatcher: "(callback, capacity=16384, slot_size=2048, zerocopy=False, overwrite=False, "
                    "variable_size=False, daemon=False, *, idle_wakes=False, batch=0)",
    ThreadedDispatcher: "(callback, capacity=16384, slot_size=2048, zerocopy=False, "
                        "block_on_full=False, overwrite=False, variable_size=False, *, batch=0)",
    AsyncQueue: "(loop=None, slot_size=1024, capacity=16384, overwrite=False, zerocopy=False, "
                "block_on_full=False)",
    SPSCQueue: "(slot_size=1024, capacity=16384, overwrite=False, zerocopy=False, "
               "block_on_full=False)",
}


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_signature_and_help_show_the_constructor(cls):
    assert str(inspect.signature(cls)) == SIGNATURES[cls]
    # The signature binds what the constructor takes.
    params = inspect.signature(cls).parameters
    assert list(params)[0] in ("callback", "loop", "slot_size")
    # However pydoc lays it out (3.13 breaks long ones over lines).
    text = "".join(pydoc.render_doc(cls, renderer=pydoc.plaintext).replace("|", "").split())
    assert cls.__name__ + SIGNATURES[cls].replace(" ", "") in text


def test_a_subclass_shows_its_own_signature():
    class Feed(SyncDispatcher):
        def __init__(self, callback, tag="x"):
            self.tag = tag

    assert str(inspect.signature(Feed)) == "(callback, tag='x')"


def test_described_docstrings_are_unchanged():
    assert AsyncDispatcher.__doc__ is None and SyncDispatcher.__doc__ is None
    assert ThreadedDispatcher.__doc__ is None
    assert AsyncQueue.__doc__ == (
        "AsyncQueue(loop=None, size_t slot_size=1024, size_t capacity=16384, "
        "bool overwrite=False, bool zerocopy=False, bool block_on_full=False)")


@pytest.mark.parametrize("cls, name", [
    (SyncDispatcher, "join"), (ThreadedDispatcher, "join"), (AsyncDispatcher, "wait_closed")])
def test_new_methods_have_signatures(cls, name):
    expected = "(self, timeout=None)" if name == "join" else "(self)"
    assert str(inspect.signature(getattr(cls, name))) == expected
    fn = getattr(cls, name)
    # asyncio's check knows our coroutine functions before 3.12; it is
    # deprecated from 3.14, where inspect's knows them.
    is_coroutine = inspect.iscoroutinefunction(fn) or (
        sys.version_info < (3, 14) and asyncio.iscoroutinefunction(fn))
    assert is_coroutine is (name == "wait_closed")


# ------------------------------------------------------------ lifecycle

N = 100_000


@pytest.mark.parametrize("cls", [SyncDispatcher, ThreadedDispatcher], ids=lambda c: c.__name__)
def test_with_block_ends_when_everything_is_delivered(cls):
    got = []
    with cls(got.append, capacity=256, slot_size=64) as d:
        assert isinstance(d, cls)
        producer = _testing.start(d, N, 64, retry=True)
        assert producer.join(60)
    # No counting, no event: leaving the block closed and joined the reader.
    assert [_testing.decode(m)[0] for m in got] == list(range(N))
    assert d.stats()["delivered"] == N
    assert d.join(0) is True


@pytest.mark.parametrize("cls", [SyncDispatcher, ThreadedDispatcher], ids=lambda c: c.__name__)
def test_join_times_out_while_the_reader_runs(cls):
    d = cls(lambda m: None)
    assert d.join() is True  # no reader was started
    d.setup()
    try:
        assert d.join(0.05) is False
        assert d.join(timeout=0) is False
    finally:
        d.close()
    assert d.join(TIMEOUT) is True


def test_join_from_the_reader_itself_is_refused():
    errors, done = [], threading.Event()

    def cb(m):
        try:
            d.join(1)
        except RuntimeError as e:
            errors.append(str(e))
        done.set()

    d = ThreadedDispatcher(cb)
    d.setup()
    _testing.ring_of(d).put(b"x" * 16)
    assert done.wait(TIMEOUT)
    d.close()
    assert d.join(TIMEOUT)
    assert errors == ["ThreadedDispatcher.join: called from its own reader"]


def test_async_with_ends_when_everything_is_delivered(run_async):
    async def main():
        got = []

        async def cb(m):
            got.append(m)

        async with AsyncDispatcher(cb, capacity=256, slot_size=64) as d:
            producer = _testing.start(d, 20_000, 64, retry=True)
            while not producer.done:
                await asyncio.sleep(0.01)
            while len(got) < 20_000:
                await asyncio.sleep(0.01)
        assert [_testing.decode(m)[0] for m in got] == list(range(20_000))
        await d.wait_closed()  # again: at once

    run_async(main, timeout=60)


# ------------------------------------------------------------ failures


async def boom(m):
    raise ValueError("boom")


def test_a_failed_async_reader_is_reported_at_once(run_async, unraisable):
    async def main():
        loop = asyncio.get_running_loop()
        reports = []
        loop.set_exception_handler(lambda loop, context: reports.append(context))
        d = AsyncDispatcher(boom)
        d.setup()
        _testing.start(d, 1, 16).join(TIMEOUT)
        while not reports:
            await asyncio.sleep(0.005)
        (context,) = reports
        assert type(context["exception"]) is ValueError
        assert "AsyncDispatcher's reader ended with an exception" in context["message"]
        task = context["task"]
        assert task.done() and task.exception() is context["exception"]
        # Reported, not closed: the dispatcher still has its task.
        with pytest.raises(ValueError, match="boom"):
            await d.wait_closed()
        d.close()

    run_async(main)
    gc.collect()
    # Taken from the task by the report: asyncio has nothing left to log.
    assert not unraisable


def test_async_with_raises_the_readers_failure_unless_the_block_raised(run_async):
    async def main():
        with pytest.raises(ValueError, match="boom"):
            async with AsyncDispatcher(boom) as d:
                _testing.start(d, 1, 16).join(TIMEOUT)
                await asyncio.sleep(0.05)
        with pytest.raises(KeyError):
            async with AsyncDispatcher(boom) as d:
                _testing.start(d, 1, 16).join(TIMEOUT)
                await asyncio.sleep(0.05)
                raise KeyError("the block's own")

    run_async(main)


def test_wait_closed_after_close_returns_and_before_setup_too(run_async):
    async def main():
        d = AsyncDispatcher(boom)
        await d.wait_closed()
        d.setup()
        d.close()
        await d.wait_closed()

    run_async(main)


def test_threaded_failure_is_printed_once(run_python):
    done = run_python("""
        import time
        from vestrel import ThreadedDispatcher, _testing
        def cb(m):
            raise ValueError("boom")
        with ThreadedDispatcher(cb) as d:
            _testing.ring_of(d).put(b"x" * 16)
            time.sleep(0.2)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stderr.count("ValueError: boom") == 1, done.stderr
    assert "ThreadedDispatcher._reader" in done.stderr


# ------------------------------------------------------------ Ctrl-C

INTERRUPTED = """
import os, signal, threading, time
from vestrel import SyncDispatcher, ThreadedDispatcher, _testing

def interrupt():
    time.sleep(0.3)
    os.kill(os.getpid(), signal.SIGINT)

KIND = {kind!r}
d = (SyncDispatcher if KIND == "sync" else ThreadedDispatcher)(lambda m: time.sleep(0.001))
d.setup()
waiter = d if KIND != "producer" else _testing.start(d, 10**9, 16, rate=10)
threading.Thread(target=interrupt, daemon=True).start()
started = time.monotonic()
try:
    waiter.join()
except KeyboardInterrupt:
    print("interrupted after", round(time.monotonic() - started, 1))
if KIND == "producer":
    waiter.cancel()
    waiter.join()
d.close()
"""


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT by os.kill is POSIX")
@pytest.mark.parametrize("kind", ["sync", "threaded", "producer"])
def test_join_without_a_timeout_is_interruptible(run_python, kind):
    done = run_python(INTERRUPTED.format(kind=kind), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("interrupted after"), done.stdout
