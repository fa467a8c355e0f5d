// What the four classes share beyond the class runtime
// (pyrt/class_runtime.hpp, whose names every class file here uses): the
// Python methods bound over their table entries, `with` and join()'s
// timeout, and making their ring.
#pragma once

#include <Python.h>

#include <cstddef>
#include <initializer_list>

#include "pyrt/args.hpp"
#include "pyrt/class_runtime.hpp"
#include "pyrt/error.hpp"
#include "pyrt/ref.hpp"
#include "state.hpp"
#include "vestrel/corvane.h"

namespace vestrel::corvane {

using pyrt::call_override;
using pyrt::class_init;
using pyrt::class_new;
using pyrt::class_new_blank;
using pyrt::ClassDef;
using pyrt::Constructor;
using pyrt::Kind;
using pyrt::kReduceSig;
using pyrt::kSetstateSig;
using pyrt::make_method_function;
using pyrt::Method;
using pyrt::ObjectFields;
using pyrt::overridden;
using pyrt::prepare_methods;
using pyrt::run_entry;
using pyrt::set_field;
using pyrt::source_path;
using pyrt::spec_of;
using pyrt::TypeSlots;

// The Python methods that are thin bindings over a table entry: they run
// the entry's own body (override flag 1) and raise what it left set.
template <class Self, auto Entry>
pyrt::Ref entry_method(PyObject *o, pyrt::BoundArgs &) {
  Self *self = reinterpret_cast<Self *>(o);
  (self->vtab->*Entry)(self, 1);
  if (PyErr_Occurred()) pyrt::throw_set();
  return pyrt::Ref::borrow(Py_None);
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
// join(timeout=None)'s argument, in seconds; negative: no limit.
double timeout_seconds(const pyrt::Arg &timeout);
extern const pyrt::Param kTimeoutParam[];

// SPSCQueue(**kwargs), keywords in the given order.
struct QueueArg {
  const char *name;
  pyrt::Ref value;
};
pyrt::Ref make_queue(std::initializer_list<QueueArg> kwargs);

pyrt::Ref size_obj(std::size_t v);
pyrt::Ref bool_obj(bool v);

}  // namespace vestrel::corvane
