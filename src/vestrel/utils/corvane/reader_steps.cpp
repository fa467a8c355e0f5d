#include "reader_steps.hpp"

#include <cstddef>

#include "pyrt/error.hpp"
#include "state.hpp"

namespace vestrel::corvane {

PyObject *take_one(VestrelSPSCQueue *ring, bool variable, Slot after) noexcept {
  return pyrt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    if (!ring) return pyrt::Ref::borrow(Py_None).release();
    const char *data = nullptr;
    std::size_t length = 0;
    const int rc = variable ? ring->vtab->try_take_var(ring, &data, &length)
                            : ring->vtab->try_take(ring, &data, &length);
    if (rc != VESTREL_RING_TAKEN) return pyrt::Ref::borrow(Py_None).release();
    PyObject *copy = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(length));
    // Released, the slot is free at once, not only at the next take (which
    // may never come, once the reader is closed).
    if (copy && after == Slot::release) ring->vtab->release(ring);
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
