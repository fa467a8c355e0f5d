"""vestrel: move byte messages from native threads into Python.

The classes users make::

    from vestrel import AsyncDispatcher, SyncDispatcher, ThreadedDispatcher, AsyncQueue, SPSCQueue

Producer authors: ``get_include()`` (the C headers), ``get_example()`` (a whole
native producer), ``python -m vestrel --includes``.
"""

import importlib as _importlib
import os as _os
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from vestrel.spsc_queue.spsc_queue import SPSCQueue
    from vestrel.utils.corvane.corvane import (
        AsyncDispatcher,
        AsyncQueue,
        SyncDispatcher,
        ThreadedDispatcher,
    )

# From the package's metadata, on first use.
__version__: str

__all__ = [
    "AsyncDispatcher",
    "AsyncQueue",
    "SPSCQueue",
    "SyncDispatcher",
    "ThreadedDispatcher",
    "__version__",
    "get_example",
    "get_include",
]

# Loaded on first use, so that importing one module of the package (a build
# script's get_include(), the socket start-up module) loads only that one.
_HOMES = {
    "SPSCQueue": "vestrel.spsc_queue.spsc_queue",
    "AsyncDispatcher": "vestrel.utils.corvane.corvane",
    "AsyncQueue": "vestrel.utils.corvane.corvane",
    "SyncDispatcher": "vestrel.utils.corvane.corvane",
    "ThreadedDispatcher": "vestrel.utils.corvane.corvane",
}


def __getattr__(name: str) -> Any:
    if name in _HOMES:
        value = getattr(_importlib.import_module(_HOMES[name]), name)
    elif name == "__version__":
        from importlib.metadata import PackageNotFoundError, version

        try:
            value = version("vestrel")
        except PackageNotFoundError:  # a source tree that was never installed
            value = "0+unknown"
    else:
        raise AttributeError(f"module 'vestrel' has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list:
    return sorted(set(globals()) | set(__all__))


def get_include() -> str:
    """Return the folder of vestrel's public C headers (``#include <vestrel/...>``)."""
    return _os.path.join(_os.path.dirname(__file__), "include")


def get_example() -> str:
    """Return the path of the example native producer, ``producer_example.c``."""
    return _os.path.join(_os.path.dirname(__file__), "examples", "producer_example.c")
