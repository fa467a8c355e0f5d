/*
 * Turns the C++ exception being handled into the Python error indicator. An indicator already set
 * by the failing call is kept; otherwise each standard exception type maps to the nearest Python
 * exception, with what() as the message.
 */
#include "error.hpp"

#include "exit_unwind.hpp"

#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace vestrel::pyrt {

// Only valid inside a catch handler: the bare rethrow below needs an exception in flight, or
// std::terminate runs.
void set_error_from_current_exception() noexcept {
  // The interpreter is ending this thread; it must not return (see
  // exit_unwind.hpp).
  if (caught_forced_unwind()) platform::park_thread();
  try {
    // Rethrowing lets the handlers below select by the caught type.
    throw;
  } catch (const PyErrSet &) {
    // The indicator is already set by the failing call.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const std::bad_alloc &e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_cast &e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::bad_typeid &e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::domain_error &e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument &e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::ios_base::failure &e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_OSError, e.what());
  } catch (const std::out_of_range &e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::overflow_error &e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::range_error &e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::underflow_error &e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::exception &e) {
    // Other standard exceptions, logic_error and runtime_error among them, become RuntimeError; a
    // more specific mapping must go above this handler.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    // A non-standard exception has no what(), so a fixed message is used.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

}  // namespace vestrel::pyrt
