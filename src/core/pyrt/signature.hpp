// What inspect.signature() shows for a class whose constructor binds with
// one of our Signatures: its __doc__ is fixed and carries no text signature,
// so the class gets a `__signature__` instead.
#pragma once

#include <Python.h>

#include "args.hpp"
#include "ref.hpp"

namespace vestrel::pyrt {

// An inspect.Signature with `sig`'s parameters, in order: positional or
// keyword, then keyword-only, each with its default (None for an object
// parameter). Throws PyErrSet.
Ref signature_object(const Signature &sig);

// Sets `type.__signature__` to a descriptor that gives `sig` on `type`
// itself and None on its subclasses and instances (inspect then looks
// further: a subclass's own __init__ has a signature of its own). Throws
// PyErrSet.
void set_class_signature(PyTypeObject *type, const Signature &sig);

}  // namespace vestrel::pyrt
