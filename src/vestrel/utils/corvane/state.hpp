// Process-global state of vestrel.utils.corvane.corvane, written only by the
// module's exec step and read-only afterwards (native producers read the
// table and converter pointers without a lock).
#pragma once

#include <Python.h>

#include <cstddef>

#include "pyrt/class_runtime.hpp"
#include "pyrt/ref.hpp"
#include "vestrel/spsc_queue.h"

namespace vestrel::corvane {

inline constexpr char kModuleName[] = "vestrel.utils.corvane.corvane";

using ObjToCbuf = int (*)(PyObject *, PyObject **, const char **, std::size_t *);
using BufToCbuf = int (*)(PyObject *, Py_buffer *, const char **, std::size_t *);
using StrToCbuf = int (*)(PyObject *, const char **, std::size_t *);

// Owned references live until the process ends: nothing here is released at
// interpreter shutdown, when there is no safe point to do so.
struct ModuleState {
  // The module as its classes know it: its name, and the namespace
  // (borrowed from the module) and name object the exec step sets.
  pyrt::ClassModule module;
  PyObject *builtins = nullptr;        // borrowed from the module guard
  PyObject *host_defaults = nullptr;   // ("127.0.0.1",), shared by both setup(host)
  PyObject *none_default = nullptr;    // (None,): join(timeout=None)
  PyObject *condition_type = nullptr;  // asyncio.Condition
  PyObject *lock_type = nullptr;       // asyncio.Lock
  PyObject *spsc_type = nullptr;       // vestrel.spsc_queue.spsc_queue.SPSCQueue
  VestrelSPSCQueue_VTable *spsc_vtable = nullptr;
  ObjToCbuf obj_to_cbuf = nullptr;
  BufToCbuf buf_to_cbuf = nullptr;
  StrToCbuf str_to_cbuf = nullptr;
};

extern ModuleState state;

// A module global looked up at call time (module namespace, then builtins),
// as Python code of the module would: NameError when it is in neither.
pyrt::Ref module_global(const char *name);

}  // namespace vestrel::corvane
