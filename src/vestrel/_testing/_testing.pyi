# Stubs for CPython 3.9 to 3.15.
from typing import Literal, Optional, Tuple

from typing_extensions import final

from vestrel.spsc_queue.spsc_queue import SPSCQueue

@final
class Producer:
    """A running native producer; made by start()."""

    @property
    def done(self) -> bool: ...
    @property
    def pushed(self) -> int: ...
    @property
    def refused(self) -> int: ...
    def join(self, timeout: Optional[float] = None) -> bool: ...
    def cancel(self) -> None: ...

def start(
    dispatcher: object,
    count: int,
    size: int = 64,
    *,
    min_size: int = 0,
    max_size: int = 0,
    rate: float = 0.0,
    retry: bool = False,
    via: Literal["table", "push_fn", "api", "api-wait"] = "table",
) -> Producer: ...
def decode(msg: bytes, /) -> Tuple[int, int]: ...
def encode(seq: int, length: int) -> bytes: ...
def message_length(seq: int, min_size: int, max_size: int) -> int: ...
def now_ns() -> int: ...
# The ring of a dispatcher or of an AsyncQueue.
def ring_of(dispatcher: object, /) -> SPSCQueue: ...
