// AsyncQueue: its type and method table, its coroutines, its pickling and
// the block its ring holds for it (counters, and the pushes waiting for
// room).
//
// The road of one message, from push to callback:
//
//  1. push_buf (or push_obj, push_str) runs push_body: offer converts the
//     message (convert_buf, through vestrel.common's buffer converter) and
//     stores it with the ring's try_put, unless the queue's pushes must wait
//     for room (must_wait: the push then takes its place in line, a
//     PushWaiter, and awaits a future of its own). A stored message wakes at
//     most one waiting consumer (notify_one, which skips the condition's
//     handshake when nobody waits: wakeup_is_noop).
//  2. The dispatch task that start_dispatcher created runs dispatch_body: it
//     takes with take_and_wake_push (take_one, dispatcher_core.hpp: try_take
//     and a bytes copy; after_take counts it and wakes a waiting push),
//     awaits callback_result(callback, msg) and takes again, yielding to the
//     loop when LoopShare says so; it waits on the condition
//     (wait_for_message) only when a take finds the ring empty. pop() takes
//     the same way (pop_body) and returns the message instead.
//
// Everything runs on the loop's thread: the pushes are the ring's only
// producer, pop and the dispatch task its consumers. The condition is
// touched only to wake (a push that stored a message) or to wait (a consumer
// that found the ring empty), so a message moves without suspending anyone.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <vector>

#include "dispatcher_core.hpp"
#include "module.hpp"
#include "pyrt/call.hpp"
#include "pyrt/coroutine.hpp"
#include "pyrt/error.hpp"
#include "pyrt/ref.hpp"
#include "pyrt/traceback.hpp"
#include "vestrel/corvane.h"
#include "vestrel/spsc_queue.h"

namespace vestrel::corvane::queue {

namespace {

using pyrt::ArgKind;
using pyrt::AsyncWith;
using pyrt::Await;
using pyrt::BoundArgs;
using pyrt::check;
using pyrt::Co;
using pyrt::CoArgs;
using pyrt::PendingError;
using pyrt::Ref;
using pyrt::throw_set;
using Self = VestrelAsyncQueue;

static_assert(offsetof(Self, vtab) == sizeof(PyObject));
static_assert(offsetof(Self, _q) == sizeof(PyObject) + 8);
static_assert(offsetof(Self, _loop) == offsetof(Self, _q) + 8);
static_assert(offsetof(Self, _callback) == offsetof(Self, _loop) + 8);
static_assert(offsetof(Self, _lock) == offsetof(Self, _callback) + 8);
static_assert(offsetof(Self, _notify_cond) == offsetof(Self, _lock) + 8);
static_assert(offsetof(Self, _task) == offsetof(Self, _notify_cond) + 8);

Self *as_self(PyObject *o) {
  return reinterpret_cast<Self *>(o);
}

PyTypeObject *ring_type() noexcept {
  return reinterpret_cast<PyTypeObject *>(state.spsc_type);
}

// The ring held in `q`, a `_q` field that may hold anything (a restored
// queue, or one a compiled subclass set): null unless `q` is an SPSCQueue.
// GIL held.
VestrelSPSCQueue *checked_ring_of(PyObject *q) noexcept {
  if (!PyObject_TypeCheck(q, ring_type())) return nullptr;
  return reinterpret_cast<VestrelSPSCQueue *>(q);
}

// ------------------------------------------------------------ the block
//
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
//
// shutdown() ends the pushes that wait unwoken (end_waiting_pushes): they
// store nothing and return None, each refusal counted once in the ring's
// refused_full. The line is the ring's, so a shutdown through any copy of a
// queue ends every push waiting in it, whichever copy it came through: the
// copies are one queue (one ring, one condition, one dispatch task when
// copied after start_dispatcher).
//
// A push whose future's loop is closed can never run again: when room
// comes to its turn it leaves the line quietly, uncounted (as an abandoned
// or cancelled push is), and the room goes on to the next.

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
  // Bumped by every change to the line (a push joins, leaves, is woken or
  // waits again): a walk that called into Python, which may change the line,
  // tells by it whether the waiter it holds is still where it was.
  std::uint64_t line_changes = 0;
};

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
  // Ended by shutdown(): out of the line, refused (and counted there).
  bool ended() const noexcept { return ended_; }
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
  friend void end_waiting_pushes(VestrelSPSCQueue *q, QueueBlock *b);
  static PushWaiter *first_unwoken(QueueBlock *b) noexcept;
  void unlink() noexcept;

  pyrt::Ref ring_;
  QueueBlock *block_ = nullptr;
  PushWaiter *prev_ = nullptr, *next_ = nullptr;
  pyrt::Ref future_;  // a weak reference
  bool woken_ = false;
  bool ended_ = false;
};

void free_block(void *p) noexcept {
  delete static_cast<QueueBlock *>(p);
}

// An option of the ring as SPSCQueue itself reports it: a subclass may
// shadow the attribute's name, not change the ring.
Ref ring_option(VestrelSPSCQueue *q, const char *name) {
  Ref descr = pyrt::attr(state.spsc_type, name);
  descrgetfunc get = Py_TYPE(descr.get())->tp_descr_get;
  if (!get) {
    PyErr_Format(PyExc_TypeError, "SPSCQueue.%s is not a descriptor", name);
    pyrt::throw_set();
  }
  return check(get(descr.get(), reinterpret_cast<PyObject *>(q), state.spsc_type));
}

std::size_t size_option(VestrelSPSCQueue *q, const char *name) {
  Ref v = ring_option(q, name);
  const std::size_t n = PyLong_AsSize_t(v.get());
  if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) pyrt::throw_set();
  return n;
}

bool flag_option(VestrelSPSCQueue *q, const char *name) {
  Ref v = ring_option(q, name);
  return check(PyObject_IsTrue(v.get())) == 1;
}

// The queue's ring (checked_ring_of), or RuntimeError for a queue that has
// none (made by __new__ alone, cleared by the collector, or restored without
// one).
VestrelSPSCQueue *ring_or_raise(VestrelAsyncQueue *self) {
  VestrelSPSCQueue *q = checked_ring_of(self->_q);
  if (!q)
    pyrt::raise(PyExc_RuntimeError,
                "AsyncQueue has no ring: it was not initialised with __init__ or was restored "
                "without one");
  return q;
}

// Gives the new ring `q` (not yet seen by anyone) a block. Throws
// std::bad_alloc.
void attach_block(PyObject *q, bool waits, std::size_t capacity, std::size_t slot_size) {
  auto *ring = reinterpret_cast<VestrelSPSCQueue *>(q);
  auto *b = new QueueBlock();
  b->waits = waits;
  b->capacity = capacity;
  b->slot_size = slot_size;
  ring->owner = b;
  ring->owner_free = free_block;
}

// The block of the ring `q`. A ring nobody owns yet (one restored into a
// queue, or set by a compiled subclass) gets one now, its options read from
// the ring; null for a ring that another owner (a dispatcher) holds.
QueueBlock *block_of(VestrelSPSCQueue *q) {
  if (q->owner_free == free_block) return static_cast<QueueBlock *>(q->owner);
  if (q->owner || q->owner_free) return nullptr;
  // Producers never read the owner words, and the GIL orders this with
  // the ring's destruction: a ring made elsewhere may be adopted late.
  const bool waits = flag_option(q, "block_on_full") && !flag_option(q, "overwrite");
  const std::size_t capacity = size_option(q, "capacity");
  const std::size_t slot_size = size_option(q, "slot_size");
  attach_block(reinterpret_cast<PyObject *>(q), waits, capacity, slot_size);
  return static_cast<QueueBlock *>(q->owner);
}

// Messages in the ring now.
std::size_t ring_size(VestrelSPSCQueue *q) noexcept {
  // The ring's own length, whatever a subclass makes of len().
  const Py_ssize_t n = ring_type()->tp_as_sequence->sq_length(reinterpret_cast<PyObject *>(q));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t free_slots(VestrelSPSCQueue *q, const QueueBlock *b) noexcept {
  const std::size_t n = ring_size(q);
  return b->capacity > n ? b->capacity - n : 0;
}

// Whether a push of `size` bytes must wait instead of storing now. `queued`:
// the push is already in line (woken, or looking again).
bool must_wait(VestrelSPSCQueue *q, const QueueBlock *b, std::size_t size, bool queued) noexcept {
  // A message that can never fit is refused at once, waiting or not.
  if (!b || !b->waits || size > b->slot_size) return false;
  // A push in line holds a slot (it was woken for one): it stores if any
  // room is left. A new one goes behind those still waiting, and takes no
  // slot that is reserved.
  if (queued) return free_slots(q, b) == 0;
  return b->waiting > b->reserved || free_slots(q, b) <= b->reserved;
}

void put(PyObject *dict, const char *key, std::uint64_t value) {
  Ref v = check(PyLong_FromUnsignedLongLong(value));
  check(PyDict_SetItemString(dict, key, v.get()));
}

constexpr char kContext[] = "vestrel.utils.corvane.corvane.AsyncQueue (waking a waiting push)";

// A method called on the wake path, its name interned at first use: a
// wake makes four such calls, and looking the name up from text each time
// would cost as much as one of them.
struct MethodName {
  const char *text;
  PyObject *interned = nullptr;
};
MethodName kDone{"done"}, kSetResult{"set_result"}, kGetLoop{"get_loop"}, kIsClosed{"is_closed"};

// obj.<method>() (or obj.<method>(arg)) on the wake path, which may not
// raise: a failure goes to sys.unraisablehook.
Ref call_reported(PyObject *obj, MethodName &method, PyObject *arg = nullptr) noexcept {
  Ref r = Ref::steal(pyrt::into_python([&]() -> PyObject * {
    if (!method.interned && !(method.interned = PyUnicode_InternFromString(method.text)))
      return nullptr;
    return arg ? PyObject_CallMethodOneArg(obj, method.interned, arg)
               : PyObject_CallMethodNoArgs(obj, method.interned);
  }));
  if (!r) pyrt::write_unraisable(kContext);
  return r;
}

// obj.<method>() taken as a truth value; `otherwise` when it cannot be
// asked (reported).
bool ask(PyObject *obj, MethodName &method, bool otherwise) noexcept {
  Ref r = call_reported(obj, method);
  const int yes = r ? PyObject_IsTrue(r.get()) : -1;
  if (yes < 0 && r) pyrt::write_unraisable(kContext);
  return yes < 0 ? otherwise : yes == 1;
}

// fut.done(); true when it cannot be asked.
bool is_done(PyObject *fut) noexcept {
  return ask(fut, kDone, true);
}

// Whether the loop of `fut` is closed: the push awaiting it can never run
// again, and waking it would only fail in the loop's call_soon.
bool loop_closed(PyObject *fut) noexcept {
  Ref loop = call_reported(fut, kGetLoop);
  return loop && ask(loop.get(), kIsClosed, false);
}

PushWaiter *PushWaiter::first_unwoken(QueueBlock *b) noexcept {
  PushWaiter *w = b->first;
  while (w && w->woken_) w = w->next_;
  return w;
}

// The referent of the weak reference `weak`; null when it is gone (or when
// there is none yet: a push between taking its place and making its future).
Ref referent(PyObject *weak) noexcept {
  if (!weak) return Ref();
#if PY_VERSION_HEX >= 0x030D0000
  PyObject *o = nullptr;
  if (PyWeakref_GetRef(weak, &o) < 0) PyErr_Clear();
  return Ref::steal(o);
#else
  PyObject *o = PyWeakref_GetObject(weak);
  return o && o != Py_None ? Ref::borrow(o) : Ref();
#endif
}

// Wakes waiting pushes, oldest first, while the ring has room beyond the
// slots already reserved. Never raises: a future that cannot be woken is
// reported to sys.unraisablehook and passed over. A push whose loop is
// closed leaves the line instead, without a word, and the room goes on.
void wake_pushes(VestrelSPSCQueue *q, QueueBlock *b) noexcept {
  if (!b || b->waiting == b->reserved) return;  // the usual case: nobody waits unwoken
  pyrt::SavedError saved;
  // Futures are woken through Python calls, which may do anything to the
  // queue: the ring (and its block) stays alive, and each round starts
  // again from the line's head.
  Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(q));
  while (b->waiting > b->reserved && free_slots(q, b) > b->reserved) {
    PushWaiter *w = PushWaiter::first_unwoken(b);
    if (!w) return;
    Ref fut = referent(w->future_.get());
    if (fut) {
      const std::uint64_t seen = b->line_changes;
      const bool closed = loop_closed(fut.get());
      // The collector, say, may have ended `w` meanwhile.
      if (b->line_changes != seen) continue;
      if (closed) {
        w->unlink();
        continue;
      }
    }
    // The slot is the waiter's from now on, whatever the future says: a
    // cancelled or vanishing push gives it back as it leaves the line.
    w->woken_ = true;
    ++b->reserved;
    ++b->line_changes;
    if (fut && !is_done(fut.get())) call_reported(fut.get(), kSetResult, Py_None);
  }
}

// The block of `q` if it has one of ours; null otherwise (nobody waits).
QueueBlock *existing_block(VestrelSPSCQueue *q) noexcept {
  return q->owner_free == free_block ? static_cast<QueueBlock *>(q->owner) : nullptr;
}

// shutdown(): ends every push waiting unwoken in the line of `q`, after the
// room the ring has now went to those it can take (wake_pushes). An ended
// push stores nothing and returns None; its refusal is counted here, once,
// as the ring refusing a full put would count it. One whose loop is closed
// (abandoned) or whose wait was cancelled just leaves, uncounted. Woken
// pushes keep their slot and store. Throws std::bad_alloc only, before any
// push is ended.
void end_waiting_pushes(VestrelSPSCQueue *q, QueueBlock *b) {
  if (!b || b->waiting == b->reserved) return;
  Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(q));
  wake_pushes(q, b);
  std::vector<Ref> ended;
  ended.reserve(b->waiting - b->reserved);
  // Out of the line in one pass that calls no Python (which could change
  // the line); their futures are told afterwards. A push that has not made
  // its future yet (null) finds itself ended once it has.
  for (PushWaiter *w = b->first, *next; w; w = next) {
    next = w->next_;
    if (w->woken_) continue;
    ended.push_back(referent(w->future_.get()));
    w->ended_ = true;
    w->unlink();
  }
  for (const Ref &fut : ended) {
    if (fut && (loop_closed(fut.get()) || is_done(fut.get()))) continue;
    // SPSCQueue's own table: a subclass's may lack the added slots.
    state.spsc_vtable->count_refusal(q, VESTREL_RING_FULL);
    if (fut) call_reported(fut.get(), kSetResult, Py_None);
  }
}

void PushWaiter::join(VestrelSPSCQueue *q, QueueBlock *b) noexcept {
  ring_ = Ref::borrow(reinterpret_cast<PyObject *>(q));
  block_ = b;
  prev_ = b->last;
  (prev_ ? prev_->next_ : b->first) = this;
  b->last = this;
  ++b->waiting;
  ++b->push_waits;
  ++b->line_changes;
}

Ref PushWaiter::arm() {
  if (woken_) {
    // Woken, yet the ring was full again (someone else filled it).
    woken_ = false;
    --block_->reserved;
    ++block_->line_changes;
  }
  future_.reset();
  Ref asyncio = module_global("asyncio");
  Ref loop = pyrt::call_method(asyncio.get(), "get_running_loop");
  Ref fut = pyrt::call_method(loop.get(), "create_future");
  future_ = check(PyWeakref_NewRef(fut.get(), nullptr));
  return fut;
}

void PushWaiter::unlink() noexcept {
  if (!block_) return;
  (prev_ ? prev_->next_ : block_->first) = next_;
  (next_ ? next_->prev_ : block_->last) = prev_;
  --block_->waiting;
  if (woken_) --block_->reserved;
  ++block_->line_changes;
  block_ = nullptr;
  prev_ = next_ = nullptr;
  woken_ = false;
  future_.reset();
}

void PushWaiter::leave() noexcept {
  if (!block_) return;
  QueueBlock *b = block_;
  Ref ring = std::move(ring_);  // the block lives as long as the ring
  unlink();
  wake_pushes(reinterpret_cast<VestrelSPSCQueue *>(ring.get()), b);
}

// A consumer took one message from `q`, whose block is `b` (may be null):
// counted, and a waiting push woken.
void after_take(VestrelSPSCQueue *q, QueueBlock *b) noexcept {
  if (!b) return;
  ++b->popped;
  wake_pushes(q, b);
}

// What stats() of a queue whose ring is `q` returns: the ring's own stats(),
// then the queue's counters when the ring has its block.
Ref stats_of(VestrelSPSCQueue *q) {
  Ref dict = pyrt::call_method(reinterpret_cast<PyObject *>(q), "stats");
  if (!PyDict_Check(dict.get())) pyrt::raise(PyExc_TypeError, "the ring's stats() is not a dict");
  QueueBlock *b = block_of(q);
  if (!b) return dict;
  put(dict.get(), "pushed", b->pushed);
  put(dict.get(), "popped", b->popped);
  put(dict.get(), "push_waits", b->push_waits);
  return dict;
}

// ------------------------------------------------------------ coroutines
//
// push_buf, push_obj, push_str, pop, __dispatch and shutdown, and
// start_dispatcher, the entry of the method table. With block_on_full, a
// push that finds no room waits for a future of its own, woken by the
// consumer that makes room (the block above).

// take_one, copied at once (before anything else can touch the ring); null
// when the ring is empty. A take makes room: a waiting push is woken.
Ref take_and_wake_push(Self *self) {
  VestrelSPSCQueue *q = ring_or_raise(self);
  QueueBlock *b = block_of(q);
  Ref msg = check(take_one(q, false));
  if (msg.get() == Py_None) return Ref();
  after_take(q, b);
  return msg;
}

// `async with cond: cond.<method>()` with the exit protocol spelled out.
Co with_condition(Ref cond, const char *method) {
  AsyncWith with(cond.get());
  co_await with.enter();
  std::optional<PendingError> error;
  try {
    pyrt::call_method(cond.get(), method);
  } catch (...) {
    error.emplace(PendingError::current());
  }
  Ref suppress = co_await with.exit(error ? &*error : nullptr);
  if (error && !check(PyObject_IsTrue(suppress.get()))) error->rethrow();
  co_return Ref::borrow(Py_None);
}

// An interned attribute name, made once.
PyObject *name(const char *text) {
  PyObject *s = PyUnicode_InternFromString(text);
  if (!s) pyrt::throw_set();
  return s;
}

// An instance attribute read straight from the instance dict (asyncio's
// locks keep their state there): a borrowed reference, null when missing.
PyObject *instance_attr(PyObject *dict, PyObject *attr) {
  PyObject *v = PyDict_GetItemWithError(dict, attr);
  if (!v) PyErr_Clear();
  return v;
}

Ref dict_of(PyObject *obj) {
  Ref d = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
  if (!d || !PyDict_Check(d.get())) {
    PyErr_Clear();
    return Ref();
  }
  return d;
}

// True when no waiter future in `waiters` is left to wake (notify() skips
// done ones; a woken waiter stays listed until it runs), or there are none;
// false for anything unexpected.
bool all_woken(PyObject *waiters) {
  static PyObject *const done = name("done");
  const Py_ssize_t n = waiters ? PyObject_Length(waiters) : -1;
  if (n <= 0) {
    if (n < 0) PyErr_Clear();
    return n == 0;  // the usual case, checked without an iterator
  }
  Ref keep = Ref::borrow(waiters);
  Ref it = Ref::steal(PyObject_GetIter(waiters));
  if (!it) {
    PyErr_Clear();
    return false;
  }
  while (Ref fut = Ref::steal(PyIter_Next(it.get()))) {
    Ref r =
        Ref::steal(pyrt::into_python([&] { return PyObject_CallMethodNoArgs(fut.get(), done); }));
    if (r.get() != Py_True) {
      PyErr_Clear();
      return false;
    }
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// True when `async with cond: cond.notify()` would change nothing: asyncio's
// own condition over its own lock, the lock free with nobody queued for it,
// and no waiter on the condition left to wake. The block would take the free
// lock without suspending, notify nobody and give the lock back. Skipping it
// saves most of a push's cost; anything else takes the full handshake.
bool wakeup_is_noop(PyObject *cond) {
  static PyObject *const waiters = name("_waiters"), *const lock_name = name("_lock"),
                         *const locked = name("_locked");
  if (reinterpret_cast<PyObject *>(Py_TYPE(cond)) != state.condition_type) return false;
  Ref cond_dict = dict_of(cond);
  if (!cond_dict || !all_woken(instance_attr(cond_dict.get(), waiters))) return false;
  Ref lock = Ref::borrow(instance_attr(cond_dict.get(), lock_name));
  if (!lock || reinterpret_cast<PyObject *>(Py_TYPE(lock.get())) != state.lock_type) return false;
  Ref lock_dict = dict_of(lock.get());
  if (!lock_dict || instance_attr(lock_dict.get(), locked) != Py_False) return false;
  // Unlike the condition's, the lock's queue must be empty: a free lock with
  // a queue makes a newcomer wait its turn.
  PyObject *queued = instance_attr(lock_dict.get(), waiters);
  if (queued == Py_None) return true;
  const Py_ssize_t n = queued ? PyObject_Length(queued) : -1;
  if (n < 0) PyErr_Clear();
  return n == 0;
}

// The push's wake-up: one waiter at most, and only for a stored message.
Co notify_one(Self *self) {
  Ref cond = Ref::borrow(self->_notify_cond);
  if (wakeup_is_noop(cond.get())) co_return Ref::borrow(Py_None);
  co_return co_await with_condition(std::move(cond), "notify");
}

// Holds the converter's view while the message is read.
struct BufferView {
  Py_buffer view;
  BufferView() noexcept { view.buf = nullptr; }
  ~BufferView() {
    if (view.buf) PyBuffer_Release(&view);
  }
};

// One conversion of a push's message: (data, size) stay valid while it
// lives.
struct Converted {
  BufferView view;  // push_buf's export
  Ref keep;         // what push_obj's converter hands over to keep the bytes alive
  const char *data = nullptr;
  std::size_t size = 0;
  bool declined = false;  // nothing to push (push_obj(None))
};

using Convert = void (*)(PyObject *msg, Converted &m);

void convert_buf(PyObject *msg, Converted &m) {
  if (state.buf_to_cbuf(msg, &m.view.view, &m.data, &m.size) == -1) pyrt::throw_set();
}

void convert_obj(PyObject *msg, Converted &m) {
  PyObject *pb = nullptr;
  const int r = state.obj_to_cbuf(msg, &pb, &m.data, &m.size);
  m.keep = Ref::steal(pb);
  if (r == -1) pyrt::throw_set();
  m.declined = r != 0;
}

void convert_str(PyObject *msg, Converted &m) {
  const int r = state.str_to_cbuf(msg, &m.data, &m.size);
  if (r == -1) pyrt::throw_set();
  m.declined = r != 0;
}

enum class Offer { stored, refused, declined, wait };

// One try at storing a push's message, converted afresh each time: a push
// that waits holds no view of it meanwhile. The ring stores it or refuses
// it (and counts the refusal), or, when the queue's pushes wait for room,
// the push takes its place in `line` and waits.
Offer offer(Self *self, PyObject *msg, Convert convert, PushWaiter &line) {
  Converted m;
  convert(msg, m);
  if (m.declined) return Offer::declined;
  VestrelSPSCQueue *q = line.queued() ? line.ring() : ring_or_raise(self);
  QueueBlock *b = block_of(q);
  if (must_wait(q, b, m.size, line.queued())) {
    if (!line.queued()) line.join(q, b);
    return Offer::wait;
  }
  if (q->vtab->try_put(q, m.data, m.size) != VESTREL_RING_STORED) return Offer::refused;
  if (b) ++b->pushed;
  return Offer::stored;
}

// push_buf, push_obj and push_str: they differ in the conversion only.
template <Convert convert>
Co push_body(const CoArgs &c) {
  Self *self = as_self(c.self);
  PushWaiter line;
  Offer o = Offer::refused;
  std::optional<PendingError> error;
  for (;;) {
    Ref fut;
    try {
      o = offer(self, c.arg[0], convert, line);
      if (o == Offer::wait) fut = line.arm();
    } catch (...) {
      error.emplace(PendingError::current());
    }
    if (error || o != Offer::wait) break;
    if (!line.ended()) {
      try {
        co_await Await(std::move(fut));
      } catch (...) {
        error.emplace(PendingError::current());
      }
      if (error) break;
    }
    if (line.ended()) {  // by shutdown(), which counted the refusal
      o = Offer::refused;
      break;
    }
  }
  // Stored, refused or failed: the push's place in line (if it had one)
  // goes, and with it any slot it was woken for passes to the next one.
  line.leave();
  if (error) error->rethrow();
  if (o == Offer::stored) co_await notify_one(self);
  co_return Ref::borrow(Py_None);
}

// When a consumer's wait ends in an error (cancelled, closed) while the ring
// holds a message, the wake-up it may have been given must not go with it:
// one other waiter is notified. Called with the condition's lock held (the
// wait takes it back before it raises). asyncio's own condition does the
// same from Python 3.13 on; a second wake-up is harmless (the woken look at
// the ring and wait again).
void pass_wakeup_on(Self *self, PyObject *cond) noexcept {
  VestrelSPSCQueue *q = checked_ring_of(self->_q);
  if (!q || ring_size(q) == 0) return;
  Ref r =
      Ref::steal(pyrt::into_python([&] { return PyObject_CallMethod(cond, "notify", nullptr); }));
  if (!r) pyrt::write_unraisable("vestrel.utils.corvane.corvane.AsyncQueue (passing a wake-up on)");
}

// A consumer's wait for the next message: `async with cond: await
// cond.wait()`, the wake-up passed on when the wait fails.
Co wait_for_message(Self *self) {
  Ref cond = Ref::borrow(self->_notify_cond);
  AsyncWith with(cond.get());
  co_await with.enter();
  std::optional<PendingError> error;
  try {
    co_await Await(pyrt::call_method(cond.get(), "wait"));
  } catch (...) {
    error.emplace(PendingError::current());
    pass_wakeup_on(self, cond.get());
  }
  Ref suppress = co_await with.exit(error ? &*error : nullptr);
  if (error && !check(PyObject_IsTrue(suppress.get()))) error->rethrow();
  co_return Ref::borrow(Py_None);
}

Co pop_body(const CoArgs &c) {
  Self *self = as_self(c.self);
  for (;;) {
    if (Ref msg = take_and_wake_push(self)) co_return msg;
    // Tried before every wait: a notification given while nobody waited is
    // not remembered.
    co_await wait_for_message(self);
  }
}

Co dispatch_body(const CoArgs &c) {
  Self *self = as_self(c.self);
  LoopShare share;
  for (;;) {
    if (Ref msg = take_and_wake_push(self)) {
      co_await callback_result(self->_callback, msg.get());
      if (share.due()) co_await loop_turn();
      continue;
    }
    co_await wait_for_message(self);
  }
}

Co aenter_body(const CoArgs &c) {
  co_return Ref::borrow(c.self);
}

// Looked up by name: a subclass's shutdown runs.
Co aexit_body(const CoArgs &c) {
  co_await Await(pyrt::call_method(c.self, "shutdown"));
  co_return Ref::borrow(Py_None);
}

Co shutdown_body(const CoArgs &c) {
  Self *self = as_self(c.self);
  // Before the first await: a shutdown cancelled at one of them has still
  // ended every push that waited when it began.
  if (VestrelSPSCQueue *q = checked_ring_of(self->_q)) end_waiting_pushes(q, existing_block(q));
  co_await with_condition(Ref::borrow(self->_notify_cond), "notify_all");
  Ref task = Ref::borrow(self->_task);
  if (task.get() == Py_None) co_return Ref::borrow(Py_None);
  pyrt::call_method(task.get(), "cancel");
  std::optional<PendingError> error;
  try {
    co_await Await(Ref::borrow(task.get()));
  } catch (...) {
    error.emplace(PendingError::current());
  }
  if (error) {
    Ref asyncio = module_global("asyncio");
    Ref cancelled = check(PyObject_GetAttrString(asyncio.get(), "CancelledError"));
    const int is_cancel = PyObject_IsSubclass(error->type(), cancelled.get());
    if (is_cancel < 0) pyrt::throw_set();
    if (!is_cancel) error->rethrow();
  }
  co_return Ref::borrow(Py_None);
}

PyObject *start_dispatcher(Self *self, PyObject *callback, int override_flag) noexcept {
  return pyrt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    if (override_flag == 0) {
      Ref r = call_override(reinterpret_cast<PyObject *>(self), "start_dispatcher",
                            spec_of(async_queue_class(), "start_dispatcher"), {callback});
      if (r) return r.release();
    }
    set_field(self->_callback, Ref::borrow(callback));
    Ref coro = pyrt::call_method(reinterpret_cast<PyObject *>(self), "_AsyncQueue__dispatch");
    Ref task = pyrt::call_method(self->_loop, "create_task", coro.get());
    set_field(self->_task, std::move(task));
    return Ref::borrow(Py_None).release();
  });
}

#define COROUTINE(name, body, ...)                                      \
  Ref name(PyObject *self, pyrt::BoundArgs &a) {                        \
    return pyrt::make_coroutine(a.function, self, {__VA_ARGS__}, body); \
  }

COROUTINE(push_buf, push_body<convert_buf>, a[0].obj)
COROUTINE(push_obj, push_body<convert_obj>, a[0].obj)
COROUTINE(push_str, push_body<convert_str>, a[0].obj)
COROUTINE(pop, pop_body)
COROUTINE(dispatch, dispatch_body)
COROUTINE(shutdown, shutdown_body, a.rest.get())
COROUTINE(aenter, aenter_body)
COROUTINE(aexit, aexit_body)

#undef COROUTINE

// ------------------------------------------------------------ pickling
//
// The state is the six object fields as references, in the order of their
// sorted names; a layout checksum travels with it so that a pickle written
// for another field layout is refused, not misread.

// The first seven hex digits of the SHA-256, SHA-1 and MD5 digests of
// "_callback _lock _loop _notify_cond _q _task". We write the first; pickles
// made with either of the others are read too.
constexpr long kChecksum = 0xe6d5d6e;
constexpr long kChecksumSha1 = 0x2a2f1a6;
constexpr long kChecksumMd5 = 0x7fa4a7c;
constexpr char kFieldList[] = "_callback, _lock, _loop, _notify_cond, _q, _task";

PyObject *Self::*const kStateOrder[] = {&Self::_callback,    &Self::_lock, &Self::_loop,
                                        &Self::_notify_cond, &Self::_q,    &Self::_task};
constexpr Py_ssize_t kStateSize = std::size(kStateOrder);

// Item `i`, IndexError when the tuple is shorter.
Ref item(PyObject *tuple, Py_ssize_t i) {
  PyObject *o = PyTuple_GetItem(tuple, i);
  if (!o) throw_set();
  return Ref::borrow(o);
}

// Writes the state into the queue field by field, in state order: a failure
// leaves the fields before it replaced and the rest as they were.
void set_state(PyObject *queue, PyObject *state_tuple) {
  Self *self = as_self(queue);
  set_field(self->_callback, item(state_tuple, 0));
  set_field(self->_lock, item(state_tuple, 1));
  set_field(self->_loop, item(state_tuple, 2));
  set_field(self->_notify_cond, item(state_tuple, 3));
  // The ring is read through its C-level table, so only a real ring may go in.
  Ref ring = item(state_tuple, 4);
  if (ring.get() != Py_None && !PyObject_TypeCheck(ring.get(), ring_type())) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(ring.get())->tp_name,
                 ring_type()->tp_name);
    throw_set();
  }
  set_field(self->_q, std::move(ring));
  set_field(self->_task, item(state_tuple, 5));
  if (PyTuple_GET_SIZE(state_tuple) <= kStateSize) return;
  Ref attrs = item(state_tuple, kStateSize);
  if (!pyrt::to_flag(attrs.get())) return;
  // A plain AsyncQueue has no __dict__: AttributeError, as for any object.
  Ref dict = check(PyObject_GenericGetDict(queue, nullptr));
  if (PyDict_CheckExact(dict.get())) {
    check(PyDict_Update(dict.get(), attrs.get()));
  } else {
    Ref update = check(PyUnicode_InternFromString("update"));
    check(PyObject_CallMethodObjArgs(dict.get(), update.get(), attrs.get(), nullptr));
  }
}

[[noreturn]] void raise_incompatible(long checksum) {
  Ref pickle = check(PyImport_ImportModule("pickle"));
  Ref error = check(PyObject_GetAttrString(pickle.get(), "PickleError"));
  // Written as Python's "%x" writes a negative number: a sign, then the
  // magnitude.
  const unsigned long magnitude = checksum < 0 ? 0UL - static_cast<unsigned long>(checksum)
                                               : static_cast<unsigned long>(checksum);
  char text[160];
  std::snprintf(
      text, sizeof text, "Incompatible checksums (0x%s%lx vs (0x%lx, 0x%lx, 0x%lx) = (%s))",
      checksum < 0 ? "-" : "", magnitude, kChecksum, kChecksumSha1, kChecksumMd5, kFieldList);
  Ref message = check(PyUnicode_FromString(text));
  PyErr_SetObject(error.get(), message.get());
  throw_set();
}

Ref queue_reduce(PyObject *self, pyrt::BoundArgs &) {
  Ref fields[kStateSize];
  for (Py_ssize_t i = 0; i < kStateSize; ++i)
    fields[i] = Ref::borrow(as_self(self)->*kStateOrder[i]);

  Ref dict = Ref::steal(PyObject_GetAttrString(self, "__dict__"));
  if (!dict) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_set();
    PyErr_Clear();
    dict = Ref::borrow(Py_None);
  }
  const bool with_dict = dict.get() != Py_None && pyrt::to_flag(dict.get());
  // A blank queue rebuilds from the arguments alone; anything else needs
  // __setstate__.
  bool use_setstate = with_dict;
  for (const Ref &f : fields) use_setstate = use_setstate || f.get() != Py_None;

  Ref state_tuple = check(PyTuple_New(kStateSize + (with_dict ? 1 : 0)));
  for (Py_ssize_t i = 0; i < kStateSize; ++i)
    PyTuple_SET_ITEM(state_tuple.get(), i, fields[i].release());
  if (with_dict) PyTuple_SET_ITEM(state_tuple.get(), kStateSize, dict.release());

  // Looked up at each call, as the module's own Python code would.
  Ref rebuild = module_global("__pyx_unpickle_AsyncQueue");
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self));
  if (use_setstate)
    return check(
        Py_BuildValue("(O(OlO)O)", rebuild.get(), type, kChecksum, Py_None, state_tuple.get()));
  return check(Py_BuildValue("(O(OlO))", rebuild.get(), type, kChecksum, state_tuple.get()));
}

Ref queue_setstate(PyObject *self, pyrt::BoundArgs &args) {
  PyObject *state_tuple = args[0].obj;
  if (state_tuple == Py_None)
    pyrt::raise(PyExc_TypeError,
                "cannot pass None into a C function argument that is declared 'not None'");
  if (!PyTuple_CheckExact(state_tuple)) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple",
                 Py_TYPE(state_tuple)->tp_name);
    throw_set();
  }
  set_state(self, state_tuple);
  return Ref::borrow(Py_None);
}

Ref unpickle_queue(PyObject *, pyrt::BoundArgs &args) {
  PyObject *type = args[0].obj;
  const long checksum = args[1].i32;  // converted by binding, before the state's type test
  PyObject *state_tuple = args[2].obj;
  if (checksum != kChecksum && checksum != kChecksumSha1 && checksum != kChecksumMd5)
    raise_incompatible(checksum);
  // AsyncQueue.__new__ refuses anything but AsyncQueue and its subclasses, so
  // the result has our layout; __init__ does not run.
  PyObject *queue_type = reinterpret_cast<PyObject *>(async_queue_class().type);
  Ref new_ = check(PyObject_GetAttrString(queue_type, "__new__"));
  Ref queue = check(PyObject_CallFunctionObjArgs(new_.get(), type, nullptr));
  if (state_tuple != Py_None) set_state(queue.get(), state_tuple);
  return queue;
}

// ------------------------------------------------------------ the type

VestrelAsyncQueue_VTable vtable = {.start_dispatcher = start_dispatcher};

PyTypeObject type{};

using Fields = ObjectFields<Self, &Self::_q, &Self::_loop, &Self::_callback, &Self::_lock,
                            &Self::_notify_cond, &Self::_task>;

// ------------------------------------------------------------ construction
//
// Arguments belong to __init__: tp_new makes a blank instance (all fields
// None), which is what unpickling starts from.

constexpr pyrt::Param kInitParams[] = {
    {"loop"},
    {"slot_size", ArgKind::size, 1024},
    {"capacity", ArgKind::size, 16384},
    {"overwrite", ArgKind::flag},
    {"zerocopy", ArgKind::flag},
    {"block_on_full", ArgKind::flag},
};
constexpr pyrt::Signature kInit{.name = "__init__", .params = kInitParams, .nparams = 6};

// A constructor argument's position, by name (checked while compiling).
using Init = pyrt::ParamNames<kInitParams, kInit>;

// Raises RuntimeError(msg) with the pending exception as its context, as a
// raise inside an except block would.
[[noreturn]] void raise_in_context(const char *msg) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  Ref type = Ref::steal(t), cause = Ref::steal(v), trace = Ref::steal(tb);
  if (trace) PyException_SetTraceback(cause.get(), trace.get());
  PyErr_SetString(PyExc_RuntimeError, msg);
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  PyException_SetContext(v, cause.release());
  PyErr_Restore(t, v, tb);
  throw pyrt::PyErrSet{};
}

const int kInitLine = __LINE__ + 1;
void construct(PyObject *o, BoundArgs &a) {
  Self *self = as_self(o);
  const std::size_t slot_size = a[Init::at("slot_size")].size;
  const std::size_t capacity = a[Init::at("capacity")].size;
  const bool overwrite = a[Init::at("overwrite")].flag;
  const bool block_on_full = a[Init::at("block_on_full")].flag;
  Ref q = make_ring({.slot_size = slot_size,
                     .capacity = capacity,
                     .overwrite = overwrite,
                     .zerocopy = a[Init::at("zerocopy")].flag,
                     .block_on_full = block_on_full});
  // An overwriting ring is never full: its pushes never wait.
  attach_block(q.get(), block_on_full && !overwrite, capacity, slot_size);
  set_field(self->_q, std::move(q));
  Ref asyncio = module_global("asyncio");
  Ref lock = pyrt::call_method(asyncio.get(), "Lock");
  set_field(self->_lock, Ref::borrow(lock.get()));
  set_field(self->_notify_cond, pyrt::call_method(asyncio.get(), "Condition", lock.get()));
  const pyrt::Arg &given_loop = a[Init::at("loop")];
  if (given_loop.given() && given_loop.obj != Py_None) {
    set_field(self->_loop, Ref::borrow(given_loop.obj));
    return;
  }
  Ref loop = Ref::steal(pyrt::into_python(
      [&] { return PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr); }));
  if (!loop) {
    if (PyErr_ExceptionMatches(PyExc_RuntimeError))
      raise_in_context("AsyncQueue must be created inside a running event loop.");
    pyrt::throw_set();
  }
  set_field(self->_loop, std::move(loop));
}

// ------------------------------------------------------------ type slots

void tp_dealloc(PyObject *o) noexcept {
  PyObject_GC_UnTrack(o);
  Self *self = as_self(o);
  Fields::release(self);
  Py_TYPE(o)->tp_free(o);
}

// ------------------------------------------------------------ Python methods

Ref py_start_dispatcher(PyObject *o, BoundArgs &a) {
  Ref r = Ref::steal(as_self(o)->vtab->start_dispatcher(as_self(o), a[0].obj, 1));
  if (!r) pyrt::throw_set();
  return r;
}

Ref py_stats(PyObject *o, BoundArgs &) {
  return stats_of(ring_or_raise(as_self(o)));
}

Ref py_qsize(PyObject *o, BoundArgs &) {
  return check(PyLong_FromSize_t(ring_size(ring_or_raise(as_self(o)))));
}

const pyrt::Param kCallback[] = {{"callback"}};
const pyrt::Param kExitParams[] = {{"exc_type"}, {"exc_value"}, {"traceback"}};
const pyrt::Param kMsg[] = {{"msg"}};
const pyrt::Param kUnpickleParams[] = {
    {"__pyx_type"},
    {"__pyx_checksum", ArgKind::int32},
    {"__pyx_state", ArgKind::tuple_or_none},
};

Method methods[] = {
    {.name = "start_dispatcher",
     .line = __LINE__,
     .doc = "AsyncQueue.start_dispatcher(self, callback)",
     .sig = {.params = kCallback, .nparams = 1, .nrequired = 1},
     .body = py_start_dispatcher},
    {.name = "push_buf",
     .line = __LINE__,
     .doc = "AsyncQueue.push_buf(self, msg)",
     .sig = {.params = kMsg, .nparams = 1, .nrequired = 1},
     .body = push_buf,
     .kind = Kind::coroutine},
    {.name = "push_obj",
     .line = __LINE__,
     .doc = "AsyncQueue.push_obj(self, msg)",
     .sig = {.params = kMsg, .nparams = 1, .nrequired = 1},
     .body = push_obj,
     .kind = Kind::coroutine},
    {.name = "push_str",
     .line = __LINE__,
     .doc = "AsyncQueue.push_str(self, msg)",
     .sig = {.params = kMsg, .nparams = 1, .nrequired = 1},
     .body = push_str,
     .kind = Kind::coroutine},
    {.name = "pop",
     .line = __LINE__,
     .doc = "AsyncQueue.pop(self)",
     .body = pop,
     .kind = Kind::coroutine},
    {.name = "__dispatch",
     .line = __LINE__,
     .doc = "AsyncQueue.__dispatch(self)",
     .body = dispatch,
     .kind = Kind::coroutine},
    {.name = "shutdown",
     .line = __LINE__,
     .doc = "AsyncQueue.shutdown(self, *excinfo)",
     .sig = {.varargs = true},
     .body = shutdown,
     .kind = Kind::coroutine},
    {.name = "stats", .line = __LINE__, .doc = "AsyncQueue.stats(self) -> dict", .body = py_stats},
    {.name = "qsize", .line = __LINE__, .doc = "AsyncQueue.qsize(self) -> int", .body = py_qsize},
    {.name = "__aenter__",
     .line = __LINE__,
     .doc = "AsyncQueue.__aenter__(self)",
     .body = aenter,
     .kind = Kind::coroutine},
    {.name = "__aexit__",
     .line = __LINE__,
     .doc = "AsyncQueue.__aexit__(self, exc_type, exc_value, traceback)",
     .sig = {.params = kExitParams, .nparams = 3, .nrequired = 3},
     .body = aexit,
     .kind = Kind::coroutine},
};

Method unpickle[] = {
    {.name = "__pyx_unpickle_AsyncQueue",
     .line = __LINE__,
     .doc = "__pyx_unpickle_AsyncQueue(__pyx_type, long __pyx_checksum, tuple __pyx_state)",
     .sig = {.params = kUnpickleParams, .nparams = 3, .nrequired = 3},
     .body = unpickle_queue,
     .file = source_path(__FILE__)},
};

const char kDoc[] =
    "AsyncQueue(loop=None, size_t slot_size=1024, size_t capacity=16384, bool "
    "overwrite=False, bool zerocopy=False, bool block_on_full=False)";

ClassDef def = {
    .short_name = "AsyncQueue",
    .file = source_path(__FILE__),
    .type = &type,
    .vtable = &vtable,
    .reset_fields = Fields::clear,
    .constructor = {.sig = &kInit, .body = construct, .line = kInitLine},
    .methods = methods,
    .reduce = {.name = "__reduce__", .line = __LINE__, .sig = kReduceSig, .body = queue_reduce},
    .setstate = {.name = "__setstate__",
                 .line = __LINE__,
                 .sig = kSetstateSig,
                 .body = queue_setstate},
    .slots = {.basicsize = sizeof(Self),
              .dealloc = tp_dealloc,
              .traverse = Fields::traverse,
              .new_ = class_new_blank<def>,
              .init = class_init<def>,
              .doc = kDoc},
};

}  // namespace

}  // namespace vestrel::corvane::queue

namespace vestrel::corvane {

ClassDef &async_queue_class() {
  return queue::def;
}

Method &unpickle_function() {
  return queue::unpickle[0];
}

}  // namespace vestrel::corvane
