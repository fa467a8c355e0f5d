# cython: language_level=3
"""A producer module as one built for an earlier vestrel is: compiled
against declarations of the ring and the dispatchers that list only the
described table slots (the tests put such a copy of the shipped .pxd files
ahead of the installed ones). Cython copies a base class's table by the size
its declarations give, so its subclasses' tables end where the described
slots end. Right there each subclass has an entry of its own, `own`, which
counts its calls: whatever read an added slot (try_push, wait_for_room and
later) through one of these instances would call it instead.

Native threads (pthread, never holding the GIL) push numbered messages
through the producer API of vestrel/producer.h and through the described
entries; the module functions make single calls with the GIL held, as
Python code calls into a producer module."""

from cpython.exc cimport PyErr_Occurred
from cpython.object cimport PyObject
from libc.stdint cimport uint64_t
from libc.string cimport memcpy, memset

from vestrel.spsc_queue.spsc_queue cimport SPSCQueue, VESTREL_RING_FULL, VESTREL_RING_STORED
from vestrel.utils.corvane.corvane cimport AsyncDispatcher, SyncDispatcher, ThreadedDispatcher


cdef extern from "vestrel/producer.h":
    int vestrel_import() except -1
    int vestrel_try_push(PyObject *obj, const void *data, size_t length) noexcept nogil
    int vestrel_push_wait(PyObject *obj, const void *data, size_t length,
                          double timeout) noexcept nogil

cdef extern from "<pthread.h>" nogil:
    ctypedef struct pthread_t:
        pass
    int pthread_create(pthread_t *thread, void *attr, void *(*body)(void *) noexcept nogil,
                       void *arg)
    int pthread_join(pthread_t thread, void **result)

cdef extern from "<sched.h>" nogil:
    int sched_yield()

# What the thread publishes while it runs, read by Python meanwhile.
cdef extern from *:
    """
    #define client_store(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
    #define client_load(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
    """
    void client_store(uint64_t *p, uint64_t v) noexcept nogil
    uint64_t client_load(uint64_t *p) noexcept nogil

vestrel_import()


cdef class AsyncFeed(AsyncDispatcher):
    cdef readonly long long own_calls

    cdef int own(self, const char *data, size_t length) noexcept nogil:
        self.own_calls += 1
        return VESTREL_RING_STORED


cdef class SyncFeed(SyncDispatcher):
    cdef readonly long long own_calls

    cdef int own(self, const char *data, size_t length) noexcept nogil:
        self.own_calls += 1
        return VESTREL_RING_STORED


cdef class ThreadedFeed(ThreadedDispatcher):
    cdef readonly long long own_calls

    cdef int own(self, const char *data, size_t length) noexcept nogil:
        self.own_calls += 1
        return VESTREL_RING_STORED


cdef class RingFeed(SPSCQueue):
    cdef readonly long long own_calls

    cdef int own(self, const char *data, size_t length) noexcept nogil:
        self.own_calls += 1
        return VESTREL_RING_STORED


# A message: its sequence number, then its low byte repeated; 64 bytes, or
# 8 to 64 when the messages are variable-size.
cdef enum:
    MAX_MESSAGE = 64


cdef size_t fill(char *buf, uint64_t seq, bint variable) noexcept nogil:
    cdef size_t n = 8 + (seq * 7) % 57 if variable else MAX_MESSAGE
    memcpy(buf, &seq, 8)
    memset(buf + 8, <int>(seq & 0xFF), n - 8)
    return n


def message(uint64_t seq, bint variable=False):
    """The producers' message number `seq`."""
    cdef char buf[MAX_MESSAGE]
    return buf[:fill(buf, seq, variable)]


cdef enum Via:
    VIA_TRY_PUSH, VIA_PUSH_WAIT, VIA_TABLE, VIA_PUSH_FN

VIAS = {"try_push": VIA_TRY_PUSH, "push_wait": VIA_PUSH_WAIT, "table": VIA_TABLE,
        "push_fn": VIA_PUSH_FN}

cdef enum Kind:
    KIND_ASYNC, KIND_SYNC, KIND_THREADED, KIND_RING


cdef class Producer:
    """Producer(target, count, via, variable=False, timeout=-1.0): a native
    thread pushes `count` numbered messages into `target` until one is
    refused, the README's producer over again: it holds a strong reference
    to its target, pushes without the GIL, and join() and deallocation wait
    for it with the GIL released.

    via: "try_push" (vestrel_try_push, retried while the ring is full),
    "push_wait" (vestrel_push_wait with `timeout`), "table" (the instance's
    table: push, or push_var when `variable`), "push_fn" (its `_push_fn`)."""
    cdef object target
    cdef AsyncDispatcher a
    cdef SyncDispatcher s
    cdef ThreadedDispatcher t
    cdef Kind kind
    cdef Via via
    cdef bint variable
    cdef uint64_t count
    cdef double timeout
    cdef pthread_t thread
    cdef bint started
    cdef uint64_t current_, done_
    # Written by the thread; read once `done` is true.
    cdef readonly uint64_t pushed, retries
    cdef readonly int last

    def __cinit__(self, target, uint64_t count, via, bint variable=False, double timeout=-1.0):
        self.target = target  # before the thread starts, with the GIL
        self.count, self.via, self.variable, self.timeout = count, VIAS[via], variable, timeout
        if isinstance(target, AsyncDispatcher):
            self.kind, self.a = KIND_ASYNC, target
        elif isinstance(target, SyncDispatcher):
            self.kind, self.s = KIND_SYNC, target
        elif isinstance(target, ThreadedDispatcher):
            self.kind, self.t = KIND_THREADED, target
        elif isinstance(target, SPSCQueue) and self.via in (VIA_TRY_PUSH, VIA_PUSH_WAIT):
            self.kind = KIND_RING
        else:
            raise TypeError(f"cannot push into {type(target).__name__} via {via}")
        if pthread_create(&self.thread, NULL, produce, <void *>self) != 0:
            raise OSError("pthread_create failed")
        self.started = True

    @property
    def current(self):
        """The number of the message being pushed (or last pushed)."""
        return client_load(&self.current_)

    @property
    def done(self):
        return client_load(&self.done_) != 0

    def join(self):
        """Waits for the thread, with the GIL released: (pushed, last result)."""
        if self.started:
            with nogil:
                pthread_join(self.thread, NULL)
            self.started = False
        return self.pushed, self.last

    def __dealloc__(self):
        if self.started:
            with nogil:
                pthread_join(self.thread, NULL)

    cdef void run(self) noexcept nogil:
        cdef char buf[MAX_MESSAGE]
        cdef uint64_t seq
        cdef size_t n
        cdef int r = VESTREL_RING_STORED
        for seq in range(self.count):
            n = fill(buf, seq, self.variable)
            client_store(&self.current_, seq)
            r = self.push(buf, n)
            if r != VESTREL_RING_STORED:
                break
            self.pushed += 1
        self.last = r
        client_store(&self.done_, 1)

    cdef int push(self, const char *buf, size_t n) noexcept nogil:
        cdef PyObject *target = <PyObject *>self.target
        cdef int r
        if self.via == VIA_PUSH_WAIT:
            return vestrel_push_wait(target, buf, n, self.timeout)
        if self.via == VIA_TRY_PUSH:
            r = vestrel_try_push(target, buf, n)
            while r == VESTREL_RING_FULL:
                self.retries += 1
                sched_yield()
                r = vestrel_try_push(target, buf, n)
            return r
        # The described entries, through the instance's table. push of Async
        # and Sync says nothing (stats() counts what the ring refused).
        if self.kind == KIND_THREADED:
            if self.via == VIA_PUSH_FN:
                return self.t._push_fn(self.t, buf, n)
            return self.t.push_var(buf, n) if self.variable else self.t.push(buf, n)
        if self.kind == KIND_ASYNC:
            if self.via == VIA_PUSH_FN:
                self.a._push_fn(self.a, buf, n)
            elif self.variable:
                self.a.push_var(buf, n)
            else:
                self.a.push(buf, n)
        else:
            if self.via == VIA_PUSH_FN:
                self.s._push_fn(self.s, buf, n)
            elif self.variable:
                self.s.push_var(buf, n)
            else:
                self.s.push(buf, n)
        return VESTREL_RING_STORED


cdef void *produce(void *arg) noexcept nogil:
    (<Producer>arg).run()
    return NULL


cdef int raise_if_set() except -1:
    return -1 if PyErr_Occurred() else 0


def push_wait(target, bytes data, double timeout):
    """One vestrel_push_wait with the GIL held: (result, the exception it
    left set, or None)."""
    cdef int r = vestrel_push_wait(<PyObject *>target, <const char *>data, len(data), timeout)
    try:
        raise_if_set()
    except BaseException as e:
        return r, e
    return r, None


def try_push(target, bytes data):
    """One vestrel_try_push with the GIL held."""
    return vestrel_try_push(<PyObject *>target, <const char *>data, len(data))


def table_push(ThreadedDispatcher d, bytes data):
    """The table's push (push_var for a variable-size one), GIL held: with
    block_on_full it may wait for room."""
    if d._variable_size:
        return d.push_var(data, len(data))
    return d.push(data, len(data))
