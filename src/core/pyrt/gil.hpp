// Runs native work with the GIL released.
#pragma once

#include <Python.h>

#include "exit_unwind.hpp"

namespace vestrel::pyrt {

// Releases the GIL for the scope; the body must not touch Python objects.
class GilReleased {
 public:
  GilReleased() noexcept : state_(PyEval_SaveThread()) {}
  ~GilReleased() {
    into_python([&] { PyEval_RestoreThread(state_); });
  }
  GilReleased(const GilReleased &) = delete;
  GilReleased &operator=(const GilReleased &) = delete;

 private:
  PyThreadState *state_;
};

// Whether the calling thread holds the GIL, for native entries that may be
// called either way (a producer). Without a thread state of its own, or
// with one that is not the current one, it does not. Safe without the GIL.
inline bool this_thread_holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState *current = PyThreadState_GetUnchecked();
#else
  PyThreadState *current = _PyThreadState_UncheckedGet();
#endif
  return current && current == PyGILState_GetThisThreadState();
}

template <class F>
auto without_gil(F &&f) noexcept(noexcept(f())) {
  GilReleased released;
  return f();
}

}  // namespace vestrel::pyrt
