# cython: language_level=3
"""A producer module as a Cython user writes one against vestrel's .pxd files:
a subclass of each dispatcher with fields of its own, and native threads
(started with pthread_create, never holding the GIL while they push) that
push numbered messages through the table's push, push_var and try_push
entries and through `_push_fn`."""

from libc.stdint cimport uint64_t
from libc.string cimport memcpy, memset

from vestrel.spsc_queue.spsc_queue cimport VESTREL_RING_FULL, VESTREL_RING_STORED
from vestrel.utils.corvane.corvane cimport (AsyncDispatcher, AsyncQueue, SyncDispatcher,
                                            ThreadedDispatcher)


cdef extern from "<pthread.h>" nogil:
    ctypedef struct pthread_t:
        pass
    int pthread_create(pthread_t *thread, void *attr, void *(*body)(void *) noexcept nogil,
                       void *arg)
    int pthread_join(pthread_t thread, void **result)

cdef extern from "<sched.h>" nogil:
    int sched_yield()


cdef class AsyncFeed(AsyncDispatcher):
    cdef public object tag
    cdef public long long number


cdef class SyncFeed(SyncDispatcher):
    cdef public object tag
    cdef public long long number


cdef class ThreadedFeed(ThreadedDispatcher):
    cdef public object tag
    cdef public long long number


# How a producer pushes.
cdef enum Via:
    VIA_PUSH, VIA_PUSH_VAR, VIA_TRY_PUSH, VIA_PUSH_FN

VIAS = {"push": VIA_PUSH, "push_var": VIA_PUSH_VAR, "try_push": VIA_TRY_PUSH,
        "push_fn": VIA_PUSH_FN}

# A message: its sequence number, then 56 pattern bytes (0 to 56 when the
# messages are variable-size).
cdef enum:
    MAX_MESSAGE = 64


cdef size_t fill(char *buf, uint64_t seq, bint variable) noexcept nogil:
    memcpy(buf, &seq, 8)
    cdef size_t extra = (seq * 7) % 57 if variable else 56
    memset(buf + 8, <int>(seq & 0xFF), extra)
    return 8 + extra


def decode(bytes msg):
    """(sequence number, whether the rest of the message is intact)."""
    cdef uint64_t seq
    cdef const char *p = msg
    memcpy(&seq, p, 8)
    return seq, msg[8:] == bytes([seq & 0xFF]) * (len(msg) - 8)


cdef class Producer:
    """Pushes `count` messages into `dispatcher` from a native thread."""
    cdef object dispatcher
    cdef Via via
    cdef bint variable
    cdef uint64_t count
    cdef public uint64_t retries
    cdef pthread_t thread
    cdef bint started

    def __init__(self, dispatcher, via, count, variable):
        self.dispatcher = dispatcher
        self.via = VIAS[via]
        self.count = count
        self.variable = variable

    def start(self):
        if pthread_create(&self.thread, NULL, thread_main, <void *>self) != 0:
            raise RuntimeError("pthread_create failed")
        self.started = True

    def join(self):
        if self.started:
            with nogil:
                pthread_join(self.thread, NULL)
            self.started = False

    cdef void run(self) noexcept:
        # The thread holds the GIL only here, to pick its target's class;
        # every push below runs without it.
        if isinstance(self.dispatcher, AsyncDispatcher):
            self.run_async(self.dispatcher)
        elif isinstance(self.dispatcher, SyncDispatcher):
            self.run_sync(self.dispatcher)
        else:
            self.run_threaded(self.dispatcher)

    cdef void run_async(self, AsyncDispatcher d) noexcept:
        cdef char buf[MAX_MESSAGE]
        cdef uint64_t seq, retries = 0
        cdef size_t n
        with nogil:
            for seq in range(self.count):
                n = fill(buf, seq, self.variable)
                if self.via == VIA_PUSH:
                    d.push(buf, n)
                elif self.via == VIA_PUSH_VAR:
                    d.push_var(buf, n)
                elif self.via == VIA_PUSH_FN:
                    d._push_fn(d, buf, n)
                else:
                    while d.try_push(buf, n) == VESTREL_RING_FULL:
                        retries += 1
                        sched_yield()
        self.retries = retries

    cdef void run_sync(self, SyncDispatcher d) noexcept:
        cdef char buf[MAX_MESSAGE]
        cdef uint64_t seq, retries = 0
        cdef size_t n
        with nogil:
            for seq in range(self.count):
                n = fill(buf, seq, self.variable)
                if self.via == VIA_PUSH:
                    d.push(buf, n)
                elif self.via == VIA_PUSH_VAR:
                    d.push_var(buf, n)
                elif self.via == VIA_PUSH_FN:
                    d._push_fn(d, buf, n)
                else:
                    while d.try_push(buf, n) == VESTREL_RING_FULL:
                        retries += 1
                        sched_yield()
        self.retries = retries

    cdef void run_threaded(self, ThreadedDispatcher d) noexcept:
        cdef char buf[MAX_MESSAGE]
        cdef uint64_t seq, retries = 0
        cdef size_t n
        cdef int r
        with nogil:
            for seq in range(self.count):
                n = fill(buf, seq, self.variable)
                if self.via == VIA_PUSH:
                    r = d.push(buf, n)
                elif self.via == VIA_PUSH_VAR:
                    r = d.push_var(buf, n)
                elif self.via == VIA_PUSH_FN:
                    r = d._push_fn(d, buf, n)
                else:
                    r = d.try_push(buf, n)
                    while r == VESTREL_RING_FULL:
                        retries += 1
                        sched_yield()
                        r = d.try_push(buf, n)
                if r != VESTREL_RING_STORED:
                    break  # shows as a missing message
        self.retries = retries


cdef void *thread_main(void *arg) noexcept nogil:
    with gil:
        (<Producer>arg).run()
    return NULL


def table_setup(d):
    """setup() through the class's table, as Cython calls a cpdef entry (a
    Python subclass's override would run)."""
    if isinstance(d, AsyncDispatcher):
        (<AsyncDispatcher>d).setup()
    elif isinstance(d, SyncDispatcher):
        (<SyncDispatcher>d).setup("127.0.0.1")
    else:
        (<ThreadedDispatcher>d).setup()


def table_close(d):
    """close() through the table where the class has one there."""
    if isinstance(d, SyncDispatcher):
        (<SyncDispatcher>d).close()
    elif isinstance(d, ThreadedDispatcher):
        (<ThreadedDispatcher>d).close()
    else:
        d.close()


def ring_of(d):
    """The dispatcher's ring, read through the declared field."""
    if isinstance(d, AsyncDispatcher):
        return (<AsyncDispatcher>d)._q
    if isinstance(d, SyncDispatcher):
        return (<SyncDispatcher>d)._q
    if isinstance(d, ThreadedDispatcher):
        return (<ThreadedDispatcher>d)._q
    return (<AsyncQueue>d)._q
