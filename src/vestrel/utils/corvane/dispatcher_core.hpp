// The dispatchers' shared core: what every class of the module does to move
// one message, beside the ring and the class's own file.
//
//  - ring_of: the ring behind a dispatcher's `_q` field.
//  - The private block (Private): options, counters, the idle-wake
//    handshake and the producers' send window (both in
//    ring/wake_handshakes.hpp) and the claim of the one reader.
//  - The wake target (`_fd` with `_addr`) of AsyncDispatcher and
//    SyncDispatcher, their shared producer entry (try_push_and_wake: store
//    in the ring, then send the wake datagram), and the wake socket their
//    setup binds.
//  - The reader's steps, whatever wakes it: take one message (take_one),
//    batching (next_delivery), the idle-wake announcement, handing it to the
//    callback, and the loop's turn for readers that run as asyncio tasks
//    (AsyncQueue's dispatch task among them).
//  - The Python methods bound over table entries, `with`, join()'s
//    timeout, stats() and the finalizer's close; making a ring, and what
//    the dispatchers' constructors share.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "module.hpp"
#include "platform/wake.hpp"
#include "pyrt/args.hpp"
#include "pyrt/call.hpp"
#include "pyrt/class_runtime.hpp"
#include "pyrt/coroutine.hpp"
#include "pyrt/error.hpp"
#include "pyrt/ref.hpp"
#include "pyrt/traceback.hpp"
#include "ring/wake_handshakes.hpp"
#include "vestrel/corvane.h"
#include "vestrel/spsc_queue.h"

namespace vestrel::corvane {

// The wake datagram's handshakes (ring/wake_handshakes.hpp).
using ring::announce_wait;
using ring::forget_senders;
using ring::IdleWake;
using ring::publish_target;
using ring::retract_target;
using ring::send_through;
using ring::SendGate;
using ring::wake_wanted;
using ring::withdraw_wait;

// The ring held in `q`, a `_q` field; null when it holds None (a blank or
// cleared object). Unchecked, and safe without the GIL (producers): for the
// dispatchers, whose `_q` only their own __init__ sets.
inline VestrelSPSCQueue *ring_of(PyObject *q) noexcept {
  return q == Py_None ? nullptr : reinterpret_cast<VestrelSPSCQueue *>(q);
}

// SPSCQueue's own method table: the one to reach the slots it added after
// the described ones through (vestrel/spsc_queue.h). An instance's table may
// be a compiled subclass's copy without them.
inline VestrelSPSCQueue_VTable &ring_table() noexcept {
  return *state.spsc_vtable;
}

// ------------------------------------------------------------ the private block
//
// What a dispatcher keeps beside its described fields: its options, the
// counters its stats() reports, the idle-wake handshake between its producer
// and its reader, the producers' send window (both ring/wake_handshakes.hpp)
// and the claim of its one reader. It lives in a block of its own that the
// dispatcher's ring holds (the `owner` word of vestrel/spsc_queue.h),
// so no described object layout grows: compiled subclasses put their own
// fields right after the described ones. The producer reaches the block
// through the ring object it loads anyway (the word shares a cache line with
// the ring's table pointer); each side's fields have a cache line of their
// own, so counting costs neither side a line the other one writes. The block
// lives as long as the ring: a ThreadedDispatcher reader that outlives its
// dispatcher still counts.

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
  VestrelSPSCQueue *ring = nullptr;   // the ring that owns this block
  bool want_idle_wakes = false;       // as constructed
  bool ring_blocks = false;           // the ring's put waits for room (block_on_full)
  bool inherited = false;             // its reader ran in the parent of a fork: none may run here
  // close() has run (GIL): SyncDispatcher and ThreadedDispatcher start no
  // reader after it.
  bool closed = false;
  std::atomic<std::uintptr_t> reader{0};         // the running reader's token, 0: none
  std::atomic<std::uintptr_t> reader_thread{0};  // the thread it runs on
  // An AsyncDispatcher's loop thread, from setup to close: its reader runs
  // there, even before its task first ran.
  std::atomic<std::uintptr_t> loop_thread{0};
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
//
// A reader's end is the producers' cutoff for waiting: from the end of one
// reader until a setup (or another reader) starts the next, the ring
// refuses waits for room (ring/spsc_ring.hpp), so a producer waiting on a
// full ring is answered at once instead of waiting for a consumer that is
// gone (close, a failed callback, exit).
enum class Claim { taken, busy, inherited };
Claim try_claim_reader(Private *p, std::uintptr_t token) noexcept;
// The same, with the refusal as RuntimeError naming `who` (GIL held).
void claim_reader(Private *p, std::uintptr_t token, const char *who);
// Only the fork's refusal: for a setup that starts a reader elsewhere.
void refuse_if_inherited(Private *p, const char *who);
// Whether `token` still holds the claim (null `p`: yes).
bool holds_reader(Private *p, std::uintptr_t token) noexcept;
// Gives the claim back if `token` holds it; waits are refused from then on.
void release_reader(Private *p, std::uintptr_t token) noexcept;
// Takes the claim from whoever holds it (close: that reader must end), and
// refuses waits.
void revoke_reader(Private *p) noexcept;
// Whether waits for room are refused (setup allows them again). `p` may be null.
void refuse_waits(Private *p, bool refuse) noexcept;
// Whether the calling thread is the one the dispatcher's reader runs on (its
// callback, or for an asyncio reader any code of its loop): a wait for room
// there would wait for itself.
bool on_reader_thread(const Private *p) noexcept;
// Setup of an AsyncDispatcher, on its loop's thread: that thread is its
// reader's from now on (`set`), or no longer (close).
void mark_loop_thread(Private *p, bool set) noexcept;
// Exit: every dispatcher's ring refuses waits (GIL held).
void refuse_all_waits() noexcept;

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

// ------------------------------------------------------------ the wake target
//
// The wake target of AsyncDispatcher and SyncDispatcher (`_fd` with `_addr`)
// and their shared producer entry: store in the ring, then send the wake
// datagram.

// Producers read `_fd` without a lock while setup and close write it. setup
// fills `_addr` completely, then publishes `_fd` with a release store; a
// producer that acquires a `_fd` other than kNoSocket also sees that `_addr`.
platform::Socket load_wake_fd(VestrelPlatformSocket &fd) noexcept;
void publish_wake_target(VestrelPlatformSocket &fd, VestrelSockAddrIn &addr,
                         platform::Socket new_fd, const platform::Ipv4Address &new_addr) noexcept;
// Sets `_fd` to kNoSocket, so later pushes only store, and returns what it
// was once no producer can still send to it (the send window): only then may
// the descriptor be closed. `q` is the dispatcher's `_q`, whose block holds
// the producers' window.
platform::Socket retract_wake_target(VestrelPlatformSocket &fd, PyObject *q) noexcept;

// What sending a wake came to.
enum class Wake { none, sent, failed };

// One wake datagram to `addr` from `fd`; none when `fd` is kNoSocket. A
// failed send loses nothing: the message is already in the ring, and the
// next wake or close makes the reader drain it.
Wake send_wake_to(platform::Socket fd, const VestrelSockAddrIn &addr) noexcept;

// Whether a put stored the message. The classes' rules read "any positive
// result" (AsyncDispatcher.push_var: "exactly 1"); our ring reports 1 for a
// stored message and nothing above it, so both are this one test.
inline bool stored(int put_result) noexcept {
  return put_result == VESTREL_RING_STORED;
}

using RingPut = VestrelSPSCQueue_PutFn VestrelSPSCQueue_VTable::*;

// A producer entry of a dispatcher with a wake target: one ring call,
// `put(q)`, and, when it stored the message, the datagram: after every
// stored message, or with idle wakes only for a reader that announced it is
// about to wait, sent inside the send window that close waits for (both
// ring/wake_handshakes.hpp). Sends and failed sends are counted.
// Lock-free, touches no Python object, allocates nothing. A cleared
// dispatcher (no ring) refuses as a stopped ring would.
template <class Dispatcher, class Put>
int store_and_wake(Dispatcher *self, Put &&put) noexcept {
  PyObject *const q_obj = self->_q;
  VestrelSPSCQueue *const q = ring_of(q_obj);
  if (!q) return VESTREL_RING_STOPPED;
  const int result = put(q);
  if (!stored(result)) return result;
  Private *p = private_of(q_obj);
  if (!p) {  // a ring that is not this dispatcher's own: wake, count nothing
    send_wake_to(load_wake_fd(self->_fd), self->_addr);
    return result;
  }
  // Idle wakes are switched on by setup before it publishes the target; one
  // seen late only costs a datagram.
  if (!wake_wanted(p->idle)) return result;
  send_through(p->gate, self->_fd, [&](platform::Socket fd) {
    if (send_wake_to(fd, self->_addr) == Wake::sent)
      count(p->wakes_sent);
    else
      count(p->wake_failures);
  });
  return result;
}

// The `try_push`/`try_push_var` entry: store_and_wake with the ring's
// try_put/try_put_var.
template <class Dispatcher, RingPut Op>
int try_push_and_wake(Dispatcher *self, const char *data, std::size_t length) noexcept {
  return store_and_wake(self, [&](VestrelSPSCQueue *q) { return (q->vtab->*Op)(q, data, length); });
}

// `push`/`push_var`: the same, with nothing told to the producer.
template <class Dispatcher, RingPut Op>
void push_and_wake(Dispatcher *self, const char *data, std::size_t length) noexcept {
  (void)try_push_and_wake<Dispatcher, Op>(self, data, length);
}

// ------------------------------------------------------------ the wake socket
//
// The wake socket of AsyncDispatcher and SyncDispatcher: what their setup
// binds, connects to itself and publishes as the wake target.

// The host setup binds to: the given one, else the default "127.0.0.1".
PyObject *setup_host(const VestrelSetupOptArgs *opt) noexcept;

// socket.socket(AF_INET, SOCK_DGRAM) of `socket_module`, set blocking or not
// and bound to (host, 0). A socket that fails on the way is closed before the
// error leaves.
pyrt::Ref open_wake_socket(PyObject *socket_module, bool blocking, PyObject *host);

// Reads back the address `sock` is bound to and publishes it, with the
// socket's handle, as the wake target (address first, then `fd`). `who`
// names setup in the error for an address that is not IPv4.
void publish_bound_socket(PyObject *sock, VestrelPlatformSocket &fd, VestrelSockAddrIn &addr,
                          const char *who);

// Closes a socket setup gives up on; a pending error stays set.
void close_unkept(PyObject *sock) noexcept;

// ------------------------------------------------------------ the reader's steps
//
// What every reader does with one message, whatever wakes it: take it out of
// the ring as a bytes copy (or, with batches, a list of them), then hand it
// to the dispatcher's current callback (read afresh for each call, and held
// for it: the callback may replace it, or drop the last reference to the
// dispatcher).

// What a take does with the message's slot once it is copied.
enum class Slot {
  release,    // freed at once: the copy is all the reader keeps
  keep_held,  // freed by the ring's next take or release (the threaded reader)
};

// Take one message: the one take every class makes, with try_take (or
// try_take_var when `variable`) on `ring`. A new bytes object holding a copy,
// None when the ring is empty or null (a cleared object), null with the error
// set when the copy cannot be made (the message stays held, not delivered).
PyObject *take_one(VestrelSPSCQueue *ring, bool variable, Slot after = Slot::release) noexcept;

// The described one-take slots reach take_one through this: AsyncDispatcher's
// `_try_pop`/`_try_pop_var`, SyncDispatcher's `__try_pop`/`__try_pop_var`.
template <class Dispatcher, bool Variable>
PyObject *take_one_slot(Dispatcher *self) noexcept {
  return take_one(ring_of(self->_q), Variable);
}

// What the reader hands the callback next: one message (bytes), or with
// batches a list of up to `batch` of them; None when the ring is empty.
// `take()` is take_one or a class's way to it: a new bytes, None, or null
// with the error set. `p` may be null (a cleared dispatcher): one message,
// counted nowhere.
template <class Take>
pyrt::Ref next_delivery(Private *p, Take &&take) {
  if (!p || p->batch == 0) {
    pyrt::Ref msg = pyrt::check(take());
    if (p && msg.get() != Py_None) count(p->delivered);
    return msg;
  }
  pyrt::Ref list;
  for (std::size_t i = 0; i < p->batch; ++i) {
    pyrt::Ref msg = pyrt::check(take());
    if (msg.get() == Py_None) break;
    if (!list) list = pyrt::check(PyList_New(0));
    pyrt::check(PyList_Append(list.get(), msg.get()));
  }
  if (!list) return pyrt::Ref::borrow(Py_None);
  count(p->delivered, static_cast<std::uint64_t>(PyList_GET_SIZE(list.get())));
  return list;
}

// The same, and when the ring is empty and idle wakes are in force, the
// announcement and the re-check before the reader may wait: None means
// "wait now" (idle wakes, ring/wake_handshakes.hpp).
template <class Take>
pyrt::Ref next_delivery_or_announce(Private *p, Take &&take) {
  pyrt::Ref next = next_delivery(p, take);
  if (next.get() != Py_None || !p || !p->idle.enabled) return next;
  count(p->announced_waits);
  announce_wait(p->idle);
  next = next_delivery(p, take);
  if (next.get() != Py_None) withdraw_wait(p->idle);
  return next;
}

// The thread dispatchers' setup: a coroutine function as the callback would
// make a coroutine per message that nobody awaits (every message lost, with
// only a RuntimeWarning): TypeError naming `who`.
void refuse_coroutine_callback(PyObject *callback, const char *who);

// callback(msg); throws PyErrSet when it raised.
inline pyrt::Ref call_callback(PyObject *callback, PyObject *msg) {
  pyrt::Ref held = pyrt::Ref::borrow(callback);
  return pyrt::call_one(held.get(), msg);
}

// The loop's turn, for the readers that run as asyncio tasks (the
// AsyncDispatcher reader, the AsyncQueue dispatch task). Such a reader takes
// again after each callback, and its waits complete at once while messages
// and datagrams are queued; a callback that does not suspend never yields
// either. So a producer faster than the callback, or a mere backlog, would
// hold the loop (timers, I/O, other tasks, close()'s cancellation) for as
// long as it lasts. After kLoopBudget of delivery without the loop getting a
// turn, the reader yields once.
inline constexpr std::chrono::microseconds kLoopBudget{1000};

class LoopShare {
 public:
  LoopShare() noexcept : seen_(pyrt::suspensions()), since_(Clock::now()) {}
  // After each callback: whether the reader should yield now.
  bool due() noexcept {
    const std::uint64_t s = pyrt::suspensions();
    const Clock::time_point now = Clock::now();
    if (s != seen_) {  // the loop had a turn (the callback, or a wait, suspended)
      seen_ = s;
      since_ = now;
      return false;
    }
    return now - since_ >= kLoopBudget;
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::uint64_t seen_;
  Clock::time_point since_;
};

// `co_await loop_turn()`: one pass of the loop (asyncio.sleep(0), a bare
// yield to the task).
pyrt::Await loop_turn();

// `co_await callback_result(...)`: callback(msg), and its result awaited.
// Nothing of the call is held across the await, where the collector could
// not see it.
inline pyrt::Await callback_result(PyObject *callback, PyObject *msg) {
  return pyrt::Await(call_callback(callback, msg));
}

// ------------------------------------------------------------ Python methods over entries

// The Python methods that are thin bindings over a table entry: they run
// the entry's own body (override flag 1) and raise what it left set.
template <class Self, auto Entry>
pyrt::Ref entry_method(PyObject *o, pyrt::BoundArgs &) {
  Self *self = reinterpret_cast<Self *>(o);
  (self->vtab->*Entry)(self, 1);
  if (PyErr_Occurred()) pyrt::throw_set();
  return pyrt::Ref::borrow(Py_None);
}

// The setup entry of AsyncDispatcher and SyncDispatcher: a subclass's
// setup, given the host when the caller gave one, else `body`.
template <class Body>
void run_setup_entry(const pyrt::ClassDef &c, PyObject *self, int override_flag,
                     VestrelSetupOptArgs *opt, Body &&body) noexcept {
  if (opt && opt->count > 0)
    pyrt::run_entry(c, self, override_flag, "setup", {opt->host}, body);
  else
    pyrt::run_entry(c, self, override_flag, "setup", {}, body);
}

// setup(host='127.0.0.1') of AsyncDispatcher and SyncDispatcher.
template <class Self>
pyrt::Ref setup_method(PyObject *o, pyrt::BoundArgs &a) {
  Self *self = reinterpret_cast<Self *>(o);
  VestrelSetupOptArgs opt{a[0].given() ? 1 : 0, a[0].obj};
  self->vtab->setup(self, 1, &opt);
  if (PyErr_Occurred()) pyrt::throw_set();
  return pyrt::Ref::borrow(Py_None);
}

// `with d:` of SyncDispatcher and ThreadedDispatcher: setup() on entry, and
// on exit close() then join(), so that the block ends once everything close
// lets the reader deliver has been delivered. By name: a subclass's run.
pyrt::Ref enter_method(PyObject *self, pyrt::BoundArgs &);
pyrt::Ref exit_method(PyObject *self, pyrt::BoundArgs &);
// join(timeout=None)'s argument in seconds, or -1 for no limit (None,
// infinity, a year or more); a negative argument is 0. ValueError for NaN.
double timeout_seconds(const pyrt::Arg &timeout);
extern const pyrt::Param kTimeoutParam[];

// The stats() of a dispatcher: stats_dict of its ring, with the wake
// counters when `Wakes`.
template <class Self, bool Wakes>
pyrt::Ref stats_method(PyObject *o, pyrt::BoundArgs &) {
  return stats_dict(reinterpret_cast<Self *>(o)->_q, Wakes);
}

// The finalizer's close (SyncDispatcher, ThreadedDispatcher): through the
// table with overrides enabled, so that a subclass's close runs; what it
// raises goes to the unraisable hook as `where`'s.
template <class Self>
void close_in_finalizer(Self *self, const char *where) noexcept {
  self->vtab->close(self, 0);
  if (PyErr_Occurred()) pyrt::write_unraisable(where);
}

// ------------------------------------------------------------ construction

// A new ring, SPSCQueue(slot_size, capacity, overwrite, zerocopy,
// block_on_full): the dispatchers' and AsyncQueue's.
struct RingOptions {
  std::size_t slot_size, capacity;
  bool overwrite, zerocopy, block_on_full;
};
pyrt::Ref make_ring(const RingOptions &o);

// What the dispatchers' constructors share, read by name from the class's
// parameter table `Names` (pyrt::ParamNames): the callback, and the ring
// with its private block made from capacity, slot_size, overwrite and
// zerocopy, and from block_on_full, idle_wakes and batch where the class
// takes them.
template <class Names, class Self>
void construct_dispatcher(Self *self, pyrt::BoundArgs &a) {
  bool block_on_full = false, idle_wakes = false;
  if constexpr (Names::has("block_on_full")) block_on_full = a[Names::at("block_on_full")].flag;
  if constexpr (Names::has("idle_wakes")) idle_wakes = a[Names::at("idle_wakes")].flag;
  pyrt::set_field(self->_callback, pyrt::Ref::borrow(a[Names::at("callback")].obj));
  pyrt::Ref q = make_ring({.slot_size = a[Names::at("slot_size")].size,
                           .capacity = a[Names::at("capacity")].size,
                           .overwrite = a[Names::at("overwrite")].flag,
                           .zerocopy = a[Names::at("zerocopy")].flag,
                           .block_on_full = block_on_full});
  attach_private(q.get(), idle_wakes, a[Names::at("batch")].size, block_on_full);
  pyrt::set_field(self->_q, std::move(q));
}

}  // namespace vestrel::corvane
