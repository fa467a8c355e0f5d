# Cython declarations of vestrel.utils.corvane.corvane, for producer modules:
#
#     from vestrel.utils.corvane.corvane cimport SyncDispatcher
#
# They mirror vestrel/corvane.h (vestrel.get_include(), which must be on the
# C compiler's include path): each class's fields in order and its method
# table in slot order, so a Cython subclass puts its own fields right after
# the described ones and calls the entries through the table.
#
# Producers call push/push_var (or _push_fn), try_push/try_push_var from any
# thread, with or without the GIL, one producer per dispatcher at a time. The
# try_ entries return the ring's answer (VESTREL_RING_STORED, _FULL, or a
# negative refusal: see vestrel.spsc_queue.spsc_queue). Every other entry
# needs the GIL. The cpdef entries follow Cython's override convention: called
# from Cython on a typed object they run a Python subclass's method of the
# same name if there is one.
#
# Described and added entries: in each table the entries up to close (up to
# _try_pop_var for AsyncDispatcher) are the described ones; try_push and
# try_push_var were added after them. A module compiled against declarations
# without them gets, for its subclasses, a table that ends before them; one
# compiled against these gets all. Code that pushes into objects of other
# modules' subclasses should use vestrel/producer.h (vestrel_try_push), which
# never reads an added entry through an instance's table. vestrel/corvane.h
# says what a producer sees when the dispatcher ends (close, drop, exit).

from libc.stdint cimport uint16_t, uint32_t, uint64_t
from vestrel.spsc_queue.spsc_queue cimport SPSCQueue

cdef extern from "vestrel/corvane.h":
    ctypedef uint64_t VestrelPlatformSocket
    VestrelPlatformSocket VESTREL_NO_SOCKET

    ctypedef struct VestrelSockAddrIn:
        uint16_t family
        uint16_t port  # network byte order
        uint32_t addr  # network byte order
        unsigned char zero[8]

    ctypedef struct VestrelNativeThread:
        uint64_t handle
        uint64_t id


cdef class AsyncDispatcher:
    cdef SPSCQueue _q
    cdef VestrelPlatformSocket _fd
    cdef VestrelSockAddrIn _addr
    cdef void (*_push_fn)(AsyncDispatcher, const char *, size_t) noexcept nogil
    cdef object (*_pop_fn)(AsyncDispatcher)
    cdef object _callback
    cdef object _sock
    cdef object _task

    cpdef void setup(self, str host=*) except *  # 0
    cdef void push(self, const char *data, size_t length) noexcept nogil  # 1
    cdef void push_var(self, const char *data, size_t length) noexcept nogil  # 2
    cdef object _try_pop(self)  # 3: bytes, or None when the ring is empty
    cdef object _try_pop_var(self)  # 4
    cdef int try_push(self, const char *data, size_t length) noexcept nogil  # 5
    cdef int try_push_var(self, const char *data, size_t length) noexcept nogil  # 6


cdef class SyncDispatcher:
    cdef SPSCQueue _q
    cdef VestrelPlatformSocket _fd
    cdef VestrelSockAddrIn _addr
    cdef int _daemon
    cdef int _variable_size
    cdef void (*_push_fn)(SyncDispatcher, const char *, size_t) noexcept nogil
    cdef object _callback
    cdef object _sock

    cpdef void setup(self, str host=*) except *  # 0
    cdef void push(self, const char *data, size_t length) noexcept nogil  # 1
    cdef void push_var(self, const char *data, size_t length) noexcept nogil  # 2
    cpdef void _try_pop(self) except *  # 3: the reader loop
    cpdef void _try_pop_var(self) except *  # 4: the reader loop, variable size
    cdef object __try_pop(self)  # 5: one take: bytes, or None
    cdef object __try_pop_var(self)  # 6
    cpdef void close(self) except *  # 7
    cdef int try_push(self, const char *data, size_t length) noexcept nogil  # 8
    cdef int try_push_var(self, const char *data, size_t length) noexcept nogil  # 9


cdef class ThreadedDispatcher:
    cdef SPSCQueue _q
    cdef VestrelNativeThread _thread  # empty but inside setup
    cdef object _callback
    cdef int _variable_size
    cdef int (*_push_fn)(ThreadedDispatcher, const char *, size_t) noexcept nogil

    # push/push_var return the ring's put/put_var result; with block_on_full
    # they wait for room.
    cdef int push(self, const char *data, size_t length) noexcept nogil  # 0
    cdef int push_var(self, const char *data, size_t length) noexcept nogil  # 1
    # 2, 3: run on the reader thread that setup starts, entered without the
    # GIL; the dispatcher may be gone while they wait.
    cdef void _reader(self) noexcept nogil  # 2
    cdef void _reader_var(self) noexcept nogil  # 3
    cpdef void setup(self) except *  # 4
    cpdef void close(self) except *  # 5
    cdef int try_push(self, const char *data, size_t length) noexcept nogil  # 6: never waits
    cdef int try_push_var(self, const char *data, size_t length) noexcept nogil  # 7


cdef class AsyncQueue:
    cdef SPSCQueue _q
    cdef object _loop
    cdef object _callback
    cdef object _lock
    cdef object _notify_cond
    cdef object _task

    cpdef start_dispatcher(self, callback)  # 0
