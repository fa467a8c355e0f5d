/*
 * Checks that a `_q` field really holds an SPSCQueue, using the type the module state records,
 * before treating it as a ring.
 */
#include "ring.hpp"

#include "state.hpp"

namespace vestrel::corvane {

VestrelSPSCQueue *checked_ring_of(PyObject *q) noexcept {
  // Subtypes of the recorded type pass too, while any other object, None included, yields null.
  if (!PyObject_TypeCheck(q, reinterpret_cast<PyTypeObject *>(state.spsc_type))) return nullptr;
  return reinterpret_cast<VestrelSPSCQueue *>(q);
}

}  // namespace vestrel::corvane
