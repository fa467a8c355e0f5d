/*
 * Builds native extension classes from their static ClassDef tables. prepare_class fills in each
 * method's names, signature and code object. init_class fills and readies the PyTypeObject, stores
 * the vtable capsule, publishes the type in the module dict and installs the pickling defaults.
 * bind_methods then creates the function objects and stores them in the type's dict, which
 * PyType_Ready has created, so it runs after both. Instances come from allocate, which writes the
 * vtable pointer and resets fields, followed by construct, which binds the arguments, runs the
 * constructor body and adds a traceback frame when it fails.
 */
#include "class_runtime.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "call.hpp"
#include "code.hpp"
#include "signature.hpp"
#include "traceback.hpp"

namespace vestrel::pyrt {

// __reduce__ takes no parameters other than self.
const Signature kReduceSig{.name = "__reduce__"};
namespace {
const Param kStateParam[] = {{"__pyx_state"}};
}  // namespace
const Signature kSetstateSig{
    .name = "__setstate__", .params = kStateParam, .nparams = 1, .nrequired = 1};

namespace {

// ------------------------------------------------------------ pickling

Ref refuse_pickle(PyObject *, BoundArgs &) {
  // raise always throws, so this body never returns a value.
  raise(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
}

// The refusal a class with a constructor gets where it names no pickling of
// its own; it says it is defined where the module says.
void default_refusal(Method &m, const char *name, const Signature &sig, const ClassModule &module) {
  // An entry whose table already names the method is left as it is.
  if (m.name) return;
  m = {.name = name, .line = module.line, .sig = sig, .body = refuse_pickle, .file = module.file};
}

// The steps of the pickling set-up: a class that customises pickling itself
// (its own __getstate__ or __reduce_ex__, or a __reduce__ of its own) is left
// alone.
void setup_reduce(ClassDef &c) {
  PyObject *type = reinterpret_cast<PyObject *>(c.type);
  PyObject *object = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
  // True when the type lacks the attribute or has the very object that object has; a lookup error
  // other than AttributeError propagates.
  auto same_as_object = [&](const char *name) {
    Ref mine = Ref::steal(PyObject_GetAttrString(type, name));
    if (!mine) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_set();
      PyErr_Clear();
      return true;
    }
    Ref base = check(PyObject_GetAttrString(object, name));
    return mine.get() == base.get();
  };
  if (!same_as_object("__getstate__")) return;
  if (!same_as_object("__reduce_ex__")) return;
  // Borrowed from the type's own dict; null when the class itself defines no __reduce__.
  PyObject *own = PyDict_GetItemString(c.type->tp_dict, "__reduce__");
  // The default goes in when __reduce__ is object's own, or when the entry in the type's own dict
  // passes is_function; any other custom __reduce__ is kept.
  if (!same_as_object("__reduce__") && !(own && is_function(own))) return;
  Ref reduce = make_method_function(c.reduce);
  check(PyDict_SetItemString(c.type->tp_dict, "__reduce__", reduce.get()));
  // A __setstate__ already in the type's own dict is kept.
  if (!PyDict_GetItemString(c.type->tp_dict, "__setstate__")) {
    Ref setstate = make_method_function(c.setstate);
    check(PyDict_SetItemString(c.type->tp_dict, "__setstate__", setstate.get()));
  }
  // The dict was written directly, so the type's attribute cache must be invalidated.
  PyType_Modified(c.type);
}

// ------------------------------------------------------------ functions

void make_method_code(Method &m) {
  const Signature &sig = m.fn.sig;
  // Room for self plus up to kMaxParams named parameters.
  const char *params[kMaxParams + 1];
  int n = 0;
  if (m.fn.owner) params[n++] = "self";
  for (int i = 0; i < sig.nparams; ++i) params[n++] = sig.params[i].name;
  // Only positional-or-keyword names go into the code object; a *args signature adds "excinfo" as
  // the extra name.
  CodeSpec spec{m.fn.name,      m.fn.qualname, params,   n, sig.varargs ? "excinfo" : nullptr,
                m.fn.coroutine, m.file,        m.fn.line};
  Ref code = make_code(spec);
  // A failed earlier import may have left one behind.
  Ref old = Ref::steal(m.code);
  m.code = code.release();
}

}  // namespace

Ref make_method_function(const Method &m) {
  FunctionAttrs attrs{};
  attrs.module_name = m.module->name_obj;
  attrs.globals = m.module->dict;
  attrs.code = m.code;
  // Coroutine methods carry the coroutine marker; all other methods carry False.
  Ref marker = m.fn.coroutine ? coroutine_marker() : Ref::borrow(Py_False);
  attrs.is_coroutine = marker.get();
  Ref annotations;
  if (m.defaults) attrs.defaults = *m.defaults;
  if (m.returns_none) {
    annotations = check(Py_BuildValue("{ss}", "return", "None"));
    attrs.annotations = annotations.get();
  }
  return make_function(m.fn, attrs, m.file);
}

void prepare_methods(std::span<Method> methods, const ClassModule &module, const char *class_name,
                     PyTypeObject *owner, const char *file) {
  for (Method &m : methods) {
    if (!m.file) m.file = file;
    if (!m.file) std::abort();  // a table entry without its source is a build error
    m.module = &module;
    // The explicit qualname wins; otherwise it is "Class.method", or the bare name without a
    // class. Method "close" of class "Pool" gives "Pool.close" and a traceback text of the module
    // name followed by ".Pool.close".
    m.qualname_text = m.qualname   ? m.qualname
                      : class_name ? std::string(class_name) + "." + m.name
                                   : std::string(m.name);
    m.traceback_text =
        m.traceback_name ? m.traceback_name : std::string(module.name) + "." + m.qualname_text;
    Signature sig = m.sig;
    if (!sig.name) sig.name = m.name;
    // fn stores c_str pointers into m's strings, which stay valid only while those strings are not
    // reassigned.
    m.fn = {m.name, m.qualname_text.c_str(),   m.doc, m.traceback_text.c_str(), sig, m.body,
            owner,  m.kind == Kind::coroutine, m.line};
    // The code object is built from fn, so fn must be filled first.
    make_method_code(m);
  }
}

void prepare_class(ClassDef &c, const ClassModule &module) {
  c.module = &module;
  default_refusal(c.reduce, "__reduce__", kReduceSig, module);
  default_refusal(c.setstate, "__setstate__", kSetstateSig, module);
  prepare_methods(c.methods, module, c.short_name, c.type, c.file);
  // reduce and setstate go through the same preparation, each as a one-element span.
  prepare_methods(std::span(&c.reduce, 1), module, c.short_name, c.type, c.file);
  prepare_methods(std::span(&c.setstate, 1), module, c.short_name, c.type, c.file);
}

const FunctionSpec &spec_of(const ClassDef &c, const char *name) {
  for (const Method &m : c.methods)
    if (std::string_view(m.fn.name) == name) return m.fn;
  // Reached only when no method has that name; the process is aborted.
  std::abort();  // a name missing from our own tables is a build error
}

// ------------------------------------------------------------ the type

namespace {

// Fills the type on the first call; a later import after a failed one
// leaves it as it is.
void fill_type(ClassDef &c) {
  PyTypeObject &type = *c.type;
  const TypeSlots &slots = c.slots;
  // A set tp_name means an earlier call already filled the type.
  if (type.tp_name) return;
  c.full_name = std::string(c.module->name) + "." + c.short_name;
  // The static type object starts with one reference, and its own type is type.
  Py_SET_REFCNT(&type, 1);
  Py_SET_TYPE(&type, &PyType_Type);
  type.tp_name = c.full_name.c_str();
  type.tp_basicsize = slots.basicsize;
  type.tp_dealloc = slots.dealloc;
  // Every class made here is subclassable and tracked by the garbage collector.
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  if (slots.finalize) type.tp_flags |= Py_TPFLAGS_HAVE_FINALIZE;
  type.tp_finalize = slots.finalize;
  type.tp_doc = slots.doc;
  type.tp_traverse = slots.traverse;
  // Without a clear slot, reset_fields also serves as tp_clear.
  type.tp_clear = slots.clear ? slots.clear : c.reset_fields;
  type.tp_init = slots.init;
  type.tp_new = slots.new_;
}

}  // namespace

void init_class(ClassDef &c) {
  fill_type(c);
  // PyType_Ready runs only once; on a later import the type is already ready.
  if (!(c.type->tp_flags & Py_TPFLAGS_READY) && PyType_Ready(c.type) < 0) throw_set();
  // The capsule has no name and no destructor, so it never frees the vtable.
  Ref capsule = check(PyCapsule_New(c.vtable, nullptr, nullptr));
  check(PyDict_SetItemString(c.type->tp_dict, "__pyx_vtable__", capsule.get()));
  PyType_Modified(c.type);
  if (c.constructor.sig) set_class_signature(c.type, *c.constructor.sig);
  check(PyDict_SetItemString(c.module->dict, c.short_name, reinterpret_cast<PyObject *>(c.type)));
  try {
    setup_reduce(c);
  } catch (const PyErrSet &) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", c.type->tp_name);
    throw;
  }
}

void bind_methods(const ClassDef &c) {
  for (Method &m : c.methods) {
    Ref fn = make_method_function(m);
    Ref key = check(PyUnicode_InternFromString(m.fn.name));
    const std::string_view name = m.fn.name;
    // "__secret" in class "Pool" is stored as "_Pool__secret", while dunder names such as
    // "__len__" keep their own name.
    if (name.starts_with("__") && !name.ends_with("__")) {
      // Class-private names are stored mangled, as Python would.
      key = check(PyUnicode_FromFormat("_%s%s", c.short_name, m.fn.name));
    }
    check(PyDict_SetItem(c.type->tp_dict, key.get(), fn.get()));
    PyType_Modified(c.type);
  }
}

// ------------------------------------------------------------ overrides

bool overridden(const ClassDef &c, PyObject *self, const char *name) {
  Ref key = check(PyUnicode_InternFromString(name));
  // spec_of aborts when the name is missing from the class's table.
  return static_cast<bool>(find_override(self, key.get(), spec_of(c, name)));
}

Ref call_override(PyObject *self, const char *name, const FunctionSpec &own,
                  std::initializer_list<PyObject *> args) {
  Ref key = check(PyUnicode_InternFromString(name));
  Ref override = find_override(self, key.get(), own);
  // An empty Ref means there is no override, and the caller runs its own implementation.
  if (!override) return Ref();
  Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals, so borrow and release give each slot its own reference.
  for (PyObject *a : args) PyTuple_SET_ITEM(tuple.get(), i++, Ref::borrow(a).release());
  return call_tuple(override.get(), tuple.get(), nullptr);
}

// ------------------------------------------------------------ construction

namespace {

// The table pointer sits right after the object header in every layout.
Ref allocate(const ClassDef &c, PyTypeObject *type) {
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) throw_set();
  *reinterpret_cast<void **>(reinterpret_cast<char *>(self.get()) + sizeof(PyObject)) = c.vtable;
  // Fields are reset before any constructor code runs.
  c.reset_fields(self.get());
  return self;
}

void construct(const ClassDef &c, PyObject *self, PyObject *args, PyObject *kwds) {
  const Constructor &k = c.constructor;
  try {
    BoundArgs a;
    bind(*k.sig, args, kwds, a);
    k.body(self, a);
  } catch (...) {
    // Any exception, native or PyErrSet, becomes the Python error indicator. A frame named
    // "module.Class.<constructor name>" at the constructor's line is added, and a plain PyErrSet
    // is thrown on.
    set_error_from_current_exception();
    const std::string where = std::string(c.module->name) + "." + c.short_name + "." + k.sig->name;
    add_traceback(where.c_str(), c.file, k.line);
    throw PyErrSet{};
  }
}

}  // namespace

PyObject *new_instance(const ClassDef &c, PyTypeObject *type, PyObject *args,
                       PyObject *kwds) noexcept {
  return guarded<PyObject *>(nullptr, [&] {
    Ref self = allocate(c, type);
    // When construct throws, self's Ref releases the partly built object.
    construct(c, self.get(), args, kwds);
    return self.release();
  });
}

PyObject *new_blank_instance(const ClassDef &c, PyTypeObject *type) noexcept {
  // Allocates and resets fields without binding arguments or running the constructor.
  return guarded<PyObject *>(nullptr, [&] { return allocate(c, type).release(); });
}

int init_instance(const ClassDef &c, PyObject *self, PyObject *args, PyObject *kwds) noexcept {
  // In the tp_init protocol, 0 means success and -1 means failure with the error indicator set.
  return guarded(-1, [&] {
    construct(c, self, args, kwds);
    return 0;
  });
}

}  // namespace vestrel::pyrt
