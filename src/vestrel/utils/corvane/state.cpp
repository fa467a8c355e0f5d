#include "state.hpp"

#include "pyrt/error.hpp"

namespace vestrel::corvane {

using pyrt::check;
using pyrt::Ref;
using pyrt::throw_set;

// The dispatchers' pickling refusal (they need constructor arguments) names
// this file and line as where it is defined.
ModuleState state{
    .module = {.name = kModuleName, .file = pyrt::source_path(__FILE__), .line = __LINE__}};

Ref module_global(const char *name) {
  PyObject *dict = state.module.dict;
  PyObject *v = dict ? PyDict_GetItemString(dict, name) : nullptr;
  if (!v && state.builtins) {
    Ref b = Ref::steal(PyObject_GetAttrString(state.builtins, name));
    if (b) return b;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_set();
    PyErr_Clear();
  }
  if (!v) {
    Ref key = check(PyUnicode_FromString(name));
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
    throw_set();
  }
  return Ref::borrow(v);
}

}  // namespace vestrel::corvane
