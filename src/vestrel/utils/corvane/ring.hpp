// The ring behind an object's `_q` field, for every class of the module.
#pragma once

#include <Python.h>

#include "vestrel/spsc_queue.h"

namespace vestrel::corvane {

// The ring held in `q`, a `_q` field; null when it holds None (a blank or
// cleared object). Unchecked, and safe without the GIL (producers): for the
// dispatchers, whose `_q` only their own __init__ sets.
inline VestrelSPSCQueue *ring_of(PyObject *q) noexcept {
  return q == Py_None ? nullptr : reinterpret_cast<VestrelSPSCQueue *>(q);
}

// The same for a `_q` that may hold anything (a restored AsyncQueue, or one
// a compiled subclass set): null unless `q` is an SPSCQueue. GIL held.
VestrelSPSCQueue *checked_ring_of(PyObject *q) noexcept;

}  // namespace vestrel::corvane
