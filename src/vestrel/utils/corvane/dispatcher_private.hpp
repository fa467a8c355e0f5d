// What a dispatcher keeps beside its described fields: its options, the
// counters its stats() reports, and the idle-wake handshake between its
// producer and its reader (idle_wake.hpp). It lives in a block of its own
// that the dispatcher's ring holds (the `owner` word of vestrel/spsc_queue.h),
// so no described object layout grows: compiled subclasses put their own
// fields right after the described ones. The producer reaches the block
// through the ring object it loads anyway (the word shares a cache line with
// the ring's table pointer); each side's fields have a cache line of their
// own, so counting costs neither side a line the other one writes. The block
// lives as long as the ring: a ThreadedDispatcher reader that outlives its
// dispatcher still counts.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "idle_wake.hpp"
#include "pyrt/ref.hpp"
#include "vestrel/spsc_queue.h"

// The tag the public header declares.
struct VestrelDispatcherPrivate {
  // The producer's line: written by the producer only (one at a time, as
  // for the ring).
  alignas(64) std::uint64_t wakes_sent = 0;
  std::uint64_t wake_failures = 0;

  // The reader's line: written by the reader only.
  alignas(64) std::uint64_t delivered = 0;
  std::uint64_t announced_waits = 0;  // idle wakes: waits the reader announced

  // Options, read by both sides and written by neither while they run.
  alignas(64) std::size_t batch = 0;  // 0: one message per call, else lists of up to this many
  bool want_idle_wakes = false;       // as constructed

  // Idle wakes: in force (set by setup, before it publishes the target),
  // and the reader's announcement. Written only around a wait.
  alignas(64) vestrel::corvane::IdleWake idle;
};

namespace vestrel::corvane {

using Private = VestrelDispatcherPrivate;

// One writer per counter: a relaxed load and store are enough, and stats()
// may read them at any time.
inline void count(std::uint64_t &c, std::uint64_t n = 1) noexcept {
  std::atomic_ref<std::uint64_t> a(c);
  a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Frees a block (the ring's owner_free).
void free_private(void *p) noexcept;

// The block of the dispatcher whose `_q` is `q`; null when `q` is None (a
// cleared dispatcher) or a ring that is not a dispatcher's.
inline Private *private_of(PyObject *q) noexcept {
  if (q == Py_None) return nullptr;
  auto *ring = reinterpret_cast<VestrelSPSCQueue *>(q);
  return ring->owner_free == free_private ? static_cast<Private *>(ring->owner) : nullptr;
}

// Gives the new ring `q` (not yet seen by anyone) a block with these options.
// Throws std::bad_alloc.
void attach_private(PyObject *q, bool idle_wakes, std::size_t batch);

// The dict stats() returns for the dispatcher whose `_q` is `q`: the ring's
// own stats() (when `q` still holds a ring), then the dispatcher's counters;
// the wake counters when `wakes`.
pyrt::Ref stats_dict(PyObject *q, bool wakes);

}  // namespace vestrel::corvane
