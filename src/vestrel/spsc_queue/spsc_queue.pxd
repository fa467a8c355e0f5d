# Cython declarations of vestrel.spsc_queue.spsc_queue, for producer modules:
#
#     from vestrel.spsc_queue.spsc_queue cimport SPSCQueue
#
# They mirror vestrel/spsc_queue.h (vestrel.get_include()): the fields in
# order, the method table in slot order. Results of the entries are the
# VESTREL_RING_* codes below. The put entries may be called from any thread,
# with or without the GIL, by one producer at a time; take, take_var and
# release by the single consumer.

from libc.stdint cimport int64_t

cdef extern from "vestrel/spsc_queue.h":
    enum:
        VESTREL_RING_STORED
        VESTREL_RING_TAKEN
        VESTREL_RING_FULL
        VESTREL_RING_EMPTY
        VESTREL_RING_TOO_LONG
        VESTREL_RING_STOPPED
        VESTREL_RING_WRONG_MODE
        VESTREL_SPSC_QUEUE_BASICSIZE


cdef class SPSCQueue:
    # Private: the ring.
    cdef void *ring_
    # The owner's block (a dispatcher's state); not for producers.
    cdef void *owner
    cdef void (*owner_free)(void *) noexcept nogil
    # Private: bookkeeping of the Python-level methods.
    cdef unsigned char private_[184]

    cdef int put(self, const char *data, size_t length) noexcept nogil  # 0: waits for room when block_on_full
    cdef int try_put(self, const char *data, size_t length) noexcept nogil  # 1: never waits
    cdef int put_var(self, const char *data, size_t length) noexcept nogil  # 2
    cdef int try_put_var(self, const char *data, size_t length) noexcept nogil  # 3
    cdef void reserved(self) noexcept nogil  # 4: always NULL; never call it
    cdef int take(self, const char **data, size_t *length) noexcept nogil  # 5: waits for a message or stop
    cdef void release(self) noexcept nogil  # 6
    cdef int try_take(self, const char **data, size_t *length) noexcept nogil  # 7
    cdef int take_var(self, const char **data, size_t *length) noexcept nogil  # 8: waits for a message or stop
    cdef int try_take_var(self, const char **data, size_t *length) noexcept nogil  # 9
    cdef void stop(self) noexcept nogil  # 10: any thread
    # Slots 0 to 10 above are the described ones. The slots below were added
    # later: a subclass compiled against declarations without them has a
    # shorter table, so call them through SPSCQueue's own table (its
    # __pyx_vtable__ capsule), not through an instance of a subclass.
    # 11: after a put found the ring full: 1 when the consumer made progress
    # (try again), 0 when timeout_ns ran out (negative: no limit), -1 when
    # the ring's owner refuses waits (its reader has ended).
    cdef int wait_for_room(self, int64_t timeout_ns) noexcept nogil
    # 12: one try_put (variable=0) or try_put_var (1) counting no refusal;
    # 13: counts one refused put call with that result.
    cdef int try_put_uncounted(self, const char *data, size_t length, int variable) noexcept nogil
    cdef void count_refusal(self, int result) noexcept nogil
    # 14: the owner: while refuse is 1, no producer waits for room.
    cdef void refuse_waits(self, int refuse) noexcept nogil
