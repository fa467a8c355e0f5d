#include "reader_steps.hpp"

#include <cstddef>

#include "pyrt/error.hpp"
#include "state.hpp"

namespace vestrel::corvane {

PyObject *take_copy(PyObject *q, RingTake op) noexcept {
  return pyrt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    auto *ring = reinterpret_cast<VestrelSPSCQueue *>(q);
    const char *data = nullptr;
    std::size_t length = 0;
    if ((ring->vtab->*op)(ring, &data, &length) != VESTREL_RING_TAKEN)
      return pyrt::Ref::borrow(Py_None).release();
    PyObject *copy = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(length));
    // The copy is all the reader keeps: the slot is free at once, not only
    // at the next take (which may never come, once the reader is closed).
    if (copy) ring->vtab->release(ring);
    return pyrt::check(copy).release();
  });
}

pyrt::Await loop_turn() {
  pyrt::Ref zero = pyrt::check(PyLong_FromLong(0));
  pyrt::Ref asyncio = module_global("asyncio");
  pyrt::Ref sleep = pyrt::attr(asyncio.get(), "sleep");
  return pyrt::Await(pyrt::call(sleep.get(), {zero.get()}));
}

}  // namespace vestrel::corvane
