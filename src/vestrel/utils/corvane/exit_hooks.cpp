#include "exit_hooks.hpp"

#include <Python.h>

#include <cstddef>

#include "pyrt/call.hpp"
#include "pyrt/error.hpp"
#include "pyrt/gil.hpp"
#include "pyrt/ref.hpp"

namespace vestrel::corvane::at_exit {

std::atomic<bool> exiting{false};

namespace {

using pyrt::Ref;
using Clock = std::chrono::steady_clock;

// The registered kinds: written by exec steps, read by the hooks, all with
// the GIL held. A fixed table: nothing to allocate or free at exit.
constexpr std::size_t kMaxKinds = 4;
ReaderKind kinds[kMaxKinds];
std::size_t kind_count = 0;

// Before threading joins non-daemon threads.
PyObject *before_thread_joins(PyObject *, PyObject *) noexcept {
  for (std::size_t i = 0; i < kind_count; ++i)
    if (kinds[i].before_thread_joins) kinds[i].before_thread_joins();
  Py_RETURN_NONE;
}

// Before finalization.
PyObject *before_finalization(PyObject *, PyObject *) noexcept {
  exiting.store(true, std::memory_order_seq_cst);
  for (std::size_t i = 0; i < kind_count; ++i)
    if (kinds[i].stop_all) kinds[i].stop_all();
  const auto deadline = Clock::now() + kExitWait;
  pyrt::GilReleased released;
  for (std::size_t i = 0; i < kind_count; ++i)
    if (kinds[i].wait_all) kinds[i].wait_all(deadline);
  Py_RETURN_NONE;
}

PyMethodDef thread_hook_def = {"_close_sync_readers", before_thread_joins, METH_NOARGS,
                               "Closes running SyncDispatcher readers before threads are joined."};
PyMethodDef exit_hook_def = {"_stop_readers", before_finalization, METH_NOARGS,
                             "Stops every reader before the interpreter finalizes."};

void register_with(const char *module, const char *function, PyMethodDef *def) {
  Ref mod = pyrt::check(PyImport_ImportModule(module));
  Ref hook = pyrt::check(PyCFunction_New(def, nullptr));
  pyrt::call_method(mod.get(), function, hook.get());
}

}  // namespace

void register_kind(const ReaderKind &kind) {
  for (std::size_t i = 0; i < kind_count; ++i)
    if (kinds[i].stop_all == kind.stop_all && kinds[i].wait_all == kind.wait_all &&
        kinds[i].before_thread_joins == kind.before_thread_joins)
      return;
  if (kind_count == kMaxKinds) pyrt::raise(PyExc_RuntimeError, "too many reader kinds at exit");
  kinds[kind_count++] = kind;
}

void install() {
  static bool installed = false;  // GIL
  if (installed) return;
  register_with("atexit", "register", &exit_hook_def);
  // threading's hook list exists on every version we support; without it
  // (or once threading has begun to shut down) a non-daemon reader is left
  // to its own close.
  try {
    register_with("threading", "_register_atexit", &thread_hook_def);
  } catch (const pyrt::PyErrSet &) {
    PyErr_Clear();
  }
  installed = true;
}

}  // namespace vestrel::corvane::at_exit
