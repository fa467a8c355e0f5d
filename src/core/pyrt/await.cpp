/*
 * Suspends a native coroutine body at an Await, carries a Python error across an await, and makes
 * the calls of an async with. await_suspend turns the awaitable into an iterator and sends None
 * once. A returned value or an error finishes at once without suspending. Otherwise the iterator,
 * the yielded value and the handle are parked on the owning Coroutine, whose driver later calls
 * finish or fail and resumes.
 */
#include "await.hpp"

#include "coroutine.hpp"
#include "coroutine_object.hpp"
#include "delegate.hpp"

namespace vestrel::pyrt {

namespace {
// thread_local, so a body comparing suspensions() before and after an await counts only its own
// thread's suspensions.
thread_local std::uint64_t suspended_count = 0;
}  // namespace

std::uint64_t suspensions() noexcept {
  return suspended_count;
}

bool Await::await_suspend(std::coroutine_handle<CoPromise> h) noexcept {
  Ref iter = awaitable_iterator(awaitable_.get());
  // The delegate keeps what it needs; a reference held here while suspended
  // would be invisible to the collector and keep cycles alive.
  awaitable_.reset();
  // Returning false resumes the body at once; await_resume then throws or hands over value_.
  if (!iter) {
    failed_ = true;
    return false;
  }
  Ref out;
  const SendResult r = delegate_send(iter.get(), Py_None, out);
  if (r == SendResult::ret) {
    value_ = std::move(out);
    return false;
  }
  if (r == SendResult::error) {
    failed_ = true;
    return false;
  }
  Coroutine *co = as_co(h.promise().owner);
  // The Coroutine takes over the iterator's reference and the yielded value; current is the handle
  // its driver resumes.
  co->delegate = iter.release();
  co->waiting = this;
  co->current = h;
  co->yielded = out.release();
  ++suspended_count;
  return true;
}

PendingError PendingError::current() noexcept {
  set_error_from_current_exception();
  PendingError e;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // Normalizing makes v an exception instance, so the traceback can be attached to it and
  // __aexit__ receives a real triple.
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  e.type_ = Ref::steal(t);
  e.value_ = Ref::steal(v);
  e.tb_ = Ref::steal(tb);
  return e;
}

void PendingError::rethrow() noexcept(false) {
  // PyErr_Restore steals the three references, which leaves this object empty, so rethrow works
  // once only.
  PyErr_Restore(type_.release(), value_.release(), tb_.release());
  throw_set();
}

AsyncWith::AsyncWith(PyObject *manager) : manager_(Ref::borrow(manager)) {
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(manager));
  aexit_ = check(PyObject_GetAttrString(type, "__aexit__"));
  aenter_ = check(PyObject_GetAttrString(type, "__aenter__"));
}

Await AsyncWith::enter() {
  return Await(call(aenter_.get(), {manager_.get()}));
}

Await AsyncWith::exit(const PendingError *e) {
  if (!e) return Await(call(aexit_.get(), {manager_.get(), Py_None, Py_None, Py_None}));
  return Await(call(aexit_.get(), {manager_.get(), e->type(), e->value(), e->traceback()}));
}

}  // namespace vestrel::pyrt
