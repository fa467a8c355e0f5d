/*
 * Gives each dispatcher ring a private block and keeps every live block in one global list.
 * attach_private links a new block into the list under blocks_mutex and hangs it on the ring's
 * owner word. free_private unlinks and deletes the block when the ring goes. The reader claim is a
 * compare-exchange on `reader` that also records the thread's token, and the fork hooks hold the
 * list lock across the fork. stats_dict adds the block's counters to the ring's own dict.
 */
#include "dispatcher_private.hpp"

#include <mutex>
#include <utility>

#include "pyrt/call.hpp"
#include "pyrt/error.hpp"
#include "state.hpp"

namespace vestrel::corvane {

namespace {

// A relaxed load pairs with count()'s relaxed stores: each counter has one writer, so stats()
// reads a whole value, though maybe a stale one.
std::uint64_t read(std::uint64_t &c) noexcept {
  return std::atomic_ref<std::uint64_t>(c).load(std::memory_order_relaxed);
}

// PyDict_SetItemString takes its own reference, so `v` is dropped when it leaves scope.
void put(PyObject *dict, const char *key, std::uint64_t value) {
  pyrt::Ref v = pyrt::check(PyLong_FromUnsignedLongLong(value));
  pyrt::check(PyDict_SetItemString(dict, key, v.get()));
}

// Every live block, for fork. Blocks are made and freed with the GIL held,
// but the lock also keeps the list whole across a fork from a thread that
// does not hold it.
std::mutex blocks_mutex;
Private *blocks = nullptr;

// The address of a thread_local differs between live threads and is never 0, so it serves as a
// thread token without asking the platform.
std::uintptr_t this_thread() noexcept {
  static thread_local char token;
  return reinterpret_cast<std::uintptr_t>(&token);
}

}  // namespace

void free_private(void *v) noexcept {
  auto *p = static_cast<Private *>(v);
  {
    // Unlinks from the doubly linked list; when `p` is the head, `blocks` itself moves to the next
    // block.
    std::lock_guard lock(blocks_mutex);
    (p->prev ? p->prev->next : blocks) = p->next;
    if (p->next) p->next->prev = p->prev;
  }
  // The ring is being destroyed, which takes the GIL.
  Py_CLEAR(p->reader_handle);
  delete p;
}

pyrt::Ref reader_handle(PyObject *q) {
  Private *p = private_of(q);
  return pyrt::Ref::borrow(p && p->reader_handle ? p->reader_handle : Py_None);
}

void set_reader_handle(PyObject *q, pyrt::Ref handle) {
  // The old handle's reference is dropped only after the new one is stored, so code run by that
  // drop already sees the new handle.
  if (Private *p = private_of(q))
    pyrt::Ref::steal(std::exchange(p->reader_handle, handle.release()));
}

int visit_private(PyObject *q, visitproc visit, void *arg) noexcept {
  Private *p = private_of(q);
  if (p && p->reader_handle) return visit(p->reader_handle, arg);
  return 0;
}

void clear_private(PyObject *q) noexcept {
  if (Private *p = private_of(q)) pyrt::Ref::steal(std::exchange(p->reader_handle, nullptr));
}

void attach_private(PyObject *q, bool idle_wakes, std::size_t batch, bool ring_blocks) {
  // Checked before the cast below, since the block is reached through the ring's owner fields.
  if (!PyObject_TypeCheck(q, reinterpret_cast<PyTypeObject *>(state.spsc_type)))
    pyrt::raise(PyExc_TypeError, "the dispatcher's ring is not an SPSCQueue");
  auto *ring = reinterpret_cast<VestrelSPSCQueue *>(q);
  auto *p = new Private();
  p->want_idle_wakes = idle_wakes;
  p->batch = batch;
  p->ring_blocks = ring_blocks;
  {
    std::lock_guard lock(blocks_mutex);
    p->next = blocks;
    if (blocks) blocks->prev = p;
    blocks = p;
  }
  // owner_free is what private_of tests, so the block is recognised only once its options and list
  // links are in place.
  ring->owner = p;
  ring->owner_free = free_private;
}

Claim try_claim_reader(Private *p, std::uintptr_t token) noexcept {
  if (!p) return Claim::taken;
  if (p->inherited) return Claim::inherited;
  std::uintptr_t none = 0;
  // Only a claim from 0 succeeds, so a second reader gets busy, even one that repeats the same
  // token.
  if (!p->reader.compare_exchange_strong(none, token, std::memory_order_acq_rel))
    return Claim::busy;
  // Stored after the claim; the fork child compares it with its own thread to decide which readers
  // are gone.
  p->reader_thread.store(this_thread(), std::memory_order_relaxed);
  return Claim::taken;
}

void refuse_if_inherited(Private *p, const char *who) {
  if (!p || !p->inherited) return;
  PyErr_Format(PyExc_RuntimeError,
               "%s: this dispatcher's reader was running when the process forked; its ring "
               "belongs to the parent (make a new dispatcher in this process)",
               who);
  pyrt::throw_set();
}

void claim_reader(Private *p, std::uintptr_t token, const char *who) {
  refuse_if_inherited(p, who);
  if (try_claim_reader(p, token) == Claim::taken) return;
  PyErr_Format(PyExc_RuntimeError,
               "%s: another reader is already taking from this dispatcher's ring (one consumer "
               "per ring)",
               who);
  pyrt::throw_set();
}

bool holds_reader(Private *p, std::uintptr_t token) noexcept {
  // With no block, every token counts as holding the claim, so a cleared dispatcher's reader is
  // never stopped by this test.
  return !p || p->reader.load(std::memory_order_acquire) == token;
}

void release_reader(Private *p, std::uintptr_t token) noexcept {
  if (!p) return;
  std::uintptr_t mine = token;
  // A compare-exchange, so a reader ending after close revoked it, or after another reader
  // claimed, leaves that claim alone.
  p->reader.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
}

void revoke_reader(Private *p) noexcept {
  if (p) p->reader.store(0, std::memory_order_release);
}

void blocks_before_fork() noexcept {
  // Stays locked through fork(); each side's after-fork hook unlocks it.
  blocks_mutex.lock();
}

void blocks_after_fork_in_parent() noexcept {
  blocks_mutex.unlock();
}

void blocks_after_fork_in_child() noexcept {
  const std::uintptr_t me = this_thread();
  // No lock is taken here: this thread already holds blocks_mutex from before the fork.
  for (Private *p = blocks; p; p = p->next) {
    forget_senders(p->gate);
    // A reader of another thread does not exist here, and the ring may be
    // halfway through its take; a reader on this thread (the fork was made
    // from its callback) goes on.
    if (p->reader.load(std::memory_order_relaxed) != 0 &&
        p->reader_thread.load(std::memory_order_relaxed) != me) {
      p->inherited = true;
      p->reader.store(0, std::memory_order_relaxed);
    }
  }
  blocks_mutex.unlock();
}

pyrt::Ref stats_dict(PyObject *q, bool wakes) {
  // `q` may be None for a cleared dispatcher; the caller then gets an empty dict without counters.
  const bool ring = PyObject_TypeCheck(q, reinterpret_cast<PyTypeObject *>(state.spsc_type));
  pyrt::Ref dict = ring ? pyrt::call_method(q, "stats") : pyrt::check(PyDict_New());
  if (!PyDict_Check(dict.get())) pyrt::raise(PyExc_TypeError, "the ring's stats() is not a dict");
  Private *c = ring ? private_of(q) : nullptr;
  if (!c) return dict;
  put(dict.get(), "delivered", read(c->delivered));
  if (wakes) {
    put(dict.get(), "wakes_sent", read(c->wakes_sent));
    put(dict.get(), "wake_failures", read(c->wake_failures));
    put(dict.get(), "announced_waits", read(c->announced_waits));
  }
  return dict;
}

}  // namespace vestrel::corvane
