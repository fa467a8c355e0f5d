// vestrel.utils.corvane.corvane: module start-up. Builds the four classes
// with their exported method tables, binds the ring class and the buffer
// converters this module calls into, and binds the Python-visible functions.
// All state is process-global and written here only. Also here: the module
// state, the exit hooks every kind of reader registers with, and the fork
// handlers.
#include <Python.h>

#include <chrono>
#include <cstddef>
#include <span>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "dispatcher_core.hpp"
#include "module.hpp"
#include "platform/barrier.hpp"
#include "pyrt/call.hpp"
#include "pyrt/class_runtime.hpp"
#include "pyrt/coroutine.hpp"
#include "pyrt/error.hpp"
#include "pyrt/function.hpp"
#include "pyrt/gil.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module_guard.hpp"
#include "pyrt/ref.hpp"
#include "vestrel/corvane.h"

namespace vestrel::corvane {

using pyrt::check;
using pyrt::Ref;
using pyrt::throw_set;

// ------------------------------------------------------------ module state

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

// ------------------------------------------------------------ exit hooks

namespace vestrel::corvane {
namespace {

// The registered kinds of reader: written by exec steps (GIL held, before
// the hooks are installed), read by the exit hooks (GIL held) and the fork
// handlers. A fixed table: nothing to allocate or free at exit or fork.
constexpr std::size_t kMaxKinds = 4;
at_exit::ReaderKind kinds[kMaxKinds];
std::size_t kind_count = 0;

}  // namespace
}  // namespace vestrel::corvane

namespace vestrel::corvane::at_exit {

std::atomic<bool> exiting{false};
std::atomic<bool> finalizing{false};

namespace {

using pyrt::Ref;
using Clock = std::chrono::steady_clock;

// Before threading joins non-daemon threads.
PyObject *before_thread_joins(PyObject *, PyObject *) noexcept {
  for (std::size_t i = 0; i < kind_count; ++i)
    if (kinds[i].before_thread_joins) kinds[i].before_thread_joins();
  Py_RETURN_NONE;
}

// Before finalization (the main interpreter's, or a subinterpreter's end).
PyObject *before_finalization(PyObject *, PyObject *) noexcept {
  exiting.store(true, std::memory_order_seq_cst);
  refuse_all_waits();
  for (std::size_t i = 0; i < kind_count; ++i)
    if (kinds[i].stop_all) kinds[i].stop_all();
  // A subinterpreter ends only once no thread of it is left: wait for all.
  const bool sub = PyInterpreterState_Get() != PyInterpreterState_Main();
  const auto deadline = sub ? Clock::time_point::max() : Clock::now() + kExitWait;
  {
    pyrt::GilReleased released;
    for (std::size_t i = 0; i < kind_count; ++i)
      if (kinds[i].wait_all) kinds[i].wait_all(deadline);
  }
  if (sub)
    for (std::size_t i = 0; i < kind_count; ++i)
      if (kinds[i].join_all) kinds[i].join_all();
  finalizing.store(true, std::memory_order_seq_cst);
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
    if (kinds[i].running == kind.running) return;
  if (kind_count == kMaxKinds) pyrt::raise(PyExc_RuntimeError, "too many reader kinds at exit");
  kinds[kind_count++] = kind;
}

// Registers the hooks; the exec step calls it (GIL held).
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

// ------------------------------------------------------------ fork handlers
//
// What fork() does to the bridge's process-wide state: the lists of running
// readers (module.hpp) and of the dispatchers' private blocks, whose locks
// the parent holds across the fork. A dispatcher whose reader ran on another
// thread of the parent refuses a new one in the child (its ring may be
// mid-take).

namespace vestrel::corvane::at_fork {

#ifndef _WIN32
namespace {

// Always in this order, and released in the reverse one; no code holds one
// of these locks while taking another.
void prepare() noexcept {
  for (std::size_t i = 0; i < kind_count; ++i) kinds[i].running->before_fork();
  blocks_before_fork();
}

void in_parent() noexcept {
  blocks_after_fork_in_parent();
  for (std::size_t i = kind_count; i-- > 0;) kinds[i].running->after_fork_in_parent();
}

void in_child() noexcept {
  blocks_after_fork_in_child();
  for (std::size_t i = kind_count; i-- > 0;) kinds[i].running->after_fork_in_child();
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

// Registers the handlers once per process (pthread_atfork, so that every
// fork is covered, os.fork and multiprocessing's among them); nothing to do
// where there is no fork.
void install() noexcept {
  static bool installed = false;  // GIL
  if (!installed) installed = pthread_atfork(prepare, in_parent, in_child) == 0;
}

// Registers, once per process, what a fork through Python must also do
// (os.register_at_fork: its hooks run with the GIL, before the interpreter
// takes its own locks). Raises on failure.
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
  Ref kwargs = check(Py_BuildValue("{sOsOsO}", "before", before.get(), "after_in_parent",
                                   after.get(), "after_in_child", after.get()));
  Ref done = check(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
  installed = true;
}
#else
void install() noexcept {}
void install_python_hooks() {}
#endif

}  // namespace vestrel::corvane::at_fork

// ------------------------------------------------------------ exec

namespace {

using vestrel::corvane::state;
using vestrel::pyrt::check;
using vestrel::pyrt::ClassDef;
using vestrel::pyrt::ModuleGuard;
using vestrel::pyrt::Ref;

constinit ModuleGuard guard{"corvane", vestrel::corvane::kModuleName};
constexpr const char *kFile = vestrel::pyrt::source_path(__FILE__);

constexpr char kRingModule[] = "vestrel.spsc_queue.spsc_queue";
constexpr char kConvertersModule[] = "vestrel.common";

struct Converter {
  const char *name;
  const char *signature;
  void **slot;
};

// Replaces a process-lifetime reference (a failed import may have left one).
void keep(PyObject *&slot, Ref value) {
  Ref old = Ref::steal(slot);
  slot = value.release();
}

void exec_steps(ModuleGuard &g) {
  // The guard has recorded the module, set __builtins__ and checked the
  // interpreter version. From here on a failure names the module's init.
  ClassDef *classes[] = {
      &vestrel::corvane::async_dispatcher_class(),
      &vestrel::corvane::sync_dispatcher_class(),
      &vestrel::corvane::threaded_dispatcher_class(),
      &vestrel::corvane::async_queue_class(),
  };
  state.module.dict = g.dict();
  state.builtins = g.builtins();

  g.at(kFile, __LINE__);
  vestrel::pyrt::ready_function_type();
  vestrel::pyrt::ready_coroutine_type();

  g.at(kFile, __LINE__);
  g.publish();

  g.at(kFile, __LINE__);
  keep(state.module.name_obj, check(PyUnicode_FromString(vestrel::corvane::kModuleName)));
  keep(state.host_defaults, check(Py_BuildValue("(s)", "127.0.0.1")));
  keep(state.none_default, check(Py_BuildValue("(O)", Py_None)));

  g.at(kFile, __LINE__);
  for (ClassDef *c : classes) {
    vestrel::pyrt::prepare_class(*c, state.module);
  }
  vestrel::pyrt::prepare_methods(std::span(&vestrel::corvane::unpickle_function(), 1), state.module,
                                 nullptr, nullptr, nullptr);

  for (ClassDef *c : classes) {
    g.at(kFile, __LINE__);
    vestrel::pyrt::init_class(*c);
  }

  g.at(kFile, __LINE__);
  Ref ring = vestrel::pyrt::import_type(kRingModule, "SPSCQueue", VESTREL_SPSC_QUEUE_BASICSIZE);
  g.at(kFile, __LINE__);
  state.spsc_vtable = static_cast<VestrelSPSCQueue_VTable *>(
      vestrel::pyrt::import_vtable(reinterpret_cast<PyTypeObject *>(ring.get())));
  keep(state.spsc_type, std::move(ring));

  g.at(kFile, __LINE__);
  Ref converters = check(PyImport_ImportModule(kConvertersModule));
  const Converter wanted[] = {
      {"obj_to_cbuf", "int (PyObject *, PyObject **, char const **, size_t *)",
       reinterpret_cast<void **>(&state.obj_to_cbuf)},
      {"buf_to_cbuf", "int (PyObject *, Py_buffer *, char const **, size_t *)",
       reinterpret_cast<void **>(&state.buf_to_cbuf)},
      {"str_to_cbuf", "int (PyObject *, char const **, size_t *)",
       reinterpret_cast<void **>(&state.str_to_cbuf)},
  };
  for (const Converter &c : wanted) {
    g.at(kFile, __LINE__);
    *c.slot = vestrel::pyrt::import_function(converters.get(), c.name, c.signature);
  }

  g.at(kFile, __LINE__);
  Ref asyncio = check(PyImport_ImportModule("asyncio"));
  check(PyDict_SetItemString(g.dict(), "asyncio", asyncio.get()));
  keep(state.condition_type, check(PyObject_GetAttrString(asyncio.get(), "Condition")));
  keep(state.lock_type, check(PyObject_GetAttrString(asyncio.get(), "Lock")));

  for (ClassDef *c : classes) {
    g.at(kFile, __LINE__);
    vestrel::pyrt::bind_methods(*c);
  }

  g.at(kFile, __LINE__);
  vestrel::corvane::async::make_close_functions();

  g.at(kFile, __LINE__);
  vestrel::corvane::publish_producer_api();

  g.at(kFile, __LINE__);
  Ref unpickle = vestrel::pyrt::make_method_function(vestrel::corvane::unpickle_function());
  check(PyDict_SetItemString(g.dict(), "__pyx_unpickle_AsyncQueue", unpickle.get()));

  g.at(kFile, __LINE__);
  Ref test = check(PyDict_New());
  check(PyDict_SetItemString(g.dict(), "__test__", test.get()));

  g.at(kFile, __LINE__);
  // Stopped at exit in this order: SyncDispatcher's readers, then
  // ThreadedDispatcher's.
  vestrel::corvane::sync::register_exit_hooks();
  vestrel::corvane::threaded::register_exit_hooks();
  vestrel::corvane::at_exit::install();
  vestrel::corvane::at_fork::install();
  vestrel::corvane::at_fork::install_python_hooks();
  vestrel::platform::barrier::init();  // the idle-wake handshake's barriers
}

PyObject *create(PyObject *spec, PyModuleDef *) noexcept {
  return guard.create(spec);
}

int exec(PyObject *module) noexcept {
  const int r = guard.exec(module, exec_steps);
  if (r != 0 && !guard.module()) {
    // A failed first execution: the guard has forgotten the module; so do
    // we. (A refused second one leaves the live module as it is.)
    state.module.dict = nullptr;
    state.builtins = nullptr;
  }
  return r;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(&create)},
    {Py_mod_exec, reinterpret_cast<void *>(&exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "corvane",  // m_name
    nullptr,    // m_doc
    0,          // m_size: all state is process-global
    nullptr,    // m_methods: everything is bound by exec
    slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

PyMODINIT_FUNC PyInit_corvane() {
  return PyModuleDef_Init(&module_def);
}
