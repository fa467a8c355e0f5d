// The producer API of vestrel/producer.h, implemented beside the dispatchers
// whose entries it drives, and handed to vestrel.producer (which publishes
// it as its capsule `_C_API`) as the private capsule `_producer_api` of the
// package vestrel.utils.corvane.
//
// It calls the dispatchers' own entries, never an instance's table: a
// compiled subclass's table is a copy of the slots its declarations list,
// and the try_push slots were added after the described ones. Each call is
// counted once in the ring's counters, stored or refused, however often it
// tried and waited.
#include <Python.h>

#include <chrono>
#include <cmath>
#include <cstdint>

#include "dispatcher_core.hpp"
#include "module.hpp"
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

namespace vestrel::corvane {

namespace {

using pyrt::Ref;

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
  if (!obj || !state.spsc_type) return kNone;
  if (is_a(obj, async_dispatcher_class().type)) return kAsync;
  if (is_a(obj, sync_dispatcher_class().type)) return kSync;
  if (is_a(obj, threaded_dispatcher_class().type)) return kThreaded;
  if (is_a(obj, reinterpret_cast<PyTypeObject *>(state.spsc_type))) return kRing;
  return kNone;
}

// `_q` comes first after the table pointer in all three dispatchers.
PyObject *queue_of(PyObject *obj, Kind kind) noexcept {
  return kind == kRing ? obj : reinterpret_cast<VestrelThreadedDispatcher *>(obj)->_q;
}

bool variable(PyObject *obj, Kind kind) noexcept {
  switch (kind) {
    case kAsync: {
      auto *table = static_cast<VestrelAsyncDispatcher_VTable *>(async_dispatcher_class().vtable);
      return reinterpret_cast<VestrelAsyncDispatcher *>(obj)->_push_fn == table->push_var;
    }
    case kSync:
      return reinterpret_cast<VestrelSyncDispatcher *>(obj)->_variable_size != 0;
    case kThreaded:
      return reinterpret_cast<VestrelThreadedDispatcher *>(obj)->_variable_size != 0;
    default:
      return false;
  }
}

// One try at storing, with the wake a stored message needs; a refusal is
// not counted (the caller counts its call once: count_call).
int try_once(PyObject *obj, Kind kind, const char *data, std::size_t length) noexcept {
  const bool var = variable(obj, kind);
  auto offer = [&](VestrelSPSCQueue *q) {
    return ring_table().try_put_uncounted(q, data, length, var ? 1 : 0);
  };
  switch (kind) {
    case kAsync:
      return store_and_wake(reinterpret_cast<VestrelAsyncDispatcher *>(obj), offer);
    case kSync:
      return store_and_wake(reinterpret_cast<VestrelSyncDispatcher *>(obj), offer);
    case kThreaded: {
      VestrelSPSCQueue *q = ring_of(reinterpret_cast<VestrelThreadedDispatcher *>(obj)->_q);
      return q ? offer(q) : VESTREL_RING_STOPPED;
    }
    case kRing: {
      // A bare ring takes the format its first message had; fixed first.
      auto *q = reinterpret_cast<VestrelSPSCQueue *>(obj);
      const int r = ring_table().try_put_uncounted(q, data, length, 0);
      return r == VESTREL_RING_WRONG_MODE ? ring_table().try_put_uncounted(q, data, length, 1) : r;
    }
    default:
      return VESTREL_PUSH_NOT_A_TARGET;
  }
}

// Counts a call that was not stored, once, by what refused it: a wait that
// ran out or was interrupted as a full ring, a refused wait as a stopped one.
void count_call(PyObject *q_obj, int result) noexcept {
  VestrelSPSCQueue *q = ring_of(q_obj);
  if (!q || result == VESTREL_RING_STORED || result == VESTREL_PUSH_NOT_A_TARGET) return;
  if (result == VESTREL_PUSH_TIMED_OUT || result == VESTREL_PUSH_INTERRUPTED)
    result = VESTREL_RING_FULL;
  ring_table().count_refusal(q, result);
}

// How long push_wait may wait, from its `timeout` in seconds: negative,
// +inf and a year or more wait without a limit; NaN does not wait at all.
// Converted without overflow.
struct Patience {
  bool forever = false;
  std::int64_t ns = 0;
};

Patience patience(double timeout) noexcept {
  constexpr double kYear = 365.0 * 24 * 3600;
  if (std::isnan(timeout)) return {};
  if (timeout < 0 || timeout >= kYear) return {.forever = true};
  return {.ns = static_cast<std::int64_t>(timeout * 1e9)};
}

// A thread that holds the GIL wakes this often to let signal handlers run.
constexpr std::int64_t kSignalSliceNs = 20'000'000;

// ------------------------------------------------------------ the entries

int api_is_dispatcher(PyObject *obj) {
  const Kind k = kind_of(obj);
  return k == kAsync || k == kSync || k == kThreaded;
}

std::size_t size_attr(PyObject *q, const char *name) {
  Ref v = pyrt::attr(q, name);
  const std::size_t n = PyLong_AsSize_t(v.get());
  if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) pyrt::throw_set();
  return n;
}

int api_describe(PyObject *obj, VestrelTargetInfo *info) {
  return pyrt::guarded(-1, [&] {
    const Kind kind = kind_of(obj);
    if (kind == kNone || !info) {
      PyErr_Format(PyExc_TypeError, "expected a vestrel dispatcher or SPSCQueue, got %.200s",
                   obj ? Py_TYPE(obj)->tp_name : "NULL");
      pyrt::throw_set();
    }
    PyObject *q = queue_of(obj, kind);
    if (q == Py_None) pyrt::raise(PyExc_ValueError, "the dispatcher has no ring (cleared)");
    bool var = variable(obj, kind);
    if (kind == kRing) {
      Ref mode = pyrt::attr(q, "mode");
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
  const Kind kind = kind_of(obj);
  if (kind == kNone) return VESTREL_PUSH_NOT_A_TARGET;
  const int r = try_once(obj, kind, static_cast<const char *>(data), length);
  count_call(queue_of(obj, kind), r);
  return r;
}

int api_push_wait(PyObject *obj, const void *data, std::size_t length, double timeout) {
  const Kind kind = kind_of(obj);
  if (kind == kNone) return VESTREL_PUSH_NOT_A_TARGET;
  const char *bytes = static_cast<const char *>(data);
  PyObject *q_obj = queue_of(obj, kind);
  int r = try_once(obj, kind, bytes, length);
  // Only the reader makes room: on its thread a wait would wait for itself.
  if (r != VESTREL_RING_FULL || on_reader_thread(kind == kRing ? nullptr : private_of(q_obj))) {
    count_call(q_obj, r);
    return r;
  }
  auto *q = reinterpret_cast<VestrelSPSCQueue *>(q_obj);  // a full ring: there is one
  const Patience p = patience(timeout);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(p.ns);
  // The reader needs the GIL to make room (ThreadedDispatcher's and
  // SyncDispatcher's): never wait holding it. A thread that held it takes it
  // back every slice to run signal handlers: Ctrl-C ends the wait.
  const bool held = pyrt::this_thread_holds_gil();
  PyThreadState *saved = held ? PyEval_SaveThread() : nullptr;
  while (r == VESTREL_RING_FULL) {
    std::int64_t left = -1;
    if (!p.forever) {
      left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        r = VESTREL_PUSH_TIMED_OUT;
        break;
      }
    }
    if (held && (left < 0 || left > kSignalSliceNs)) left = kSignalSliceNs;
    if (ring_table().wait_for_room(q, left) < 0) {
      r = VESTREL_RING_STOPPED;  // the reader has ended: no room will come
      break;
    }
    if (held) {
      // Parks the thread if the interpreter has begun to finalize meanwhile.
      pyrt::restore_thread(saved);
      const bool interrupted = PyErr_CheckSignals() < 0;
      saved = PyEval_SaveThread();
      if (interrupted) {
        r = VESTREL_PUSH_INTERRUPTED;
        break;
      }
    }
    r = try_once(obj, kind, bytes, length);
  }
  if (saved) pyrt::restore_thread(saved);
  count_call(q_obj, r);
  return r;
}

const VestrelProducerAPI api = {
    VESTREL_API_MAJOR, VESTREL_API_MINOR, sizeof(VestrelProducerAPI),
    VESTREL_VERSION,   api_is_dispatcher, api_describe,
    api_try_push,      api_push_wait,
};

}  // namespace

void publish_producer_api() {
  Ref package = pyrt::check(PyImport_ImportModule("vestrel.utils.corvane"));
  Ref capsule = pyrt::check(PyCapsule_New(const_cast<VestrelProducerAPI *>(&api),
                                          "vestrel.utils.corvane._producer_api", nullptr));
  pyrt::check(PyObject_SetAttrString(package.get(), "_producer_api", capsule.get()));
}

}  // namespace vestrel::corvane
