// What a dispatcher keeps beside its described fields: its options, the
// counters its stats() reports, the idle-wake handshake between its producer
// and its reader (idle_wake.hpp), the producers' send window (send_gate.hpp)
// and the claim of its one reader. It lives in a block of its own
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
#include "ring.hpp"
#include "send_gate.hpp"
#include "vestrel/spsc_queue.h"

namespace vestrel::corvane {

struct Private {
  // The producer's line: written by the producer only (one at a time, as
  // for the ring).
  alignas(64) std::uint64_t wakes_sent = 0;
  std::uint64_t wake_failures = 0;
  SendGate gate;  // the send window that close waits for

  // The reader's line: written by the reader only.
  alignas(64) std::uint64_t delivered = 0;
  std::uint64_t announced_waits = 0;  // idle wakes: waits the reader announced

  // Options, read by both sides and written by neither while they run; the
  // reader's claim (`reader`, `reader_thread`: claim_reader below), written
  // when a reader starts and ends; the list of live blocks (for fork).
  alignas(64) std::size_t batch = 0;  // 0: one message per call, else lists of up to this many
  bool want_idle_wakes = false;       // as constructed
  bool ring_blocks = false;           // the ring's put waits for room (block_on_full)
  bool inherited = false;             // its reader ran in the parent of a fork: none may run here
  std::atomic<std::uintptr_t> reader{0};         // the running reader's token, 0: none
  std::atomic<std::uintptr_t> reader_thread{0};  // the thread it runs on
  Private *prev = nullptr, *next = nullptr;
  // The reader that setup started, for join() and wait_closed(): the
  // threading.Thread of a SyncDispatcher, the task of an AsyncDispatcher.
  // Owned, touched with the GIL only; the dispatcher's traverse and clear
  // see it (visit_private, clear_private).
  PyObject *reader_handle = nullptr;

  // Idle wakes: in force (set by setup, before it publishes the target),
  // and the reader's announcement. Written only around a wait.
  alignas(64) IdleWake idle;
};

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
  VestrelSPSCQueue *ring = ring_of(q);
  if (!ring) return nullptr;
  return ring->owner_free == free_private ? static_cast<Private *>(ring->owner) : nullptr;
}

// Gives the new ring `q` (not yet seen by anyone) a block with these options.
// Throws std::bad_alloc.
void attach_private(PyObject *q, bool idle_wakes, std::size_t batch, bool ring_blocks = false);

// One consumer per ring. A reader claims the dispatcher's ring when it
// starts, with a token of its own (an address unique to it while it runs),
// on the thread it runs on, and gives it back when it ends; a second reader
// meanwhile is refused, and so is any reader of a dispatcher whose reader
// was running on another thread when the process forked (its ring may be
// mid-take). `p` may be null: nothing to claim.
enum class Claim { taken, busy, inherited };
Claim try_claim_reader(Private *p, std::uintptr_t token) noexcept;
// The same, with the refusal as RuntimeError naming `who` (GIL held).
void claim_reader(Private *p, std::uintptr_t token, const char *who);
// Only the fork's refusal: for a setup that starts a reader elsewhere.
void refuse_if_inherited(Private *p, const char *who);
// Whether `token` still holds the claim (null `p`: yes).
bool holds_reader(Private *p, std::uintptr_t token) noexcept;
// Gives the claim back if `token` holds it.
void release_reader(Private *p, std::uintptr_t token) noexcept;
// Takes the claim from whoever holds it (close: that reader must end).
void revoke_reader(Private *p) noexcept;

// A reader's claim on the ring of the dispatcher whose `_q` is `q`, for the
// life of the reader (GIL held at both ends). It keeps the ring object, and
// with it the block, alive: a collected dispatcher may drop its `_q` while
// a reader's frame still exists.
class ReaderClaim {
 public:
  ReaderClaim(PyObject *q, const char *who) : ring_(pyrt::Ref::borrow(q)), p_(private_of(q)) {
    claim_reader(p_, token(), who);
  }
  ~ReaderClaim() { release_reader(p_, token()); }
  ReaderClaim(const ReaderClaim &) = delete;
  ReaderClaim &operator=(const ReaderClaim &) = delete;
  // False once close has revoked it: the reader must take no more.
  bool held() const noexcept { return holds_reader(p_, token()); }

 private:
  std::uintptr_t token() const noexcept { return reinterpret_cast<std::uintptr_t>(this); }
  pyrt::Ref ring_;
  Private *p_;
};

// The reader handle of the dispatcher whose `_q` is `q` (GIL held): None
// when it has none, or no block.
pyrt::Ref reader_handle(PyObject *q);
void set_reader_handle(PyObject *q, pyrt::Ref handle);
// What the block holds, for the dispatcher's tp_traverse and tp_clear.
int visit_private(PyObject *q, visitproc visit, void *arg) noexcept;
void clear_private(PyObject *q) noexcept;

// tp_traverse and tp_clear of a dispatcher whose object fields are `Fields`
// (pyrt/class_runtime.hpp's ObjectFields): those, and its reader handle.
template <class Self, class Fields>
struct FieldsAndReader {
  static int traverse(PyObject *o, visitproc visit, void *arg) noexcept {
    if (int r = Fields::traverse(o, visit, arg)) return r;
    return visit_private(reinterpret_cast<Self *>(o)->_q, visit, arg);
  }
  static int clear(PyObject *o) noexcept {
    clear_private(reinterpret_cast<Self *>(o)->_q);
    return Fields::clear(o);
  }
};

// fork(): the live blocks are listed under a lock that the parent holds
// across the fork. In the child no producer of the parent exists (their
// send windows are forgotten), and a block whose reader ran on another
// thread of the parent is marked inherited.
void blocks_before_fork() noexcept;
void blocks_after_fork_in_parent() noexcept;
void blocks_after_fork_in_child() noexcept;

// The dict stats() returns for the dispatcher whose `_q` is `q`: the ring's
// own stats() (when `q` still holds a ring), then the dispatcher's counters;
// the wake counters when `wakes`.
pyrt::Ref stats_dict(PyObject *q, bool wakes);

}  // namespace vestrel::corvane
