/* vestrel.spsc_queue.spsc_queue.SPSCQueue as native code sees it.
 *
 * Every instance starts with the object header and a pointer to the class's
 * method table; the rest is private. Producers call the put entries from any
 * thread, with or without the GIL; take, take_var and release are called by
 * the single consumer thread (they never need the GIL). One producer and one
 * consumer at a time.
 *
 * The table is also exported as the unnamed capsule `__pyx_vtable__` in the
 * class dict; calls go through the pointer stored in each instance.
 *
 * Results of the put entries:
 *   1 stored, 0 full (try_put; put without block_on_full, or while waits
 *   are refused), -1 longer than a slot (fixed) or than max_var_size
 *   (variable), -2 the ring is stopped, -3 the ring holds the other format.
 * Stopping is a cutoff: once `stop` has returned, the ring holds every
 * message it will ever hold (a put either was stored before, or is refused
 * with -2), so a consumer that drains it until take reports -2 misses none.
 * Results of the take entries:
 *   1 taken (*data, *length describe the message), 0 nothing there (try_*),
 *   -2 stopped and drained (take, take_var), -3 the ring holds the other format.
 * A taken message stays valid until `release` or the consumer's next
 * operation, whichever comes first.
 */
#ifndef VESTREL_SPSC_QUEUE_H
#define VESTREL_SPSC_QUEUE_H

#include <Python.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESTREL_RING_STORED 1
#define VESTREL_RING_TAKEN 1
#define VESTREL_RING_FULL 0
#define VESTREL_RING_EMPTY 0
#define VESTREL_RING_TOO_LONG (-1)
#define VESTREL_RING_STOPPED (-2)
#define VESTREL_RING_WRONG_MODE (-3)

/* The size every SPSCQueue instance has; importers check it. */
#define VESTREL_SPSC_QUEUE_BASICSIZE 232

struct VestrelSPSCQueue;

typedef int (*VestrelSPSCQueue_PutFn)(struct VestrelSPSCQueue *self, const char *data,
                                      size_t length);
typedef int (*VestrelSPSCQueue_TakeFn)(struct VestrelSPSCQueue *self, const char **data,
                                       size_t *length);
typedef void (*VestrelSPSCQueue_VoidFn)(struct VestrelSPSCQueue *self);
/* 1 when the consumer freed a message (or the ring was stopped) since the
 * producer's last put found the ring full: try again; 0 when `timeout_ns`
 * (negative, or over a year: no limit) ran out first; -1 when the ring's
 * owner refuses waits (a dispatcher whose reader has ended: no room will
 * come). */
typedef int (*VestrelSPSCQueue_WaitFn)(struct VestrelSPSCQueue *self, int64_t timeout_ns);
typedef int (*VestrelSPSCQueue_OfferFn)(struct VestrelSPSCQueue *self, const char *data,
                                        size_t length, int variable);
typedef void (*VestrelSPSCQueue_IntFn)(struct VestrelSPSCQueue *self, int value);

/* Slot order is a binary interface.
 *
 * Slots 0 to 10 are the described ones, present in every table, a compiled
 * subclass's copy included (Cython copies a base table by the size its
 * declarations give). Slots 11 on were added later: a subclass compiled
 * against declarations without them has a shorter table. Call them only
 * through SPSCQueue's own table (the `__pyx_vtable__` capsule of
 * vestrel.spsc_queue.spsc_queue.SPSCQueue), never through an instance's
 * `vtab`, unless the instance's type is SPSCQueue itself. */
struct VestrelSPSCQueue_VTable {
  VestrelSPSCQueue_PutFn put;           /* 0: waits for room when block_on_full */
  VestrelSPSCQueue_PutFn try_put;       /* 1: never waits */
  VestrelSPSCQueue_PutFn put_var;       /* 2 */
  VestrelSPSCQueue_PutFn try_put_var;   /* 3 */
  void *reserved;                       /* 4: always NULL */
  VestrelSPSCQueue_TakeFn take;         /* 5: waits for a message or stop */
  VestrelSPSCQueue_VoidFn release;      /* 6 */
  VestrelSPSCQueue_TakeFn try_take;     /* 7 */
  VestrelSPSCQueue_TakeFn take_var;     /* 8: waits for a message or stop */
  VestrelSPSCQueue_TakeFn try_take_var; /* 9 */
  VestrelSPSCQueue_VoidFn stop;         /* 10: any thread */
  /* 11: the producer, after a put or try_put returned VESTREL_RING_FULL:
   * sleeps until the consumer makes progress, without the GIL (release it
   * first if the thread holds it: the consumer may need it). */
  VestrelSPSCQueue_WaitFn wait_for_room;
  /* 12: the producer: one try_put (variable = 0) or try_put_var (1) that
   * counts no refusal in stats(); a stored message counts as stored. For a
   * caller that retries and counts its call's outcome once (13). */
  VestrelSPSCQueue_OfferFn try_put_uncounted;
  /* 13: counts one refused put call with that result (0 full, -1 too long,
   * -2 stopped, -3 other format); any thread. */
  VestrelSPSCQueue_IntFn count_refusal;
  /* 14: the owner: while `value` is 1, no producer waits for room (a
   * blocking put on a full ring returns VESTREL_RING_FULL at once, and
   * wait_for_room returns -1); setting it wakes those that wait. Any thread. */
  VestrelSPSCQueue_IntFn refuse_waits;
};

typedef struct VestrelSPSCQueue {
  PyObject_HEAD
  struct VestrelSPSCQueue_VTable *vtab;
  /* Private: the ring. */
  void *ring_;
  /* The owner's block: state that the object owning this ring (a
   * dispatcher of vestrel.utils.corvane) keeps apart from its own described
   * layout: options, counters, handshakes. The owner sets both words once,
   * right after creating the ring and before any producer can reach it; the
   * ring calls owner_free(owner) when it is destroyed. NULL on a ring that
   * nobody owns. Not for producers. */
  void *owner;
  void (*owner_free)(void *owner);
  /* Private: bookkeeping of the Python-level methods. */
  unsigned char private_[VESTREL_SPSC_QUEUE_BASICSIZE - sizeof(PyObject) - 4 * sizeof(void *)];
} VestrelSPSCQueue;

#ifdef __cplusplus
}
#endif

#endif /* VESTREL_SPSC_QUEUE_H */
