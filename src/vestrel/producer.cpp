// vestrel.producer: publishes the producer API of vestrel/producer.h as the
// capsule `_C_API`. The bridge (vestrel.utils.corvane.corvane) implements
// it beside the dispatchers whose entries it drives and hands it over as
// the private capsule `_producer_api` of its package.
#include <Python.h>

#include "pyrt/error.hpp"
#include "pyrt/ref.hpp"
#include "vestrel/producer.h"

namespace {

using vestrel::pyrt::check;
using vestrel::pyrt::Ref;

int module_exec(PyObject *module) noexcept {
  return vestrel::pyrt::guarded(-1, [&] {
    Ref bridge = check(PyImport_ImportModule("vestrel.utils.corvane.corvane"));
    Ref package = check(PyImport_ImportModule("vestrel.utils.corvane"));
    Ref handed = check(PyObject_GetAttrString(package.get(), "_producer_api"));
    void *api = PyCapsule_GetPointer(handed.get(), "vestrel.utils.corvane._producer_api");
    if (!api) vestrel::pyrt::throw_set();
    Ref capsule = check(PyCapsule_New(api, "vestrel.producer._C_API", nullptr));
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
