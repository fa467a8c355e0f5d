// AsyncQueue's coroutines (push_buf, push_obj, push_str, pop, __dispatch,
// shutdown) and start_dispatcher, the entry of its method table.
//
// Everything runs on the loop's thread: the pushes are the ring's only
// producer, pop and the dispatch task its consumers. The condition is
// touched only to wake (a push that stored a message) or to wait (a consumer
// that found the ring empty), so a message moves without suspending anyone.
// With block_on_full, a push that finds no room waits for a future of its
// own, woken by the consumer that makes room (async_queue_block.hpp).
#include "async_queue_coroutines.hpp"

#include <cstddef>
#include <optional>

#include "async_queue.hpp"
#include "async_queue_block.hpp"
#include "pyrt/call.hpp"
#include "pyrt/coroutine.hpp"
#include "pyrt/traceback.hpp"
#include "reader_steps.hpp"
#include "vestrel/spsc_queue.h"

namespace vestrel::corvane::queue {

namespace {

using pyrt::AsyncWith;
using pyrt::Await;
using pyrt::check;
using pyrt::Co;
using pyrt::CoArgs;
using pyrt::PendingError;
using pyrt::Ref;
using Self = VestrelAsyncQueue;

Self *as_self(PyObject *o) {
  return reinterpret_cast<Self *>(o);
}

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
    try {
      co_await Await(std::move(fut));
    } catch (...) {
      error.emplace(PendingError::current());
    }
    if (error) break;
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

}  // namespace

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

}  // namespace vestrel::corvane::queue
