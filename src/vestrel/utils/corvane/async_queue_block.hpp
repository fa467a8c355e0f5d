// What an AsyncQueue keeps beside its six described fields: the counters
// its stats() adds, whether a push waits for room, and the pushes waiting
// for it, in arrival order. It lives in a block owned by the queue's ring
// (the `owner` words of vestrel/spsc_queue.h), as the dispatchers' does, so
// the described layout does not grow; and copies of a queue, which share
// its ring and its condition, share its waiting pushes as well.
//
// Everything here runs with the GIL, on the loop's thread. The block holds
// no strong reference to any Python object: a waiting push is listed with a
// weak reference to its future, and the push's coroutine, which awaits that
// future, keeps it alive where the collector sees it. So an abandoned
// waiting push cannot keep a cycle alive through the ring.
//
// Room is handed out by reservations: a consumer that takes a message wakes
// the first waiting push and reserves it a slot; a new push stores at once
// only while no push waits unwoken and the ring has room beyond the
// reserved slots.
// A woken push that leaves without storing (cancelled, closed) gives its
// slot back to the next one in line.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "pyrt/ref.hpp"
#include "ring.hpp"
#include "vestrel/corvane.h"
#include "vestrel/spsc_queue.h"

namespace vestrel::corvane::queue {

// The queue's ring (checked_ring_of), or RuntimeError for a queue that has
// none (made by __new__ alone, cleared by the collector, or restored without
// one).
VestrelSPSCQueue *ring_or_raise(VestrelAsyncQueue *self);

class PushWaiter;

struct QueueBlock {
  std::uint64_t pushed = 0;      // messages the ring accepted from the queue's pushes
  std::uint64_t popped = 0;      // messages taken by pop() or the dispatch task
  std::uint64_t push_waits = 0;  // pushes that had to wait for room
  bool waits = false;            // block_on_full without overwrite: a full ring makes pushes wait
  std::size_t capacity = 0, slot_size = 0;
  // The waiting pushes, oldest first, and how many of them hold a slot.
  PushWaiter *first = nullptr, *last = nullptr;
  std::size_t waiting = 0, reserved = 0;
};

// Gives the new ring `q` (not yet seen by anyone) a block. Throws
// std::bad_alloc.
void attach_block(PyObject *q, bool waits, std::size_t capacity, std::size_t slot_size);

// The block of the ring `q`. A ring nobody owns yet (one restored into a
// queue, or set by a compiled subclass) gets one now, its options read from
// the ring; null for a ring that another owner (a dispatcher) holds.
QueueBlock *block_of(VestrelSPSCQueue *q);

// Messages in the ring now.
std::size_t ring_size(VestrelSPSCQueue *q) noexcept;

// Whether a push of `size` bytes must wait instead of storing now. `queued`:
// the push is already in line (woken, or looking again).
bool must_wait(VestrelSPSCQueue *q, const QueueBlock *b, std::size_t size, bool queued) noexcept;

// Wakes waiting pushes, oldest first, while the ring has room beyond the
// slots already reserved. Never raises: a future that cannot be woken is
// reported to sys.unraisablehook and passed over.
void wake_pushes(VestrelSPSCQueue *q, QueueBlock *b) noexcept;

// A consumer took one message from `q`, whose block is `b` (may be null):
// counted, and a waiting push woken.
void after_take(VestrelSPSCQueue *q, QueueBlock *b) noexcept;

// A push's place in line, from its first wait until it leaves. It lives in
// the push's coroutine frame (its address is linked into the block) and
// keeps the ring, and so the block, alive meanwhile.
class PushWaiter {
 public:
  PushWaiter() = default;
  ~PushWaiter() { unlink(); }
  PushWaiter(const PushWaiter &) = delete;
  PushWaiter &operator=(const PushWaiter &) = delete;

  bool queued() const noexcept { return block_ != nullptr; }
  VestrelSPSCQueue *ring() const noexcept {
    return reinterpret_cast<VestrelSPSCQueue *>(ring_.get());
  }
  // Takes a place at the end of the line of `b`, the block of ring `q`.
  void join(VestrelSPSCQueue *q, QueueBlock *b) noexcept;
  // A new future on the running loop, to await until woken; only a weak
  // reference stays here. A slot reserved for an earlier wake that found no
  // room after all is given up.
  pyrt::Ref arm();
  // Leaves the line, handing what room there is to the next in line.
  void leave() noexcept;

 private:
  friend void wake_pushes(VestrelSPSCQueue *q, QueueBlock *b) noexcept;
  void unlink() noexcept;

  pyrt::Ref ring_;
  QueueBlock *block_ = nullptr;
  PushWaiter *prev_ = nullptr, *next_ = nullptr;
  pyrt::Ref future_;  // a weak reference
  bool woken_ = false;
};

// What stats() of a queue whose ring is `q` returns: the ring's own stats(),
// then the queue's counters when the ring has its block.
pyrt::Ref stats_of(VestrelSPSCQueue *q);

}  // namespace vestrel::corvane::queue
