// AsyncDispatcher: its entries, its reader task, its type and its method
// table.
//
// The road of one message, from push to callback:
//
//  1. A native producer calls the table's `push` (or `push_var`, or
//     `_push_fn`): push_and_wake (dispatcher_core.hpp) puts the message in
//     the ring with try_put and, when it stored it, sends one wake datagram
//     from the dispatcher's socket to itself (send_wake_to).
//  2. reader_body, the reader task, waiting in loop.sock_recv(sock, 1)
//     because its last take found the ring empty, is woken on the loop's
//     thread.
//  3. It takes the next delivery (next_delivery_or_announce) through
//     `_pop_fn`, the `_try_pop` slot (take_one_slot, then take_one: try_take
//     and a bytes copy), awaits callback_result(callback, msg), and takes
//     again; it waits for the next datagram only when a take finds the ring
//     empty, so a datagram that was dropped or arrived early never strands a
//     message.
//
// setup binds the non-blocking wake socket, publishes the wake target and
// runs `_reader` as a task of the running loop. close may run on any thread.
// It retracts the wake target first, so a late push only stores and never
// sends to a handle the system may already have given to another socket.
// Then it hands the cancellation to the loop's thread (asyncio tasks are not
// thread-safe), and the socket is closed there once the task has ended:
// closed at once, it could be pulled from under a reader that is about to
// receive on it.
#include <Python.h>

#include <cstddef>
#include <span>
#include <utility>

#include "dispatcher_core.hpp"
#include "module.hpp"
#include "platform/wake.hpp"
#include "pyrt/call.hpp"
#include "pyrt/coroutine.hpp"
#include "pyrt/error.hpp"
#include "pyrt/exit_unwind.hpp"
#include "pyrt/traceback.hpp"
#include "vestrel/corvane.h"

namespace vestrel::corvane::async {

namespace {

using pyrt::ArgKind;
using pyrt::Await;
using pyrt::BoundArgs;
using pyrt::call_method;
using pyrt::check;
using pyrt::Co;
using pyrt::CoArgs;
using pyrt::Ref;
using Self = VestrelAsyncDispatcher;

static_assert(offsetof(Self, vtab) == sizeof(PyObject));
static_assert(offsetof(Self, _q) == sizeof(PyObject) + 8);
static_assert(offsetof(Self, _fd) == offsetof(Self, _q) + 8);
static_assert(offsetof(Self, _addr) == offsetof(Self, _fd) + 8);
static_assert(offsetof(Self, _push_fn) == offsetof(Self, _addr) + 16);
static_assert(offsetof(Self, _pop_fn) == offsetof(Self, _push_fn) + 8);
static_assert(offsetof(Self, _callback) == offsetof(Self, _pop_fn) + 8);
static_assert(offsetof(Self, _sock) == offsetof(Self, _callback) + 8);
static_assert(offsetof(Self, _task) == offsetof(Self, _sock) + 8);
static_assert(sizeof(void *) != 8 || sizeof(Self) == 96);  // the described size
static_assert(sizeof(VestrelSockAddrIn) == sizeof(platform::Ipv4Address));
static_assert(VESTREL_NO_SOCKET == platform::kNoSocket);

PyObject *as_obj(Self *self) {
  return reinterpret_cast<PyObject *>(self);
}

Self *as_self(PyObject *o) {
  return reinterpret_cast<Self *>(o);
}

// ------------------------------------------------------------ close's _finalize

// `_close_socket(sock, task)`: the done callback that closes the socket once
// the task has ended (bound to the socket).
Ref close_socket_body(PyObject *, pyrt::BoundArgs &a) {
  call_method(a[0].obj, "close");
  return Ref::borrow(Py_None);
}

const pyrt::Param kCloseSocketParams[] = {{"sock"}, {"task"}};

Method close_socket_def = {
    .name = "_close_socket",
    .line = __LINE__,
    .sig = {.params = kCloseSocketParams, .nparams = 2, .nrequired = 2},
    .body = close_socket_body,
    .qualname = "close.<locals>._close_socket",
    .traceback_name = "vestrel.utils.corvane.corvane.AsyncDispatcher.close._close_socket",
};

// Made by the module's exec step, so that close does not build functions
// (not even from a finalizer). Kept for the process, as the module's other
// functions are.
PyObject *close_socket_function = nullptr;
PyObject *finalize_function = nullptr;

PyObject *made_function(Method &def, PyObject *&kept) {
  if (kept) return kept;
  // Making objects may run a collection and with it other code that gets
  // here: whatever finished first is kept.
  if (!def.code)
    prepare_methods(std::span(&def, 1), state.module, nullptr, nullptr, source_path(__FILE__));
  Ref fn = make_method_function(def);
  if (!kept) kept = fn.release();
  return kept;
}

// `_finalize(task, sock)`: on the loop's thread, cancels the task unless it
// has finished, and closes the socket (if any) once it has. close schedules
// it bound to the task.
Ref finalize_body(PyObject *, pyrt::BoundArgs &a) {
  PyObject *task = a[0].obj;
  PyObject *sock = a[1].obj;
  Ref done = call_method(task, "done");
  if (check(PyObject_IsTrue(done.get()))) {
    if (sock != Py_None) call_method(sock, "close");
    return Ref::borrow(Py_None);
  }
  call_method(task, "cancel");
  if (sock != Py_None) {
    Ref closer = check(PyMethod_New(made_function(close_socket_def, close_socket_function), sock));
    call_method(task, "add_done_callback", closer.get());
  }
  return Ref::borrow(Py_None);
}

const pyrt::Param kFinalizeParams[] = {{"task"}, {"sock"}};

Method finalize_def = {
    .name = "_finalize",
    .line = __LINE__,
    .sig = {.params = kFinalizeParams, .nparams = 2, .nrequired = 2},
    .body = finalize_body,
    .qualname = "close.<locals>._finalize",
    .traceback_name = "vestrel.utils.corvane.corvane.AsyncDispatcher.close._finalize",
};

// `_reader_done(task)`: the reader task's done callback. A reader that ended
// with an exception (not a cancellation) is reported at once through the
// loop's exception handler, as asyncio reports a failed callback; taking the
// exception also keeps asyncio from reporting it again, late, when the task
// is collected. The task keeps it for wait_closed().
Ref reader_done_body(PyObject *, pyrt::BoundArgs &a) {
  PyObject *task = a[0].obj;
  Ref cancelled = call_method(task, "cancelled");
  if (check(PyObject_IsTrue(cancelled.get()))) return Ref::borrow(Py_None);
  Ref error = call_method(task, "exception");
  if (error.get() == Py_None) return Ref::borrow(Py_None);
  Ref loop = call_method(task, "get_loop");
  Ref context = check(Py_BuildValue("{s:s,s:O,s:O}", "message",
                                    "AsyncDispatcher's reader ended with an exception; no "
                                    "further message is delivered",
                                    "exception", error.get(), "task", task));
  call_method(loop.get(), "call_exception_handler", context.get());
  return Ref::borrow(Py_None);
}

const pyrt::Param kReaderDoneParams[] = {{"task"}};

Method reader_done_def = {
    .name = "_reader_done",
    .line = __LINE__,
    .sig = {.params = kReaderDoneParams, .nparams = 1, .nrequired = 1},
    .body = reader_done_body,
    .qualname = "setup.<locals>._reader_done",
    .traceback_name = "vestrel.utils.corvane.corvane.AsyncDispatcher.setup._reader_done",
};
PyObject *reader_done_function = nullptr;

// Waits for the reader task `task` to end; its exception, or None when it
// ended otherwise (cancelled, as close ends it).
Co wait_for_reader(PyObject *task, Ref &error) {
  Ref asyncio = module_global("asyncio");
  Ref tasks = check(PySet_New(nullptr));
  check(PySet_Add(tasks.get(), task));
  co_await Await(call_method(asyncio.get(), "wait", tasks.get()));
  Ref cancelled = call_method(task, "cancelled");
  error = check(PyObject_IsTrue(cancelled.get())) ? Ref::borrow(Py_None)
                                                  : call_method(task, "exception");
  co_return Ref::borrow(Py_None);
}

// Once close has asked for the task's end, its being destroyed unfinished
// (the loop never ran again) is expected, not a fault to report.
void expect_unfinished(PyObject *task) noexcept {
  if (PyObject_SetAttrString(task, "_log_destroy_pending", Py_False) < 0) PyErr_Clear();
}

bool is_closed(PyObject *loop) {
  Ref closed = call_method(loop, "is_closed");
  return check(PyObject_IsTrue(closed.get()));
}

// ------------------------------------------------------------ setup

void setup_body(Self *self, VestrelSetupOptArgs *opt) {
  // One reader per dispatcher until close: a second task would be a second
  // consumer of the ring, and close could no longer reach the first.
  if (self->_sock != Py_None || self->_task != Py_None)
    pyrt::raise(PyExc_RuntimeError, "AsyncDispatcher.setup: this dispatcher is already set up");
  Ref socket_mod = check(PyImport_ImportModule("socket"));
  Ref asyncio = module_global("asyncio");
  Ref loop = call_method(asyncio.get(), "get_running_loop");
  // Only our reader announces that it is about to wait: one of a subclass
  // is woken by every push, as without idle wakes.
  Private *p = private_of(self->_q);
  if (p)
    p->idle.enabled =
        p->want_idle_wakes && !overridden(async_dispatcher_class(), as_obj(self), "_reader");
  // Non-blocking: a producer's sendto never waits on it.
  Ref sock = open_wake_socket(socket_mod.get(), false, setup_host(opt));
  set_field(self->_sock, Ref::borrow(sock.get()));
  publish_bound_socket(sock.get(), self->_fd, self->_addr, "AsyncDispatcher.setup");
  // Looked up on the instance: a subclass's reader runs.
  Ref reader = call_method(as_obj(self), "_reader", loop.get(), sock.get());
  Ref task = call_method(loop.get(), "create_task", reader.get());
  mark_loop_thread(p, true);  // a wait for room on this thread would block the reader
  refuse_waits(p, false);     // a reader is coming: producers may wait for room
  call_method(task.get(), "add_done_callback",
              made_function(reader_done_def, reader_done_function));
  set_reader_handle(self->_q, Ref::borrow(task.get()));  // for wait_closed()
  set_field(self->_task, std::move(task));
}

// ------------------------------------------------------------ the reader

// A reader that close has let go of ends as close means it to: cancelled.
[[noreturn]] void end_cancelled() {
  Ref asyncio = module_global("asyncio");
  Ref cancelled = check(PyObject_GetAttrString(asyncio.get(), "CancelledError"));
  PyErr_SetNone(cancelled.get());
  pyrt::throw_set();
}

Co reader_body(const CoArgs &c) {
  Self *self = as_self(c.self);
  PyObject *loop = c.arg[0];
  PyObject *sock = c.arg[1];
  // The ring's one consumer until close revokes the claim; a second reader
  // meanwhile is refused.
  ReaderClaim claim(self->_q, "AsyncDispatcher._reader");
  Ref sock_recv = check(PyUnicode_InternFromString("sock_recv"));
  Ref one = check(PyLong_FromLong(1));
  LoopShare share;
  for (;;) {
    // Closed before its cancellation ran (a callback was running, or swallowed
    // it, or the task had not started): it takes nothing more (a later
    // setup's reader may own the ring now), and it never waits on the closed
    // socket, which would end the task with that socket's error, reported as
    // never retrieved. It ends as close meant it to, cancelled.
    if (!claim.held() || self->_sock != sock) end_cancelled();
    // Both fields are read afresh on every pass.
    Ref next = next_delivery_or_announce(private_of(self->_q), [&] { return self->_pop_fn(self); });
    if (next.get() == Py_None) {
      Ref wake = check(pyrt::into_python([&] {
        return PyObject_CallMethodObjArgs(loop, sock_recv.get(), sock, one.get(), nullptr);
      }));
      co_await Await(std::move(wake));
      continue;
    }
    co_await callback_result(self->_callback, next.get());
    if (share.due()) co_await loop_turn();
  }
}

// ------------------------------------------------------------ entries

void setup(Self *self, int override_flag, VestrelSetupOptArgs *opt) noexcept {
  run_setup_entry(async_dispatcher_class(), as_obj(self), override_flag, opt,
                  [&] { setup_body(self, opt); });
}

Ref reader(PyObject *self, pyrt::BoundArgs &a) {
  return pyrt::make_coroutine(a.function, self, {a[0].obj, a[1].obj}, reader_body);
}

// The reader the last setup started, once it has ended; raises what it
// ended with, unless it was cancelled (as close ends it).
Co wait_closed_body(const CoArgs &c) {
  Ref task = reader_handle(as_self(c.self)->_q);
  if (task.get() == Py_None) co_return Ref::borrow(Py_None);
  Ref error;
  co_await wait_for_reader(task.get(), error);
  if (error.get() != Py_None) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get());
    pyrt::throw_set();
  }
  co_return Ref::borrow(Py_None);
}

Co aenter_body(const CoArgs &c) {
  call_method(c.self, "setup");
  co_return Ref::borrow(c.self);
}

// close(), then the reader's end. Its exception is raised unless the block
// itself raised (the handler has reported it already).
Co aexit_body(const CoArgs &c) {
  PyObject *excinfo = c.arg[0];
  const bool block_raised =
      PyTuple_GET_SIZE(excinfo) > 0 && PyTuple_GET_ITEM(excinfo, 0) != Py_None;
  call_method(c.self, "close");
  Ref task = reader_handle(as_self(c.self)->_q);
  if (task.get() == Py_None) co_return Ref::borrow(Py_None);
  Ref error;
  co_await wait_for_reader(task.get(), error);
  if (error.get() != Py_None && !block_raised) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get());
    pyrt::throw_set();
  }
  co_return Ref::borrow(Py_None);
}

Ref wait_closed(PyObject *self, pyrt::BoundArgs &a) {
  return pyrt::make_coroutine(a.function, self, {}, wait_closed_body);
}

Ref aenter(PyObject *self, pyrt::BoundArgs &a) {
  return pyrt::make_coroutine(a.function, self, {}, aenter_body);
}

Ref aexit(PyObject *self, pyrt::BoundArgs &a) {
  return pyrt::make_coroutine(a.function, self, {a.rest.get()}, aexit_body);
}

Ref close(PyObject *o, pyrt::BoundArgs &) {
  Self *self = as_self(o);
  // Late pushes only store from here on (a later setup delivers them), and
  // none can still be sending to the socket, which may now be closed. The
  // reader takes no more, and producers waiting for room are answered.
  retract_wake_target(self->_fd, self->_q);
  revoke_reader(private_of(self->_q));
  mark_loop_thread(private_of(self->_q), false);
  Ref sock = Ref::steal(std::exchange(self->_sock, Ref::borrow(Py_None).release()));
  if (self->_task != Py_None) {
    // Taken out first: if scheduling fails the task is out of reach, and the
    // socket stays for a later close.
    Ref task = Ref::steal(std::exchange(self->_task, Ref::borrow(Py_None).release()));
    expect_unfinished(task.get());
    try {
      Ref loop = call_method(task.get(), "get_loop");
      // A closed loop never runs the reader again: nothing to cancel there,
      // and the socket is nobody's but ours.
      if (!is_closed(loop.get())) {
        Ref finalize =
            check(PyMethod_New(made_function(finalize_def, finalize_function), task.get()));
        call_method(loop.get(), "call_soon_threadsafe", finalize.get(), sock.get());
        return Ref::borrow(Py_None);
      }
    } catch (const pyrt::PyErrSet &) {
      set_field(self->_sock, std::move(sock));
      throw;
    }
  }
  if (sock.get() != Py_None) call_method(sock.get(), "close");
  return Ref::borrow(Py_None);
}

// ------------------------------------------------------------ the type

VestrelAsyncDispatcher_VTable vtable = {
    .setup = setup,
    .push = push_and_wake<Self, &VestrelSPSCQueue_VTable::try_put>,
    .push_var = push_and_wake<Self, &VestrelSPSCQueue_VTable::try_put_var>,
    // The described names of the one-take slots.
    ._try_pop = take_one_slot<Self, false>,
    ._try_pop_var = take_one_slot<Self, true>,
    .try_push = try_push_and_wake<Self, &VestrelSPSCQueue_VTable::try_put>,
    .try_push_var = try_push_and_wake<Self, &VestrelSPSCQueue_VTable::try_put_var>,
};

PyTypeObject type{};

using Fields = ObjectFields<Self, &Self::_q, &Self::_callback, &Self::_sock, &Self::_task>;

// ------------------------------------------------------------ construction

constexpr pyrt::Param kCinitParams[] = {
    {"callback"},
    {"capacity", ArgKind::size, 16384},
    {"slot_size", ArgKind::size, 2048},
    {"overwrite", ArgKind::flag},
    {"zerocopy", ArgKind::flag},
    {"variable_size", ArgKind::flag},
    // Keyword-only: the opt-ins (dispatcher_core.hpp).
    {"idle_wakes", ArgKind::flag},
    {"batch", ArgKind::size},
};
constexpr pyrt::Signature kCinit{
    .name = "__cinit__", .params = kCinitParams, .nparams = 6, .nrequired = 1, .nkwonly = 2};

// A constructor argument's position, by name (checked while compiling).
using Cinit = pyrt::ParamNames<kCinitParams, kCinit>;

const int kCinitLine = __LINE__ + 1;
void construct(PyObject *o, BoundArgs &a) {
  Self *self = as_self(o);
  construct_dispatcher<Cinit>(self, a);
  const bool variable_size = a[Cinit::at("variable_size")].flag;
  self->_fd = VESTREL_NO_SOCKET;
  self->_push_fn = variable_size ? vtable.push_var : vtable.push;
  self->_pop_fn = variable_size ? vtable._try_pop_var : vtable._try_pop;
}

// ------------------------------------------------------------ type slots

// Destruction runs close first. It runs as the finalizer, so that an object
// that close (or whoever receives its error report) keeps a reference to is
// resurrected by the interpreter rather than freed while still referenced.
void tp_finalize(PyObject *o) noexcept {
  pyrt::SavedError saved;
  // close() is a Python method here (a subclass may override it): call it
  // by name.
  Ref r = Ref::steal(pyrt::into_python([&] { return PyObject_CallMethod(o, "close", nullptr); }));
  if (!r) pyrt::write_unraisable("vestrel.utils.corvane.corvane.AsyncDispatcher.__dealloc__");
}

void tp_dealloc(PyObject *o) noexcept {
  if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // resurrected
  PyObject_GC_UnTrack(o);
  Fields::release(as_self(o));
  Py_TYPE(o)->tp_free(o);
}

// ------------------------------------------------------------ Python methods

const pyrt::Param kHost[] = {{"host", ArgKind::str_or_none}};
const pyrt::Param kReaderParams[] = {{"loop"}, {"sock"}};

Method methods[] = {
    {.name = "setup",
     .line = __LINE__,
     .doc = "AsyncDispatcher.setup(self, str host='127.0.0.1') -> void",
     .sig = {.params = kHost, .nparams = 1},
     .body = setup_method<Self>,
     .defaults = &state.host_defaults},
    {.name = "_reader",
     .line = __LINE__,
     .doc = "AsyncDispatcher._reader(self, loop, sock)",
     .sig = {.params = kReaderParams, .nparams = 2, .nrequired = 2},
     .body = reader,
     .kind = Kind::coroutine},
    {.name = "close",
     .line = __LINE__,
     .doc = "AsyncDispatcher.close(self) -> None",
     .body = close,
     .returns_none = true},
    {.name = "stats",
     .line = __LINE__,
     .doc = "AsyncDispatcher.stats(self) -> dict",
     .body = stats_method<Self, true>},
    {.name = "wait_closed",
     .line = __LINE__,
     .doc = "AsyncDispatcher.wait_closed(self)\n\nWait until the reader task has ended "
            "(close() ends it); raises what it ended with, if it failed.",
     .body = wait_closed,
     .kind = Kind::coroutine},
    {.name = "__aenter__",
     .line = __LINE__,
     .doc = "AsyncDispatcher.__aenter__(self)\n\nsetup(), then the dispatcher.",
     .body = aenter,
     .kind = Kind::coroutine},
    {.name = "__aexit__",
     .line = __LINE__,
     .doc = "AsyncDispatcher.__aexit__(self, *excinfo)\n\nclose(), then wait_closed().",
     .sig = {.varargs = true},
     .body = aexit,
     .kind = Kind::coroutine},
};

ClassDef def = {
    .short_name = "AsyncDispatcher",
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

void make_close_functions() {
  made_function(finalize_def, finalize_function);
  made_function(close_socket_def, close_socket_function);
  made_function(reader_done_def, reader_done_function);
}

}  // namespace vestrel::corvane::async

namespace vestrel::corvane {

ClassDef &async_dispatcher_class() {
  return async::def;
}

}  // namespace vestrel::corvane
