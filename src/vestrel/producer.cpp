// vestrel.producer: the producer API of vestrel/producer.h, exported as the
// capsule `_C_API`. It is built on what every producer sees, the public
// layouts and method tables: a push goes through the instance's own table
// (so a native subclass's entries are honoured), and the wait for room
// through the ring's `wait_for_room` entry.
#include <Python.h>

#include <chrono>
#include <cstdint>

#include "pyrt/call.hpp"
#include "pyrt/error.hpp"
#include "pyrt/gil.hpp"
#include "pyrt/ref.hpp"
#include "vestrel/corvane.h"
#include "vestrel/producer.h"
#include "vestrel/spsc_queue.h"

#ifndef VESTREL_VERSION
#define VESTREL_VERSION "unknown"
#endif

namespace {

using vestrel::pyrt::check;
using vestrel::pyrt::Ref;

// The classes and their own tables, kept for the process (the modules that
// define them are never unloaded). Written by the exec step only.
struct Classes {
  PyTypeObject *async = nullptr, *sync = nullptr, *threaded = nullptr, *ring = nullptr;
  // The dispatchers' own push_var entries: an AsyncDispatcher's `_push_fn`
  // tells its mode.
  VestrelAsyncDispatcher_PushFn async_push_var = nullptr;
} classes;

enum Kind : int {
  kNone = 0,
  kAsync = VESTREL_KIND_ASYNC_DISPATCHER,
  kSync = VESTREL_KIND_SYNC_DISPATCHER,
  kThreaded = VESTREL_KIND_THREADED_DISPATCHER,
  kRing = VESTREL_KIND_RING,
};

bool is_a(PyObject *obj, PyTypeObject *type) noexcept {
  // Type objects are not written while they are in use: safe without the GIL.
  return Py_TYPE(obj) == type || PyType_IsSubtype(Py_TYPE(obj), type);
}

Kind kind_of(PyObject *obj) noexcept {
  if (!obj || !classes.async) return kNone;
  if (is_a(obj, classes.async)) return kAsync;
  if (is_a(obj, classes.sync)) return kSync;
  if (is_a(obj, classes.threaded)) return kThreaded;
  if (is_a(obj, classes.ring)) return kRing;
  return kNone;
}

// `_q` comes first after the table pointer in all three dispatchers.
PyObject *queue_of(PyObject *obj, Kind kind) noexcept {
  return kind == kRing ? obj : reinterpret_cast<VestrelThreadedDispatcher *>(obj)->_q;
}

bool variable(PyObject *obj, Kind kind) noexcept {
  switch (kind) {
    case kAsync:
      return reinterpret_cast<VestrelAsyncDispatcher *>(obj)->_push_fn == classes.async_push_var;
    case kSync:
      return reinterpret_cast<VestrelSyncDispatcher *>(obj)->_variable_size != 0;
    case kThreaded:
      return reinterpret_cast<VestrelThreadedDispatcher *>(obj)->_variable_size != 0;
    default:
      return false;
  }
}

int push_once(PyObject *obj, Kind kind, const char *data, std::size_t length) noexcept {
  switch (kind) {
    case kAsync: {
      auto *d = reinterpret_cast<VestrelAsyncDispatcher *>(obj);
      return variable(obj, kind) ? d->vtab->try_push_var(d, data, length)
                                 : d->vtab->try_push(d, data, length);
    }
    case kSync: {
      auto *d = reinterpret_cast<VestrelSyncDispatcher *>(obj);
      return d->_variable_size ? d->vtab->try_push_var(d, data, length)
                               : d->vtab->try_push(d, data, length);
    }
    case kThreaded: {
      auto *d = reinterpret_cast<VestrelThreadedDispatcher *>(obj);
      return d->_variable_size ? d->vtab->try_push_var(d, data, length)
                               : d->vtab->try_push(d, data, length);
    }
    case kRing: {
      // A bare ring takes the format its first message had; fixed first.
      auto *q = reinterpret_cast<VestrelSPSCQueue *>(obj);
      const int r = q->vtab->try_put(q, data, length);
      return r == VESTREL_RING_WRONG_MODE ? q->vtab->try_put_var(q, data, length) : r;
    }
    default:
      return VESTREL_PUSH_NOT_A_TARGET;
  }
}

// ------------------------------------------------------------ the entries

int api_is_dispatcher(PyObject *obj) {
  const Kind k = kind_of(obj);
  return k == kAsync || k == kSync || k == kThreaded;
}

std::size_t size_attr(PyObject *q, const char *name) {
  Ref v = vestrel::pyrt::attr(q, name);
  const std::size_t n = PyLong_AsSize_t(v.get());
  if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) vestrel::pyrt::throw_set();
  return n;
}

int api_describe(PyObject *obj, VestrelTargetInfo *info) {
  return vestrel::pyrt::guarded(-1, [&] {
    const Kind kind = kind_of(obj);
    if (kind == kNone || !info) {
      PyErr_Format(PyExc_TypeError, "expected a vestrel dispatcher or SPSCQueue, got %.200s",
                   obj ? Py_TYPE(obj)->tp_name : "NULL");
      vestrel::pyrt::throw_set();
    }
    PyObject *q = queue_of(obj, kind);
    if (q == Py_None)
      vestrel::pyrt::raise(PyExc_ValueError, "the dispatcher has no ring (cleared)");
    bool var = variable(obj, kind);
    if (kind == kRing) {
      Ref mode = vestrel::pyrt::attr(q, "mode");
      var = PyUnicode_CompareWithASCIIString(mode.get(), "variable") == 0;
    }
    info->kind = kind;
    info->variable_size = var;
    info->slot_size = size_attr(q, "slot_size");
    info->capacity = size_attr(q, "capacity");
    info->max_length = var ? size_attr(q, "max_var_size") : info->slot_size;
    return 0;
  });
}

int api_try_push(PyObject *obj, const void *data, std::size_t length) {
  return push_once(obj, kind_of(obj), static_cast<const char *>(data), length);
}

int api_push_wait(PyObject *obj, const void *data, std::size_t length, double timeout) {
  const Kind kind = kind_of(obj);
  const char *bytes = static_cast<const char *>(data);
  int r = push_once(obj, kind, bytes, length);
  if (r != VESTREL_RING_FULL) return r;
  PyObject *q_obj = queue_of(obj, kind);
  if (q_obj == Py_None) return VESTREL_RING_STOPPED;
  auto *q = reinterpret_cast<VestrelSPSCQueue *>(q_obj);
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout < 0;
  const Clock::time_point deadline =
      forever
          ? Clock::time_point::max()
          : Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  // The reader makes room, and ThreadedDispatcher's and SyncDispatcher's
  // need the GIL for it: never wait holding it.
  PyThreadState *saved = vestrel::pyrt::this_thread_holds_gil() ? PyEval_SaveThread() : nullptr;
  while (r == VESTREL_RING_FULL) {
    std::int64_t left = -1;
    if (!forever) {
      left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        r = VESTREL_PUSH_TIMED_OUT;
        break;
      }
    }
    q->vtab->wait_for_room(q, left);
    r = push_once(obj, kind, bytes, length);
  }
  // Parks the thread if the interpreter has begun to finalize meanwhile.
  if (saved) vestrel::pyrt::restore_thread(saved);
  return r;
}

const VestrelProducerAPI api = {
    VESTREL_API_MAJOR, VESTREL_API_MINOR, sizeof(VestrelProducerAPI),
    VESTREL_VERSION,   api_is_dispatcher, api_describe,
    api_try_push,      api_push_wait,
};

// ------------------------------------------------------------ module

PyTypeObject *import_class(const char *module, const char *name) {
  Ref mod = check(PyImport_ImportModule(module));
  Ref cls = vestrel::pyrt::attr(mod.get(), name);
  if (!PyType_Check(cls.get())) {
    PyErr_Format(PyExc_TypeError, "%s.%s is not a type object", module, name);
    vestrel::pyrt::throw_set();
  }
  return reinterpret_cast<PyTypeObject *>(cls.release());  // kept for the process
}

void *table_of(PyTypeObject *type) {
  Ref capsule = vestrel::pyrt::attr(reinterpret_cast<PyObject *>(type), "__pyx_vtable__");
  void *p = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (!p) vestrel::pyrt::throw_set();
  return p;
}

int module_exec(PyObject *module) noexcept {
  return vestrel::pyrt::guarded(-1, [&] {
    if (!classes.async) {
      constexpr char kBridge[] = "vestrel.utils.corvane.corvane";
      Classes c;
      c.async = import_class(kBridge, "AsyncDispatcher");
      c.sync = import_class(kBridge, "SyncDispatcher");
      c.threaded = import_class(kBridge, "ThreadedDispatcher");
      c.ring = import_class("vestrel.spsc_queue.spsc_queue", "SPSCQueue");
      c.async_push_var = static_cast<VestrelAsyncDispatcher_VTable *>(table_of(c.async))->push_var;
      classes = c;
    }
    Ref capsule = check(
        PyCapsule_New(const_cast<VestrelProducerAPI *>(&api), "vestrel.producer._C_API", nullptr));
    check(PyModule_AddObject(module, "_C_API", capsule.get()));
    capsule.release();
    Ref version = check(Py_BuildValue("(II)", VESTREL_API_MAJOR, VESTREL_API_MINOR));
    check(PyModule_AddObject(module, "API_VERSION", version.get()));
    version.release();
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(module_exec)},
                                   {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "producer",
                          "The producer API of vestrel/producer.h for native code (the capsule "
                          "_C_API; see the header).",
                          0,
                          nullptr,
                          module_slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_producer(void) {
  return PyModuleDef_Init(&module_def);
}
