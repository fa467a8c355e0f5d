/*
 * Implements the helpers the four classes share: a context manager that calls setup() on entry and
 * close() then join() on exit, by name; join's timeout in seconds; building the ring from
 * keywords; and Python ints and bools.
 */
#include "class_support.hpp"

#include "pyrt/call.hpp"

namespace vestrel::corvane {

using pyrt::check;
using pyrt::Ref;
using pyrt::throw_set;

Ref enter_method(PyObject *self, pyrt::BoundArgs &) {
  pyrt::call_method(self, "setup");
  return Ref::borrow(self);
}

Ref exit_method(PyObject *self, pyrt::BoundArgs &) {
  pyrt::call_method(self, "close");
  pyrt::call_method(self, "join");
  return Ref::borrow(Py_None);
}

const pyrt::Param kTimeoutParam[] = {{"timeout"}};

// None or no argument gives -1, meaning no limit; a negative number is clamped, so -2.5 gives 0.
double timeout_seconds(const pyrt::Arg &timeout) {
  if (!timeout.given() || timeout.obj == Py_None) return -1;
  const double t = PyFloat_AsDouble(timeout.obj);
  if (t == -1 && PyErr_Occurred()) throw_set();
  return t < 0 ? 0 : t;
}

// The keywords go into a dict that is passed with an empty positional tuple, so a repeated name
// keeps its last value.
Ref make_queue(std::initializer_list<QueueArg> kwargs) {
  Ref dict = check(PyDict_New());
  for (const QueueArg &a : kwargs) check(PyDict_SetItemString(dict.get(), a.name, a.value.get()));
  Ref args = check(PyTuple_New(0));
  return check(PyObject_Call(state.spsc_type, args.get(), dict.get()));
}

Ref size_obj(std::size_t v) {
  return check(PyLong_FromSize_t(v));
}

Ref bool_obj(bool v) {
  return Ref::borrow(v ? Py_True : Py_False);
}

}  // namespace vestrel::corvane
