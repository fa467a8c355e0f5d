#include "dispatcher_private.hpp"

#include "pyrt/call.hpp"
#include "pyrt/error.hpp"
#include "state.hpp"

namespace vestrel::corvane {

namespace {

std::uint64_t read(std::uint64_t &c) noexcept {
  return std::atomic_ref<std::uint64_t>(c).load(std::memory_order_relaxed);
}

void put(PyObject *dict, const char *key, std::uint64_t value) {
  pyrt::Ref v = pyrt::check(PyLong_FromUnsignedLongLong(value));
  pyrt::check(PyDict_SetItemString(dict, key, v.get()));
}

}  // namespace

void free_private(void *p) noexcept {
  delete static_cast<Private *>(p);
}

void attach_private(PyObject *q, bool idle_wakes, std::size_t batch) {
  if (!PyObject_TypeCheck(q, reinterpret_cast<PyTypeObject *>(state.spsc_type)))
    pyrt::raise(PyExc_TypeError, "the dispatcher's ring is not an SPSCQueue");
  auto *ring = reinterpret_cast<VestrelSPSCQueue *>(q);
  auto *p = new Private();
  p->want_idle_wakes = idle_wakes;
  p->batch = batch;
  ring->owner = p;
  ring->owner_free = free_private;
}

pyrt::Ref stats_dict(PyObject *q, bool wakes) {
  const bool ring = PyObject_TypeCheck(q, reinterpret_cast<PyTypeObject *>(state.spsc_type));
  pyrt::Ref dict = ring ? pyrt::call_method(q, "stats") : pyrt::check(PyDict_New());
  if (!PyDict_Check(dict.get())) pyrt::raise(PyExc_TypeError, "the ring's stats() is not a dict");
  Private *c = ring ? private_of(q) : nullptr;
  if (!c) return dict;
  put(dict.get(), "delivered", read(c->delivered));
  if (wakes) {
    put(dict.get(), "wakes_sent", read(c->wakes_sent));
    put(dict.get(), "wake_failures", read(c->wake_failures));
    put(dict.get(), "announced_waits", read(c->announced_waits));
  }
  return dict;
}

}  // namespace vestrel::corvane
