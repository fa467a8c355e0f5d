/*
 * Makes fork() leave the bridge's process-wide lists consistent: at the native level, prepare
 * takes the sync readers' lock, then the threaded readers' lock, then the dispatcher blocks' lock,
 * and both parent and child release them in reverse order, the child first resetting what it
 * inherited. A second set of hooks, run by os.register_at_fork with the GIL, brackets a fork made
 * through Python for the threaded readers. Both installs do nothing on Windows.
 */
#include "fork_hooks.hpp"

#include <Python.h>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "dispatcher_private.hpp"
#include "pyrt/error.hpp"
#include "pyrt/ref.hpp"
#include "reader_threads.hpp"
#include "sync_dispatcher_entries.hpp"

namespace vestrel::corvane::at_fork {

#ifndef _WIN32
namespace {

// Always in this order, and released in the reverse one; no code holds one
// of these locks while taking another.
void prepare() noexcept {
  sync::before_fork();
  threaded::before_fork();
  blocks_before_fork();
}

void in_parent() noexcept {
  blocks_after_fork_in_parent();
  threaded::after_fork_in_parent();
  sync::after_fork_in_parent();
}

void in_child() noexcept {
  blocks_after_fork_in_child();
  threaded::after_fork_in_child();
  sync::after_fork_in_child();
}

PyObject *before_python(PyObject *, PyObject *) noexcept {
  threaded::before_python_fork();
  Py_RETURN_NONE;
}

PyObject *after_python(PyObject *, PyObject *) noexcept {
  threaded::after_python_fork();
  Py_RETURN_NONE;
}

PyMethodDef python_hooks[] = {
    {"_vestrel_before_fork", before_python, METH_NOARGS, nullptr},
    {"_vestrel_after_fork", after_python, METH_NOARGS, nullptr},
};

}  // namespace

void install() noexcept {
  static bool installed = false;  // GIL
  // If pthread_atfork fails, installed stays false, so a later call tries again.
  if (!installed) installed = pthread_atfork(prepare, in_parent, in_child) == 0;
}

void install_python_hooks() {
  static bool installed = false;  // GIL
  if (installed) return;
  using pyrt::check;
  using pyrt::Ref;
  Ref os = check(PyImport_ImportModule("os"));
  Ref register_at_fork = check(PyObject_GetAttrString(os.get(), "register_at_fork"));
  Ref before = check(PyCFunction_New(&python_hooks[0], nullptr));
  Ref after = check(PyCFunction_New(&python_hooks[1], nullptr));
  Ref args = check(PyTuple_New(0));
  // The same after hook serves the parent and the child.
  Ref kwargs = check(Py_BuildValue("{sOsOsO}", "before", before.get(), "after_in_parent",
                                   after.get(), "after_in_child", after.get()));
  Ref done = check(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
  // Set only after every step succeeded: a raised error leaves it false, so a later call retries.
  installed = true;
}
#else
void install() noexcept {}
void install_python_hooks() {}
#endif

}  // namespace vestrel::corvane::at_fork
