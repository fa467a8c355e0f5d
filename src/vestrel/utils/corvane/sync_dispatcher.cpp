// SyncDispatcher: its entries, its reader thread, its type and its method
// table.
//
// The road of one message, from push to callback:
//
//  1. A native producer calls the table's `push` (or `push_var`, or
//     `_push_fn`): push_and_wake (dispatcher_core.hpp) puts the message in
//     the ring with try_put and, when it stored it, sends one wake datagram
//     from the dispatcher's socket to itself (send_wake_to).
//  2. The reader, a threading.Thread whose target is the instance's
//     `_try_pop` (so a subclass's reader runs), is the `reader` entry below:
//     run_reader, then reader_loop. Waiting in wait_for_wake (recvfrom with
//     the GIL released) because its last take found the ring empty, it wakes
//     and takes the GIL back.
//  3. It takes the next delivery (next_delivery_or_announce) through the
//     table's `__try_pop` (take_one_slot, then take_one: try_take and a bytes
//     copy), calls call_callback(callback, msg), and takes again; it waits
//     for the next datagram only when a take finds the ring empty.
//
// Ending the reader. close is a cutoff: it stops the ring first, so every
// later push is refused (VESTREL_RING_STOPPED, counted) and, once stop has
// returned, the ring holds every message it will ever hold. Then it sets
// `_fd` to kNoSocket and sends the wake datagram through the handle it
// held. The public layout has no room for a stop flag, and it needs none:
// the reader reads `_fd` afresh before every wait; kNoSocket on a dispatcher
// that has a socket (`_sock` is set by setup and kept until deallocation)
// means closed, and the reader drains the ring once more and returns. So it
// ends after delivering what was stored before the close, whatever
// producers do meanwhile. kNoSocket without a socket means there was never
// anything to wait on: that is an error, not a loop that never blocks. close
// leaves the socket open: a reader may be about to enter recvfrom on it, and
// a closed handle could be reused for someone else's socket.
#include <Python.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "dispatcher_core.hpp"
#include "module.hpp"
#include "platform/wake.hpp"
#include "pyrt/call.hpp"
#include "pyrt/error.hpp"
#include "pyrt/exit_unwind.hpp"
#include "pyrt/ref.hpp"
#include "pyrt/traceback.hpp"
#include "vestrel/corvane.h"

namespace vestrel::corvane::sync {

namespace {

using pyrt::ArgKind;
using pyrt::attr;
using pyrt::BoundArgs;
using pyrt::call_method;
using pyrt::check;
using pyrt::Ref;
using Self = VestrelSyncDispatcher;

static_assert(offsetof(Self, vtab) == sizeof(PyObject));
static_assert(offsetof(Self, _q) == sizeof(PyObject) + 8);
static_assert(offsetof(Self, _fd) == offsetof(Self, _q) + 8);
static_assert(offsetof(Self, _addr) == offsetof(Self, _fd) + 8);
static_assert(offsetof(Self, _daemon) == offsetof(Self, _addr) + 16);
static_assert(offsetof(Self, _variable_size) == offsetof(Self, _daemon) + 4);
static_assert(offsetof(Self, _push_fn) == offsetof(Self, _variable_size) + 4);
static_assert(offsetof(Self, _callback) == offsetof(Self, _push_fn) + 8);
static_assert(offsetof(Self, _sock) == offsetof(Self, _callback) + 8);
static_assert(sizeof(void *) != 8 || sizeof(Self) == 88);  // the described size
// Producers read both dispatchers' wake targets the same way.
static_assert(offsetof(Self, _fd) == offsetof(VestrelAsyncDispatcher, _fd) &&
              offsetof(Self, _addr) == offsetof(VestrelAsyncDispatcher, _addr));

PyObject *as_obj(Self *self) {
  return reinterpret_cast<PyObject *>(self);
}

Self *as_self(PyObject *o) {
  return reinterpret_cast<Self *>(o);
}

// close's own body: the cutoff (the ring refuses pushes from now on), then
// the wake target retracted and the reader woken; it delivers what the ring
// holds and ends.
void stop_reader(Self *self) noexcept {
  if (Private *p = private_of(self->_q)) p->closed = true;
  if (VestrelSPSCQueue *q = ring_of(self->_q)) q->vtab->stop(q);
  // The datagram wakes a waiting reader, which then finds the stop request.
  send_wake_to(retract_wake_target(self->_fd, self->_q), self->_addr);
}

// ------------------------------------------------------------ running readers
//
// Each from its first pass until it returns: exit closes them and waits for
// them (the exit hooks, module.hpp). Changed with the GIL held; the mutex
// lets the exit hook wait for the list to empty without the GIL.

at_exit::ReaderList<Self> running;

// False when the interpreter is already exiting: the reader must return at
// once.
bool reader_started(Self *self) {
  if (at_exit::exiting.load(std::memory_order_relaxed)) return false;
  running.add(self);
  return true;
}

// The threads of the readers that exit stopped, for join_all_readers.
std::vector<PyObject *> stopped_threads;  // owned, GIL

void close_all_readers() noexcept {
  std::vector<Self *> now;
  {
    std::lock_guard lock(running.mutex);
    now = running.items;
  }
  // A running reader keeps its dispatcher alive, so each pointer is valid
  // here (GIL held). Our own close, whatever a subclass made of close().
  for (Self *d : now) stop_reader(d);
}

void stop_all_readers() noexcept {
  std::vector<Self *> now;
  {
    std::lock_guard lock(running.mutex);
    now = running.items;
  }
  for (Self *d : now) {
    Ref thread = reader_handle(d->_q);
    if (thread.get() != Py_None) stopped_threads.push_back(thread.release());
  }
  close_all_readers();
}

void wait_all_readers(std::chrono::steady_clock::time_point deadline) noexcept {
  std::unique_lock lock(running.mutex);
  running.changed.wait_until(lock, deadline, [] { return running.items.empty(); });
}

// Their loops have returned; a thread is gone once Thread.join() says so
// (its thread state is deleted by then).
void join_all_readers() noexcept {
  pyrt::SavedError saved;
  for (PyObject *thread : std::exchange(stopped_threads, {})) {
    Ref owned = Ref::steal(thread);
    Ref done = Ref::steal(
        pyrt::into_python([&] { return PyObject_CallMethod(owned.get(), "join", nullptr); }));
    if (!done) PyErr_Clear();
  }
}

// ------------------------------------------------------------ setup

void setup_body(Self *self, VestrelSetupOptArgs *opt) {
  // One socket and one reader per dispatcher: a second reader would be a
  // second consumer of the ring, and the first one would never be woken.
  Private *p = private_of(self->_q);
  // Its ring refuses every push: a reader would deliver nothing.
  if (p && p->closed)
    pyrt::raise(PyExc_RuntimeError, "SyncDispatcher.setup: this dispatcher is closed");
  if (self->_sock != Py_None)
    pyrt::raise(PyExc_RuntimeError, "SyncDispatcher.setup: this dispatcher is already set up");
  // Its reader would end at once: the interpreter is about to finalize.
  if (at_exit::exiting.load(std::memory_order_relaxed))
    pyrt::raise(PyExc_RuntimeError, "SyncDispatcher.setup: the interpreter is exiting");
  refuse_coroutine_callback(self->_callback, "SyncDispatcher.setup");
  Ref socket_mod = check(PyImport_ImportModule("socket"));
  Ref threading = check(PyImport_ImportModule("threading"));

  // Looked up on the instance: a subclass's reader becomes the thread body.
  const char *reader_name = self->_variable_size ? "_try_pop_var" : "_try_pop";
  Ref target = attr(as_obj(self), reader_name);
  // Only our reader announces that it is about to wait: one of a subclass
  // is woken by every push, as without idle wakes.
  if (p)
    p->idle.enabled =
        p->want_idle_wakes && !overridden(sync_dispatcher_class(), as_obj(self), reader_name);

  Ref sock = open_wake_socket(socket_mod.get(), true, setup_host(opt));
  set_field(self->_sock, Ref::borrow(sock.get()));
  publish_bound_socket(sock.get(), self->_fd, self->_addr, "SyncDispatcher.setup");

  Ref thread_type = attr(threading.get(), "Thread");
  Ref args = check(PyTuple_New(0));
  Ref kwargs = check(PyDict_New());
  check(PyDict_SetItemString(kwargs.get(), "target", target.get()));
  check(PyDict_SetItemString(kwargs.get(), "daemon", self->_daemon ? Py_True : Py_False));
  Ref thread = pyrt::call_tuple(thread_type.get(), args.get(), kwargs.get());
  refuse_waits(p, false);  // a reader is coming: producers may wait for room
  call_method(thread.get(), "start");
  set_reader_handle(self->_q, std::move(thread));  // for join()
}

// ------------------------------------------------------------ the reader

[[noreturn]] void raise_socket_error(int error) {
#ifdef _WIN32
  PyErr_SetExcFromWindowsErr(PyExc_OSError, error);
#else
  errno = error;
  PyErr_SetFromErrno(PyExc_OSError);
#endif
  pyrt::throw_set();
}

// Waits for one wake datagram with the GIL released. False when the
// dispatcher is closed.
bool wait_for_wake(Self *self, const char *name) {
  const platform::Socket fd = load_wake_fd(self->_fd);
  if (fd == platform::kNoSocket) {
    if (self->_sock != Py_None) return false;
    PyErr_Format(PyExc_RuntimeError, "%s: there is no socket to wait on; setup() starts the reader",
                 name);
    pyrt::throw_set();
  }
  PyThreadState *thread_state = PyEval_SaveThread();
  const int got = platform::receive_wake(fd);
  const int error = got < 0 ? platform::last_socket_error() : 0;
  // Parks this thread if the interpreter has begun to finalize meanwhile.
  pyrt::restore_thread(thread_state);
  // A failed wait ends the loop rather than spinning; a signal only retries.
  if (got < 0 && !platform::is_interrupted(error)) raise_socket_error(error);
  return true;
}

using TakeEntry = VestrelSyncDispatcher_PopFn VestrelSyncDispatcher_VTable::*;

void reader_loop(Self *self, TakeEntry take, const char *name) {
  // Seen closed: close stopped the ring before it retracted `_fd`, so the
  // next take that finds the ring empty finds it empty for good.
  bool closed = false;
  for (;;) {
    // At exit a reader delivers nothing more: the interpreter is about to
    // finalize under it.
    if (at_exit::exiting.load(std::memory_order_relaxed)) return;
    Ref next =
        next_delivery_or_announce(private_of(self->_q), [&] { return (self->vtab->*take)(self); });
    if (next.get() != Py_None) {
      call_callback(self->_callback, next.get());
      continue;
    }
    if (closed) return;
    closed = !wait_for_wake(self, name);
  }
}

// The loop, as the ring's one consumer, counted as a running reader for the
// exit hooks.
void run_reader(Self *self, TakeEntry take, const char *name) {
  ReaderClaim claim(self->_q, name);
  if (!reader_started(self)) return;
  try {
    reader_loop(self, take, name);
  } catch (...) {
    running.remove(self);
    throw;
  }
  running.remove(self);
}

// ------------------------------------------------------------ entries

void setup(Self *self, int override_flag, VestrelSetupOptArgs *opt) noexcept {
  run_setup_entry(sync_dispatcher_class(), as_obj(self), override_flag, opt,
                  [&] { setup_body(self, opt); });
}

void reader(Self *self, int override_flag) noexcept {
  run_entry(sync_dispatcher_class(), as_obj(self), override_flag, "_try_pop", {}, [&] {
    run_reader(self, &VestrelSyncDispatcher_VTable::private_try_pop, "SyncDispatcher._try_pop");
  });
}

void reader_var(Self *self, int override_flag) noexcept {
  run_entry(sync_dispatcher_class(), as_obj(self), override_flag, "_try_pop_var", {}, [&] {
    run_reader(self, &VestrelSyncDispatcher_VTable::private_try_pop_var,
               "SyncDispatcher._try_pop_var");
  });
}

void close(Self *self, int override_flag) noexcept {
  run_entry(sync_dispatcher_class(), as_obj(self), override_flag, "close", {},
            [&] { stop_reader(self); });
}

// ------------------------------------------------------------ the type

VestrelSyncDispatcher_VTable vtable = {
    .setup = setup,
    .push = push_and_wake<Self, &VestrelSPSCQueue_VTable::try_put>,
    .push_var = push_and_wake<Self, &VestrelSPSCQueue_VTable::try_put_var>,
    ._try_pop = reader,
    ._try_pop_var = reader_var,
    // `__try_pop` and `__try_pop_var`, the described names of the one-take slots.
    .private_try_pop = take_one_slot<Self, false>,
    .private_try_pop_var = take_one_slot<Self, true>,
    .close = close,
    .try_push = try_push_and_wake<Self, &VestrelSPSCQueue_VTable::try_put>,
    .try_push_var = try_push_and_wake<Self, &VestrelSPSCQueue_VTable::try_put_var>,
};

PyTypeObject type{};

using Fields = ObjectFields<Self, &Self::_q, &Self::_callback, &Self::_sock>;

// ------------------------------------------------------------ construction

constexpr pyrt::Param kCinitParams[] = {
    {"callback"},
    {"capacity", ArgKind::size, 16384},
    {"slot_size", ArgKind::size, 2048},
    {"zerocopy", ArgKind::flag},
    {"overwrite", ArgKind::flag},
    {"variable_size", ArgKind::flag},
    {"daemon", ArgKind::flag},
    // Keyword-only: the opt-ins (dispatcher_core.hpp).
    {"idle_wakes", ArgKind::flag},
    {"batch", ArgKind::size},
};
constexpr pyrt::Signature kCinit{
    .name = "__cinit__", .params = kCinitParams, .nparams = 7, .nrequired = 1, .nkwonly = 2};

// A constructor argument's position, by name (checked while compiling).
using Cinit = pyrt::ParamNames<kCinitParams, kCinit>;

const int kCinitLine = __LINE__ + 1;
void construct(PyObject *o, BoundArgs &a) {
  Self *self = as_self(o);
  construct_dispatcher<Cinit>(self, a);
  self->_variable_size = a[Cinit::at("variable_size")].flag;
  self->_daemon = a[Cinit::at("daemon")].flag;
  self->_fd = VESTREL_NO_SOCKET;
  self->_push_fn = self->_variable_size ? vtable.push_var : vtable.push;
}

// ------------------------------------------------------------ type slots

// Destruction runs close first. It runs as the finalizer, so that an object
// that close (or whoever receives its error report) keeps a reference to is
// resurrected by the interpreter rather than freed while still referenced.
void tp_finalize(PyObject *o) noexcept {
  pyrt::SavedError saved;
  Self *self = as_self(o);
  close_in_finalizer(self, "vestrel.utils.corvane.corvane.SyncDispatcher.__dealloc__");
  // No reader can be waiting on the socket any more (a running reader holds
  // the dispatcher), so close it here rather than leave it to the socket's
  // own finalizer, which would warn about an unclosed socket.
  if (self->_sock != Py_None) {
    retract_wake_target(self->_fd, self->_q);  // even when an override replaced close
    Ref sock = Ref::borrow(self->_sock);
    Ref done = Ref::steal(
        pyrt::into_python([&] { return PyObject_CallMethod(sock.get(), "close", nullptr); }));
    if (!done) pyrt::write_unraisable("vestrel.utils.corvane.corvane.SyncDispatcher.__dealloc__");
  }
}

void tp_dealloc(PyObject *o) noexcept {
  if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // resurrected
  PyObject_GC_UnTrack(o);
  Fields::release(as_self(o));
  Py_TYPE(o)->tp_free(o);
}

// ------------------------------------------------------------ Python methods

using VTable = VestrelSyncDispatcher_VTable;

const pyrt::Param kHost[] = {{"host", ArgKind::str_or_none}};

// The reader thread's join: True once it has ended (or none was started),
// False when the time-out came first. Interruptible, as Thread.join is.
Ref py_join(PyObject *o, BoundArgs &a) {
  Ref thread = reader_handle(as_self(o)->_q);
  if (thread.get() == Py_None) return Ref::borrow(Py_True);
  const double timeout = timeout_seconds(a[0]);
  Ref seconds = timeout < 0 ? Ref::borrow(Py_None) : pyrt::check(PyFloat_FromDouble(timeout));
  pyrt::call_method(thread.get(), "join", seconds.get());
  Ref alive = pyrt::call_method(thread.get(), "is_alive");
  return Ref::borrow(pyrt::check(PyObject_IsTrue(alive.get())) ? Py_False : Py_True);
}

Method methods[] = {
    {.name = "setup",
     .line = __LINE__,
     .doc = "SyncDispatcher.setup(self, str host='127.0.0.1') -> void",
     .sig = {.params = kHost, .nparams = 1},
     .body = setup_method<Self>,
     .defaults = &state.host_defaults},
    {.name = "_try_pop",
     .line = __LINE__,
     .doc = "SyncDispatcher._try_pop(self) -> void",
     .body = entry_method<Self, &VTable::_try_pop>},
    {.name = "_try_pop_var",
     .line = __LINE__,
     .doc = "SyncDispatcher._try_pop_var(self) -> void",
     .body = entry_method<Self, &VTable::_try_pop_var>},
    {.name = "close",
     .line = __LINE__,
     .doc = "SyncDispatcher.close(self) -> void",
     .body = entry_method<Self, &VTable::close>},
    {.name = "stats",
     .line = __LINE__,
     .doc = "SyncDispatcher.stats(self) -> dict",
     .body = stats_method<Self, true>},
    {.name = "join",
     .line = __LINE__,
     .doc = "SyncDispatcher.join(self, timeout=None) -> bool\n\nWait until the reader thread "
            "has ended: after close(), once it has delivered what the ring held. True when it "
            "has ended (or was never started), False when `timeout` seconds passed first.",
     .sig = {.params = kTimeoutParam, .nparams = 1},
     .body = py_join,
     .defaults = &state.none_default},
    {.name = "__enter__",
     .line = __LINE__,
     .doc = "SyncDispatcher.__enter__(self)\n\nsetup(), then the dispatcher.",
     .body = enter_method},
    {.name = "__exit__",
     .line = __LINE__,
     .doc = "SyncDispatcher.__exit__(self, *excinfo)\n\nclose(), then join(): every message "
            "the ring held has been delivered.",
     .sig = {.varargs = true},
     .body = exit_method},
};

ClassDef def = {
    .short_name = "SyncDispatcher",
    .file = source_path(__FILE__),
    .type = &type,
    .vtable = &vtable,
    .reset_fields = Fields::clear,
    .constructor = {.sig = &kCinit, .body = construct, .line = kCinitLine},
    .methods = methods,
    .slots = {.basicsize = sizeof(Self),
              .dealloc = tp_dealloc,
              .traverse = FieldsAndReader<Self, Fields>::traverse,
              .new_ = class_new<def>,
              .clear = FieldsAndReader<Self, Fields>::clear,
              .finalize = tp_finalize},
};

}  // namespace

void register_exit_hooks() {
  at_exit::register_kind({.running = &running,
                          .before_thread_joins = close_all_readers,
                          .stop_all = stop_all_readers,
                          .wait_all = wait_all_readers,
                          .join_all = join_all_readers});
}

}  // namespace vestrel::corvane::sync

namespace vestrel::corvane {

ClassDef &sync_dispatcher_class() {
  return sync::def;
}

}  // namespace vestrel::corvane
