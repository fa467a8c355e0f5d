// ThreadedDispatcher: its entries, its native reader threads, its type and
// its method table.
//
// The road of one message, from push to callback:
//
//  1. A native producer calls the table's `push` (or `push_var`, or
//     `_push_fn`): put_releasing_gil puts the message on the ring, whose
//     result it gets back. No datagram: the ring wakes its own sleeping
//     consumer.
//  2. The reader, a native thread that setup started and detached
//     (start_reader, thread_body), runs the `reader` entry: reader_loop.
//     Blocked in the ring's take without the GIL, it wakes with the message
//     still in the ring.
//  3. It takes the GIL with enter (its own thread state, kept for life);
//     deliver copies the message into bytes (delivery_after_wait, through
//     next_delivery and, for a batch, take_one) and calls
//     call_callback(callback, msg); leave gives the GIL back, and only then
//     is the slot released; then it takes again.
//
// The reader owns what it uses (the reader threads below): the dispatcher
// may be destroyed while it waits, and then it stops delivering. close stops
// the ring: the reader delivers what the ring still holds and ends.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "dispatcher_core.hpp"
#include "module.hpp"
#include "platform/native_thread.hpp"
#include "pyrt/call.hpp"
#include "pyrt/error.hpp"
#include "pyrt/exit_unwind.hpp"
#include "pyrt/gil.hpp"
#include "pyrt/ref.hpp"
#include "pyrt/traceback.hpp"
#include "vestrel/corvane.h"
#include "vestrel/spsc_queue.h"

namespace vestrel::corvane::threaded {

namespace {

using pyrt::ArgKind;
using pyrt::BoundArgs;
using pyrt::Ref;
using Self = VestrelThreadedDispatcher;

static_assert(sizeof(VestrelNativeThread) == 16);
static_assert(offsetof(Self, vtab) == sizeof(PyObject));
static_assert(offsetof(Self, _q) == sizeof(PyObject) + 8);
static_assert(offsetof(Self, _thread) == offsetof(Self, _q) + 8);
static_assert(offsetof(Self, _callback) == offsetof(Self, _thread) + 16);
static_assert(offsetof(Self, _variable_size) == offsetof(Self, _callback) + 8);
static_assert(offsetof(Self, _push_fn) == offsetof(Self, _variable_size) + 8);
static_assert(sizeof(void *) != 8 || sizeof(Self) == 72);  // the described size

PyObject *as_obj(Self *self) {
  return reinterpret_cast<PyObject *>(self);
}

Self *as_self(PyObject *o) {
  return reinterpret_cast<Self *>(o);
}

// ------------------------------------------------------------ reader threads
//
// A reader is detached and holds no reference on its dispatcher (so that
// dropping the dispatcher closes it), yet it blocks inside the ring and may
// be delivering when the dispatcher is destroyed. So each reader owns a
// record that outlives the dispatcher: a reference to the queue object (the
// ring memory stays valid until the reader is done) and a link to the
// dispatcher, read and cleared only under the GIL, through which the reader
// finds the current callback while the dispatcher lives. Dropping is
// closing: when the dispatcher goes, its close has stopped the ring, and it
// hands its last callback to the reader, which delivers what the ring holds
// with it, as after close(), then ends.
//
// A native thread that takes the GIL once the interpreter finalizes is ended
// by it. The exit hooks (module.hpp) therefore stop every reader's ring,
// forbid readers to enter Python again and wait, for a bounded time, until
// none is inside; one still inside a callback after that is parked when it
// takes the GIL back.

struct ReaderThread {
  PyObject *queue;         // owned; dropped by the reader's last GIL section
  VestrelSPSCQueue *ring;  // the same object; null (mutex) once it is dropped
  Self *owner;             // null once the dispatcher is gone (GIL + mutex to write)
  // Owned: the gone dispatcher's last callback, for what its ring still
  // holds (GIL + mutex to write); dropped by the reader's last GIL section.
  PyObject *callback = nullptr;
  Self *entry_arg;  // what the entry receives; never dereferenced here
  VestrelThreadedDispatcher_ReaderFn entry;
  PyInterpreterState *interp;          // where the reader makes its thread state
  PyThreadState *tstate = nullptr;     // the reader's one thread state, kept for life
  std::atomic<bool> in_python{false};  // see enter
};

// Live readers. The list's mutex also guards `owner`; its condition tells
// the exit hook that a reader left Python, and join() that a reader stopped
// naming its dispatcher.
at_exit::ReaderList<ReaderThread> readers;
std::atomic<bool> &exiting = at_exit::exiting;

// The record of the reader running on this thread; null on any other.
thread_local ReaderThread *current = nullptr;

// Held while a reader makes its thread state, and by a fork through Python
// from before it until after it. CPython 3.9 to 3.11 take the interpreter's
// list lock in the child before they reinitialize it, so a fork while a
// thread links its new state in (without the GIL, as PyGILState_Ensure does)
// leaves the child waiting for good. Python's own fork hooks run with the
// GIL and before any interpreter lock, and making a state needs no GIL, so
// neither side can wait for the other.
std::mutex making_tstate;

// Under the mutex.
bool has_reader(Self *self) noexcept {
  return std::any_of(readers.items.begin(), readers.items.end(),
                     [&](ReaderThread *r) { return r->owner == self; });
}

// Wakes the exit hook if it waits for this reader.
void clear_in_python(ReaderThread &r) noexcept {
  r.in_python.store(false, std::memory_order_seq_cst);
  if (exiting.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(readers.mutex);
    readers.changed.notify_all();
  }
}

// Takes the GIL for the reader, unless the interpreter is about to finalize.
// No lock per message: `in_python` and the gate (`exiting` for a delivery,
// `finalizing` for the reader's last section, which exit waits for) form a
// Dekker pair with the exit hook (all seq_cst), so either the hook sees the
// reader inside and waits for it, or the reader sees the hook and stays out.
bool enter(ReaderThread &r, const std::atomic<bool> &gate = exiting) noexcept {
  r.in_python.store(true, std::memory_order_seq_cst);
  if (gate.load(std::memory_order_seq_cst)) {
    clear_in_python(r);
    return false;
  }
  if (r.tstate) {
    pyrt::restore_thread(r.tstate);
  } else {
    // Makes the thread state once; later messages only swap it in.
    PyThreadState *made;
    {
      std::lock_guard lock(making_tstate);
      made = PyThreadState_New(r.interp);
    }
    if (!made) {  // out of memory: the reader ends without Python
      clear_in_python(r);
      return false;
    }
    pyrt::restore_thread(made);
    r.tstate = made;
  }
  return true;
}

// Gives the GIL back after a message.
void leave(ReaderThread &r) noexcept {
  PyEval_SaveThread();
  clear_in_python(r);
}

// The last GIL section: unlink, drop the queue and the thread state. Exit
// waits for it (a subinterpreter cannot end while the thread state exists);
// once the interpreter finalizes it is skipped.
void finish(ReaderThread *r) noexcept {
  if (enter(*r, at_exit::finalizing)) {
    {
      // The exit hook stops rings through the list: this entry stops
      // naming one before it may be freed.
      std::lock_guard lock(readers.mutex);
      r->owner = nullptr;
      r->ring = nullptr;
    }
    readers.changed.notify_all();
    Ref::steal(std::exchange(r->callback, nullptr)).reset();
    Ref::steal(r->queue).reset();
    PyThreadState_Clear(r->tstate);
    PyThreadState_DeleteCurrent();  // and releases the GIL
    clear_in_python(*r);
  }
  // When finalizing, the queue reference and the thread state are left to
  // the end of the process: touching them now could race with finalization.
  readers.remove(r);
  delete r;
}

void thread_body(void *arg) noexcept {
  ReaderThread *r = static_cast<ReaderThread *>(arg);
  // The ring's one consumer, from this thread (a fork child tells its
  // readers from the parent's by it). setup checked that none runs.
  Private *p = private_of(r->queue);
  const auto token = reinterpret_cast<std::uintptr_t>(r);
  if (try_claim_reader(p, token) == Claim::taken) {
    current = r;
    r->entry(r->entry_arg);
    current = nullptr;
    release_reader(p, token);
  }
  finish(r);
}

// Starts a detached reader for `self` that runs `entry` (GIL held). Throws
// pyrt::PyErrSet with RuntimeError when a reader of `self` still runs, when
// the interpreter is shutting down or when no thread can be started.
void start_reader(Self *self, VestrelThreadedDispatcher_ReaderFn entry) {
  if (self->_q == Py_None) pyrt::raise(PyExc_RuntimeError, "ThreadedDispatcher has no queue");
  Private *p = private_of(self->_q);
  // Its ring refuses every push: a reader would deliver nothing.
  if (p && p->closed)
    pyrt::raise(PyExc_RuntimeError, "ThreadedDispatcher.setup: this dispatcher is closed");
  refuse_coroutine_callback(self->_callback, "ThreadedDispatcher.setup");
  auto r = std::make_unique<ReaderThread>();
  r->ring = ring_of(self->_q);
  r->owner = self;
  r->entry_arg = self;
  r->entry = entry;
  r->interp = PyInterpreterState_Get();
  refuse_if_inherited(private_of(self->_q), "ThreadedDispatcher.setup");
  {
    std::lock_guard lock(readers.mutex);
    if (exiting.load())
      pyrt::raise(PyExc_RuntimeError, "ThreadedDispatcher.setup: the interpreter is exiting");
    // One consumer per ring: a second reader would race the first.
    for (ReaderThread *o : readers.items)
      if (o->owner == self)
        pyrt::raise(PyExc_RuntimeError,
                    "ThreadedDispatcher.setup: a reader is already running; close() and let it end "
                    "first");
    readers.items.push_back(r.get());
  }
  r->queue = Ref::borrow(self->_q).release();
  refuse_waits(p, false);  // a reader is coming: producers may wait for room
  platform::NativeThread thread;
  if (platform::start_thread(thread_body, r.get(), thread) != 0) {
    refuse_waits(p, true);
    Ref::steal(r->queue).reset();
    readers.remove(r.get());
    pyrt::raise(PyExc_RuntimeError, "can't start new thread");
  }
  r.release();                                 // the thread owns it now
  self->_thread = {thread.handle, thread.id};  // held only until detached
  platform::detach_thread(thread);
  self->_thread = {0, 0};
}

void stop_all_for_exit() noexcept {
  std::lock_guard lock(readers.mutex);
  for (ReaderThread *r : readers.items)
    if (r->ring) r->ring->vtab->stop(r->ring);
}

// Without the GIL: until every reader has ended (its thread state deleted),
// or `deadline`.
void wait_all_for_exit(std::chrono::steady_clock::time_point deadline) noexcept {
  std::unique_lock lock(readers.mutex);
  readers.changed.wait_until(lock, deadline, [] { return readers.items.empty(); });
}

// join(): waits, without the GIL, until no reader of `self` delivers any
// more, for at most `timeout` seconds (negative: no limit); true when none
// does. Wakes every 50 ms to let a signal handler run (Ctrl-C). GIL held
// on entry and return; throws pyrt::PyErrSet with the handler's exception,
// or RuntimeError when called from `self`'s own reader.
bool join_readers(Self *self, double timeout) {
  using Clock = std::chrono::steady_clock;
  if (current && current->owner == self)
    pyrt::raise(PyExc_RuntimeError, "ThreadedDispatcher.join: called from its own reader");
  const Clock::time_point deadline =
      timeout < 0
          ? Clock::time_point::max()
          : Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  for (;;) {
    bool running;
    PyThreadState *ts = PyEval_SaveThread();
    {
      std::unique_lock lock(readers.mutex);
      const Clock::time_point slice =
          std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
      readers.changed.wait_until(lock, slice, [&] { return !has_reader(self); });
      running = has_reader(self);
    }
    pyrt::restore_thread(ts);
    if (!running) return true;
    if (Clock::now() >= deadline) return false;
    if (PyErr_CheckSignals() < 0) pyrt::throw_set();
  }
}

// The dispatcher is going away (GIL held): its readers deliver what its
// ring still holds with its last callback.
void forget_dispatcher(Self *self) noexcept {
  std::lock_guard lock(readers.mutex);
  for (ReaderThread *r : readers.items) {
    if (r->owner != self) continue;
    if (self->_callback != Py_None && !r->callback)
      r->callback = Ref::borrow(self->_callback).release();
    r->owner = nullptr;
  }
}

// ------------------------------------------------------------ the reader

// Hands the callback's error to the unraisable hook (GIL held, error set),
// whose default prints it once, with its traceback; a hook of the program's
// own decides for itself.
void report(const char *context, int line) noexcept {
  pyrt::add_traceback(context, source_path(__FILE__), line);
  pyrt::write_unraisable(context);
}

// What the callback gets for the message taken (GIL held): its bytes, or
// with batches a list of them and of what more the ring holds now, up to
// the batch (next_delivery). Each take of the ring frees the message the
// one before took: every slot stays held until the next take.
Ref delivery_after_wait(Private *p, VestrelSPSCQueue *q, bool variable, const char *data,
                        std::size_t length) {
  bool taken = true;  // the message the reader's wait took
  return next_delivery(p, [&]() -> PyObject * {
    if (!std::exchange(taken, false)) return take_one(q, variable, Slot::keep_held);
    return PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(length));
  });
}

// The message taken, to the current callback (GIL held). False ends the
// reader.
bool deliver(ReaderThread &r, bool variable, const char *data, std::size_t length,
             const char *context) noexcept {
  if (!r.owner && !r.callback) return false;  // gone without a callback: nobody to deliver to
  int line = __LINE__;
  try {
    PyObject *queue = r.queue;
    Ref next = delivery_after_wait(private_of(queue), ring_of(queue), variable, data, length);
    line = __LINE__;
    // The dispatcher's current callback, or once it is gone its last one;
    // read after the copy, which may run a collection that drops it.
    PyObject *callback = r.owner ? r.owner->_callback : r.callback;
    if (!callback) return false;
    call_callback(callback, next.get());
    return true;
  } catch (...) {
    pyrt::set_error_from_current_exception();
  }
  report(context, line);
  return false;
}

// The reader loop. The take waits in the ring; the message is copied with
// the GIL held, however long taking it lasted, and its slot released after.
void reader_loop(bool variable, const char *context) noexcept {
  // Null on any other thread: a reader entry called from elsewhere has
  // nothing to read.
  ReaderThread *r = current;
  if (!r) return;
  VestrelSPSCQueue *q = ring_of(r->queue);
  const char *data = nullptr;
  std::size_t length = 0;
  for (;;) {
    const int rc =
        variable ? q->vtab->take_var(q, &data, &length) : q->vtab->take(q, &data, &length);
    if (rc != VESTREL_RING_TAKEN) return;
    if (!enter(*r)) return;
    const bool go_on = deliver(*r, variable, data, length, context);
    leave(*r);
    // A failed message stays held: it was not delivered.
    if (!go_on) return;
    if (!variable) q->vtab->release(q);
  }
}

// ------------------------------------------------------------ entries

// `push`/`push_var`: put/put_var, which with block_on_full wait for room on
// a full ring, until the reader makes some or the ring refuses waits (the
// reader has ended: VESTREL_RING_FULL) or is stopped (close:
// VESTREL_RING_STOPPED). Only the reader makes room: from its own thread (the
// callback) a full ring answers VESTREL_RING_FULL at once. The reader needs
// the GIL for each message, so a producer that holds the GIL gives it up
// while it waits. One count per call, waits included. A cleared dispatcher
// (no queue) refuses as a stopped ring would.
template <RingPut Put, bool Variable>
int put_maybe_waiting(Self *self, const char *data, std::size_t length) noexcept {
  VestrelSPSCQueue *q = ring_of(self->_q);
  if (!q) return VESTREL_RING_STOPPED;
  Private *p = private_of(self->_q);
  if (!p || !p->ring_blocks) return (q->vtab->*Put)(q, data, length);
  const bool holds_gil = pyrt::this_thread_holds_gil();
  if (!holds_gil && !on_reader_thread(p)) return (q->vtab->*Put)(q, data, length);
  const int r = ring_table().try_put_uncounted(q, data, length, Variable);
  if (r == VESTREL_RING_FULL && !on_reader_thread(p)) {
    PyThreadState *ts = PyEval_SaveThread();
    const int waited = (q->vtab->*Put)(q, data, length);  // counts itself
    pyrt::restore_thread(ts);  // parks the thread if the interpreter finalizes meanwhile
    return waited;
  }
  if (r != VESTREL_RING_STORED) ring_table().count_refusal(q, r);
  return r;
}

int push(Self *self, const char *data, std::size_t length) noexcept {
  return put_maybe_waiting<&VestrelSPSCQueue_VTable::put, false>(self, data, length);
}

int push_var(Self *self, const char *data, std::size_t length) noexcept {
  return put_maybe_waiting<&VestrelSPSCQueue_VTable::put_var, true>(self, data, length);
}

int try_push(Self *self, const char *data, std::size_t length) noexcept {
  VestrelSPSCQueue *q = ring_of(self->_q);
  return q ? q->vtab->try_put(q, data, length) : VESTREL_RING_STOPPED;
}

int try_push_var(Self *self, const char *data, std::size_t length) noexcept {
  VestrelSPSCQueue *q = ring_of(self->_q);
  return q ? q->vtab->try_put_var(q, data, length) : VESTREL_RING_STOPPED;
}

void reader(Self *) noexcept {
  reader_loop(false, "vestrel.utils.corvane.corvane.ThreadedDispatcher._reader");
}

void reader_var(Self *) noexcept {
  reader_loop(true, "vestrel.utils.corvane.corvane.ThreadedDispatcher._reader_var");
}

void setup(Self *self, int override_flag) noexcept {
  run_entry(threaded_dispatcher_class(), as_obj(self), override_flag, "setup", {}, [&] {
    // Through the table, so that a native subclass's reader is honoured.
    start_reader(self, self->_variable_size ? self->vtab->_reader_var : self->vtab->_reader);
  });
}

// Stops the ring: later pushes are refused and the reader drains what it
// holds and ends on its own. No wait for the reader: close may run on the
// reader thread itself, inside the callback.
void close_body(Self *self) noexcept {
  if (Private *p = private_of(self->_q)) p->closed = true;
  if (VestrelSPSCQueue *q = ring_of(self->_q)) q->vtab->stop(q);
}

void close(Self *self, int override_flag) noexcept {
  run_entry(threaded_dispatcher_class(), as_obj(self), override_flag, "close", {},
            [&] { close_body(self); });
}

// ------------------------------------------------------------ the type

VestrelThreadedDispatcher_VTable vtable = {
    .push = push,
    .push_var = push_var,
    ._reader = reader,
    ._reader_var = reader_var,
    .setup = setup,
    .close = close,
    .try_push = try_push,
    .try_push_var = try_push_var,
};

PyTypeObject type{};

using Fields = ObjectFields<Self, &Self::_q, &Self::_callback>;

// ------------------------------------------------------------ construction

constexpr pyrt::Param kCinitParams[] = {
    {"callback"},
    {"capacity", ArgKind::size, 16384},
    {"slot_size", ArgKind::size, 2048},
    {"zerocopy", ArgKind::flag},
    {"block_on_full", ArgKind::flag},
    {"overwrite", ArgKind::flag},
    {"variable_size", ArgKind::flag},
    // Keyword-only: the opt-in (dispatcher_core.hpp).
    {"batch", ArgKind::size},
};
constexpr pyrt::Signature kCinit{
    .name = "__cinit__", .params = kCinitParams, .nparams = 7, .nrequired = 1, .nkwonly = 1};

// A constructor argument's position, by name (checked while compiling).
using Cinit = pyrt::ParamNames<kCinitParams, kCinit>;

const int kCinitLine = __LINE__ + 1;
void construct(PyObject *o, BoundArgs &a) {
  Self *self = as_self(o);
  construct_dispatcher<Cinit>(self, a);
  self->_variable_size = a[Cinit::at("variable_size")].flag;
  self->_push_fn = self->_variable_size ? vtable.push_var : vtable.push;
}

// ------------------------------------------------------------ type slots

// Destruction runs close first. It runs as the finalizer, so that an object
// that close (or whoever receives its error report) keeps a reference to is
// resurrected by the interpreter rather than freed while still referenced.
void tp_finalize(PyObject *o) noexcept {
  pyrt::SavedError saved;
  close_in_finalizer(as_self(o), "vestrel.utils.corvane.corvane.ThreadedDispatcher.__dealloc__");
}

void tp_dealloc(PyObject *o) noexcept {
  if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // resurrected
  PyObject_GC_UnTrack(o);
  Self *self = as_self(o);
  // Dropping is closing, whatever a subclass's close did. setup detaches its
  // reader at once: _thread is empty here. A reader that still runs keeps
  // the queue alive itself and delivers what it holds.
  close_body(self);
  threaded::forget_dispatcher(self);
  Fields::release(self);
  Py_TYPE(o)->tp_free(o);
}

int tp_clear(PyObject *o) noexcept {
  close_body(as_self(o));
  threaded::forget_dispatcher(as_self(o));
  return Fields::clear(o);
}

// ------------------------------------------------------------ Python methods

using VTable = VestrelThreadedDispatcher_VTable;

Ref py_join(PyObject *o, BoundArgs &a) {
  return Ref::borrow(threaded::join_readers(as_self(o), timeout_seconds(a[0])) ? Py_True
                                                                               : Py_False);
}

Method methods[] = {
    {.name = "setup",
     .line = __LINE__,
     .doc = "ThreadedDispatcher.setup(self) -> void",
     .body = entry_method<Self, &VTable::setup>},
    {.name = "close",
     .line = __LINE__,
     .doc = "ThreadedDispatcher.close(self) -> void",
     .body = entry_method<Self, &VTable::close>},
    {.name = "stats",
     .line = __LINE__,
     .doc = "ThreadedDispatcher.stats(self) -> dict",
     .body = stats_method<Self, false>},
    {.name = "join",
     .line = __LINE__,
     .doc = "ThreadedDispatcher.join(self, timeout=None) -> bool\n\nWait until the reader "
            "has ended: after close(), once it has delivered what the ring held. True when it "
            "has ended (or none runs), False when `timeout` seconds passed first.",
     .sig = {.params = kTimeoutParam, .nparams = 1},
     .body = py_join,
     .defaults = &state.none_default},
    {.name = "__enter__",
     .line = __LINE__,
     .doc = "ThreadedDispatcher.__enter__(self)\n\nsetup(), then the dispatcher.",
     .body = enter_method},
    {.name = "__exit__",
     .line = __LINE__,
     .doc = "ThreadedDispatcher.__exit__(self, *excinfo)\n\nclose(), then join(): every "
            "message the ring held has been delivered.",
     .sig = {.varargs = true},
     .body = exit_method},
};

ClassDef def = {
    .short_name = "ThreadedDispatcher",
    .file = source_path(__FILE__),
    .type = &type,
    .vtable = &vtable,
    .reset_fields = Fields::clear,
    .constructor = {.sig = &kCinit, .body = construct, .line = kCinitLine},
    .methods = methods,
    .slots = {.basicsize = sizeof(Self),
              .dealloc = tp_dealloc,
              .traverse = Fields::traverse,
              .new_ = class_new<def>,
              .clear = tp_clear,
              .finalize = tp_finalize},
};

}  // namespace

void register_exit_hooks() {
  at_exit::register_kind({.running = &readers,
                          .before_thread_joins = nullptr,
                          .stop_all = stop_all_for_exit,
                          .wait_all = wait_all_for_exit,
                          .join_all = nullptr});
}

void before_python_fork() noexcept {
  making_tstate.lock();
}

void after_python_fork() noexcept {
  making_tstate.unlock();  // parent and child alike: this thread took it
}

}  // namespace vestrel::corvane::threaded

namespace vestrel::corvane {

ClassDef &threaded_dispatcher_class() {
  return threaded::def;
}

}  // namespace vestrel::corvane
