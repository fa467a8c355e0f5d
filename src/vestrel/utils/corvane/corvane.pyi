# Stubs for CPython 3.9 to 3.15.
import asyncio
import inspect
import socket
from types import TracebackType
from typing import (Any, Awaitable, Callable, ClassVar, Dict, List, NoReturn, Optional, Tuple, Type,
                    TypeVar, Union)

from _typeshed import ReadableBuffer
from typing_extensions import disjoint_base

_T = TypeVar("_T")
_Q = TypeVar("_Q", bound="AsyncQueue")

# Each message reaches the callback as one positional `bytes` argument, or,
# with `batch=N`, the messages ready at once as a list of up to N of them.
# The asyncio classes await what the callback returns; the threaded ones drop
# it.
_AsyncCallback = Union[Callable[[bytes], Awaitable[object]],
                       Callable[[List[bytes]], Awaitable[object]]]
_Callback = Union[Callable[[bytes], object], Callable[[List[bytes]], object]]
_QueueCallback = Callable[[bytes], Awaitable[object]]

# Construction happens in the allocator, so a subclass may define __init__
# with a signature of its own as long as it passes these arguments on to the
# class call. Sizes must be positive; the flags are taken by truth value.

@disjoint_base
class AsyncDispatcher:
    # The constructor's signature for inspect.signature(); None on subclasses
    # and instances.
    __signature__: ClassVar[Optional[inspect.Signature]]
    def __new__(
        cls: Type[_T],
        callback: _AsyncCallback,
        capacity: int = 16384,
        slot_size: int = 2048,
        overwrite: object = False,
        zerocopy: object = False,
        variable_size: object = False,
        *,
        idle_wakes: object = False,
        batch: int = 0,
    ) -> _T: ...
    # idle_wakes: a push sends a wake datagram only to a reader that is about
    # to wait (and its reader is ours), not after every message: no system
    # call per push while the reader is busy, against a process-wide barrier
    # each time the reader goes to wait. batch=N: the callback gets lists of
    # up to N messages.
    # Call with an event loop running in this thread: the reader becomes a
    # task of that loop.
    def setup(self, host: str = "127.0.0.1") -> None: ...
    async def _reader(self, loop: asyncio.AbstractEventLoop, sock: socket.socket) -> NoReturn: ...
    def close(self) -> None: ...
    # The ring's stats() (stored, dropped, refused by reason, ...) and the
    # dispatcher's own counters: delivered, wakes_sent, wake_failures.
    def stats(self) -> Dict[str, int]: ...
    # Waits until the reader task has ended (close() ends it, cancelled);
    # raises the exception it ended with, if it failed.
    async def wait_closed(self) -> None: ...
    # `async with AsyncDispatcher(cb) as d:` sets up on entry; on exit it
    # closes and waits for the reader's end.
    async def __aenter__(self: _T) -> _T: ...
    async def __aexit__(self, *excinfo: object) -> None: ...
    # Dispatchers cannot be pickled or copied: both raise TypeError.
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: object) -> NoReturn: ...

@disjoint_base
class SyncDispatcher:
    # The constructor's signature for inspect.signature(); None on subclasses
    # and instances.
    __signature__: ClassVar[Optional[inspect.Signature]]
    def __new__(
        cls: Type[_T],
        callback: _Callback,
        capacity: int = 16384,
        slot_size: int = 2048,
        zerocopy: object = False,
        overwrite: object = False,
        variable_size: object = False,
        daemon: object = False,
        *,
        idle_wakes: object = False,
        batch: int = 0,
    ) -> _T: ...
    # idle_wakes and batch=N as for AsyncDispatcher.
    def setup(self, host: str = "127.0.0.1") -> None: ...
    # The reader loops that setup() runs on its thread: they block, deliver
    # every message to the callback, and return once close() has been called.
    def _try_pop(self) -> None: ...
    def _try_pop_var(self) -> None: ...
    def close(self) -> None: ...
    def stats(self) -> Dict[str, int]: ...
    # True once the reader thread has ended (after close(), having delivered
    # what the ring held), False when the timeout came first.
    def join(self, timeout: Optional[float] = None) -> bool: ...
    # `with SyncDispatcher(cb) as d:` sets up on entry; on exit it closes and
    # joins the reader.
    def __enter__(self: _T) -> _T: ...
    def __exit__(self, *excinfo: object) -> None: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: object) -> NoReturn: ...

@disjoint_base
class ThreadedDispatcher:
    # The constructor's signature for inspect.signature(); None on subclasses
    # and instances.
    __signature__: ClassVar[Optional[inspect.Signature]]
    def __new__(
        cls: Type[_T],
        callback: _Callback,
        capacity: int = 16384,
        slot_size: int = 2048,
        zerocopy: object = False,
        block_on_full: object = False,
        overwrite: object = False,
        variable_size: object = False,
        *,
        batch: int = 0,
    ) -> _T: ...
    def setup(self) -> None: ...
    def close(self) -> None: ...
    # The ring's stats() and `delivered`.
    def stats(self) -> Dict[str, int]: ...
    def join(self, timeout: Optional[float] = None) -> bool: ...
    def __enter__(self: _T) -> _T: ...
    def __exit__(self, *excinfo: object) -> None: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: object) -> NoReturn: ...

@disjoint_base
class AsyncQueue:
    # The constructor's signature for inspect.signature(); None on subclasses
    # and instances.
    __signature__: ClassVar[Optional[inspect.Signature]]
    # loop=None takes the running loop (RuntimeError when none runs).
    def __init__(
        self,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        slot_size: int = 1024,
        capacity: int = 16384,
        overwrite: object = False,
        zerocopy: object = False,
        block_on_full: object = False,
    ) -> None: ...
    def start_dispatcher(self, callback: _QueueCallback) -> None: ...
    # A message the ring refuses (full, or too long) is dropped without an
    # error and counted in stats(). With block_on_full (and not overwrite) a
    # push into a full ring waits, without blocking the loop, until pop() or
    # the dispatch task makes room, then stores its message; shutdown() ends
    # a push still waiting: it stores nothing, returns None and is counted
    # in stats()["refused_full"].
    async def push_buf(self, msg: ReadableBuffer) -> None: ...
    # bytes, str (sent as UTF-8) or any buffer; None pushes nothing.
    async def push_obj(self, msg: Union[str, ReadableBuffer, None]) -> None: ...
    async def push_str(self, msg: str) -> None: ...
    async def pop(self) -> bytes: ...
    async def _AsyncQueue__dispatch(self) -> NoReturn: ...
    # Takes any positional arguments (the exception details of an exit
    # protocol) and ignores them. Ends every push waiting for room that has
    # not been woken (None, counted as refused_full) before it first
    # suspends; a push that starts waiting later waits as before.
    async def shutdown(self, *excinfo: object) -> None: ...
    # The ring's stats() (stored, refused_full, refused_too_long, ...) and the
    # queue's own counters: pushed (stored by the pushes), popped (taken by
    # pop() or the dispatch task), push_waits (pushes that waited for room).
    # Like every other method, RuntimeError for a queue without a ring.
    def stats(self) -> Dict[str, int]: ...
    # Messages in the ring now.
    def qsize(self) -> int: ...
    # `async with AsyncQueue() as q:` gives the queue and awaits
    # q.shutdown() on the way out; exceptions of the body go on.
    async def __aenter__(self: _Q) -> _Q: ...
    async def __aexit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...
    def __reduce__(self) -> Tuple[Any, ...]: ...
    def __setstate__(self, __pyx_state: Tuple[Any, ...]) -> None: ...

__test__: Dict[str, Any]

def __pyx_unpickle_AsyncQueue(
    __pyx_type: Type[_Q], __pyx_checksum: int, __pyx_state: Optional[Tuple[Any, ...]]
) -> _Q: ...
