/*
 * Builds inspect.Signature objects from a native Signature and attaches one to a class through a
 * descriptor that answers only for that class. signature_object builds one inspect.Parameter per
 * entry, and set_class_signature wraps the result and stores it in the type's dict.
 */
#include "signature.hpp"

#include "call.hpp"
#include "error.hpp"

namespace vestrel::pyrt {

namespace {

// size and int32 both turn default_size into a Python int; a flag gives True or False; every other
// kind defaults to None.
Ref default_of(const Param &p) {
  switch (p.kind) {
    case ArgKind::size:
    case ArgKind::int32:
      return check(PyLong_FromSize_t(p.default_size));
    case ArgKind::flag:
      return Ref::borrow(p.default_flag ? Py_True : Py_False);
    default:
      return Ref::borrow(Py_None);
  }
}

// The descriptor: the signature for its owner class only.
struct ClassSignature {
  PyObject_HEAD
  PyTypeObject *owner;  // borrowed: the type holds the descriptor in its dict
  PyObject *signature;
};

// Gives the signature only for a lookup on the owner class itself (Owner.__signature__). A lookup
// through Sub (type Sub) or through an instance (obj set) gets None. A new reference is returned
// either way.
PyObject *class_signature_get(PyObject *self, PyObject *obj, PyObject *type) noexcept {
  auto *d = reinterpret_cast<ClassSignature *>(self);
  PyObject *result =
      (obj == nullptr || obj == Py_None) && type == reinterpret_cast<PyObject *>(d->owner)
          ? d->signature
          : Py_None;
  Py_INCREF(result);
  return result;
}

void class_signature_dealloc(PyObject *self) noexcept {
  Py_XDECREF(reinterpret_cast<ClassSignature *>(self)->signature);
  PyObject_Free(self);
}

PyTypeObject class_signature_type = [] {
  PyTypeObject t{};
  Py_SET_REFCNT(&t, 1);
  t.tp_name = "vestrel.class_signature";
  t.tp_basicsize = sizeof(ClassSignature);
  t.tp_dealloc = class_signature_dealloc;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = "The constructor's signature, for the class that holds it only.";
  t.tp_descr_get = class_signature_get;
  return t;
}();

}  // namespace

// For example, nparams 2, nrequired 1 and total() 3 give (a, b=default, *, c=default): indices
// below nparams are positional-or-keyword, and every index from nrequired on carries a default.
Ref signature_object(const Signature &sig) {
  Ref inspect = check(PyImport_ImportModule("inspect"));
  Ref parameter = attr(inspect.get(), "Parameter");
  Ref positional = attr(parameter.get(), "POSITIONAL_OR_KEYWORD");
  Ref keyword_only = attr(parameter.get(), "KEYWORD_ONLY");
  Ref params = check(PyList_New(0));
  for (int i = 0; i < sig.total(); ++i) {
    const Param &p = sig.params[i];
    Ref args = check(
        Py_BuildValue("(sO)", p.name, i < sig.nparams ? positional.get() : keyword_only.get()));
    Ref kwargs = check(PyDict_New());
    if (i >= sig.nrequired)
      check(PyDict_SetItemString(kwargs.get(), "default", default_of(p).get()));
    Ref param = call_tuple(parameter.get(), args.get(), kwargs.get());
    check(PyList_Append(params.get(), param.get()));
  }
  Ref signature = attr(inspect.get(), "Signature");
  return call_one(signature.get(), params.get());
}

// Stores straight into tp_dict instead of going through setattr, then PyType_Modified drops cached
// lookups so the new attribute is found. The dict keeps its own reference to the descriptor.
void set_class_signature(PyTypeObject *type, const Signature &sig) {
  if (!(class_signature_type.tp_flags & Py_TPFLAGS_READY))
    check(PyType_Ready(&class_signature_type));
  Ref signature = signature_object(sig);
  auto *d = PyObject_New(ClassSignature, &class_signature_type);
  if (!d) throw_set();
  d->owner = type;
  d->signature = signature.release();
  Ref descriptor = Ref::steal(reinterpret_cast<PyObject *>(d));
  check(PyDict_SetItemString(type->tp_dict, "__signature__", descriptor.get()));
  PyType_Modified(type);
}

}  // namespace vestrel::pyrt
