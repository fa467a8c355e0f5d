// Classes described the way Cython builds them: static types with an
// exported C-level method table (`__pyx_vtable__`), object fields that read
// None rather than null, a constructor run by tp_new or tp_init, Python-visible
// functions bound into the class dict (with their code objects and
// traceback names), the default pickling refusal, and the override dispatch
// of the table's entries to a Python subclass's methods. A module describes
// its classes with ClassDef and Method tables; its exec step prepares,
// readies and binds them, naming the module (ClassModule).
#pragma once

#include <Python.h>

#include <initializer_list>
#include <span>
#include <string>
#include <utility>

#include "args.hpp"
#include "error.hpp"
#include "function.hpp"
#include "ref.hpp"

namespace vestrel::pyrt {

// A source file's path from the package root ("vestrel/utils/corvane/x.cpp"),
// for traceback entries and code objects: with `__FILE__`, each names the
// file and line that really hold the function.
constexpr const char *source_path(const char *file) {
  const char *after = file;
  for (const char *p = file; *p; ++p)
    if ((p[0] == '/' || p[0] == '\\') && p[1] == 's' && p[2] == 'r' && p[3] == 'c' &&
        (p[4] == '/' || p[4] == '\\'))
      after = p + 5;
  return after;
}

// The module whose classes these are, as its caller names it.
struct ClassModule {
  const char *name;  // dotted: prefixes type names and traceback names
  // Where the module's shared functions (the pickling refusal) are said to
  // be defined: source_path(__FILE__) and a line of that file.
  const char *file;
  int line;
  // Set by the exec step and kept for the process.
  PyObject *name_obj = nullptr;  // `name` as str: every function's __module__
  PyObject *dict = nullptr;      // the module namespace (borrowed): __globals__
};

enum class Kind { function, coroutine };

// One Python-visible function as a table lists it. The names it goes by
// come from its class when the module is set up (qualname "<Class>.<name>",
// traceback name "<module>.<qualname>"), so an entry says only what is its
// own.
struct Method {
  const char *name;
  int line = 0;               // first line, for __code__ and traceback entries
  const char *doc = nullptr;  // the signature line
  Signature sig = {};         // sig.name is `name` unless given
  FunctionBody body = nullptr;
  Kind kind = Kind::function;
  PyObject *const *defaults = nullptr;   // __defaults__: where the module keeps the tuple
  bool returns_none = false;             // __annotations__ {'return': 'None'}
  const char *file = nullptr;            // source_path(__FILE__); the class's file if null
  const char *qualname = nullptr;        // where it is not "<Class>.<name>"
  const char *traceback_name = nullptr;  // where it is not "<module>.<qualname>"

  // Filled by the exec step (prepare_methods) and kept for the process.
  FunctionSpec fn{};
  std::string qualname_text{}, traceback_text{};
  PyObject *code = nullptr;
  const ClassModule *module = nullptr;
};

// Replaces an object field's reference (type slots and constructors only).
inline void set_field(PyObject *&field, Ref value) noexcept {
  Ref old = Ref::steal(field);
  field = value.release();
}

// A class's object fields, in layout order: traversal visits them, clearing
// sets them to None (after allocation and after a cycle clear, fields read
// None, never null), deallocation drops them.
template <class Self, PyObject *Self::*...Fields>
struct ObjectFields {
  static int traverse(PyObject *o, visitproc visit, void *arg) noexcept {
    Self *self = reinterpret_cast<Self *>(o);
    int r = 0;
    ((r = r ? r : (self->*Fields ? visit(self->*Fields, arg) : 0)), ...);
    return r;
  }
  static void reset(Self *self) noexcept { (set_field(self->*Fields, Ref::borrow(Py_None)), ...); }
  // tp_clear.
  static int clear(PyObject *o) noexcept {
    reset(reinterpret_cast<Self *>(o));
    return 0;
  }
  static void release(Self *self) noexcept {
    auto drop = [](PyObject *&field) { Ref::steal(std::exchange(field, nullptr)); };
    (drop(self->*Fields), ...);
  }
};

// A class's constructor (`__cinit__`, run by tp_new; or `__init__`, run by
// tp_init): its parameters and its body, which receives them bound.
struct Constructor {
  const Signature *sig;
  void (*body)(PyObject *self, BoundArgs &args);
  int line;
};

// The type slots each class sets; the rest are the same for all: static,
// garbage-collected, subclassable from Python, named "<module>.<short name>".
struct TypeSlots {
  Py_ssize_t basicsize;
  destructor dealloc;
  traverseproc traverse;
  newfunc new_;
  inquiry clear = nullptr;  // the class's reset_fields unless given
  destructor finalize = nullptr;
  initproc init = nullptr;
  const char *doc = nullptr;
};

struct ClassDef {
  const char *short_name;
  const char *file;  // source_path(__FILE__) of the file that defines the class
  PyTypeObject *type;
  void *vtable;               // exported as __pyx_vtable__, stored in every instance
  inquiry reset_fields;       // ObjectFields::clear
  Constructor constructor;    // null body: none
  std::span<Method> methods;  // bound into the class dict, in this order
  // Installed as __reduce__ and __setstate__ by the pickling set-up; without
  // a name, the refusal of a class with a constructor.
  Method reduce = {nullptr};
  Method setstate = {nullptr};
  TypeSlots slots;
  std::string full_name{};              // the type's name, kept for the process
  const ClassModule *module = nullptr;  // set by prepare_class
};

// The signatures of __reduce__ and __setstate__, for a class's own pickling.
extern const Signature kReduceSig;
extern const Signature kSetstateSig;

// The FunctionSpec of the class's Python-visible function `name`.
const FunctionSpec &spec_of(const ClassDef &c, const char *name);

// Allocates an instance (table pointer stored, object fields None) and runs
// the class's constructor on it: tp_new of a class with `__cinit__`.
PyObject *new_instance(const ClassDef &c, PyTypeObject *type, PyObject *args,
                       PyObject *kwds) noexcept;
// Allocates a blank instance only: tp_new of a class whose unpickling starts
// from one.
PyObject *new_blank_instance(const ClassDef &c, PyTypeObject *type) noexcept;
// Runs the class's constructor: tp_init.
int init_instance(const ClassDef &c, PyObject *self, PyObject *args, PyObject *kwds) noexcept;

template <ClassDef &C>
PyObject *class_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept {
  return new_instance(C, type, args, kwds);
}
template <ClassDef &C>
PyObject *class_new_blank(PyTypeObject *type, PyObject *, PyObject *) noexcept {
  return new_blank_instance(C, type);
}
template <ClassDef &C>
int class_init(PyObject *self, PyObject *args, PyObject *kwds) noexcept {
  return init_instance(C, self, args, kwds);
}

// Names the class's functions (see Method) and makes their code objects.
void prepare_class(ClassDef &c, const ClassModule &module);
// The same for functions outside a class (`class_name` null) or local to one.
// `file` is where they are defined, unless a method names its own.
void prepare_methods(std::span<Method> methods, const ClassModule &module, const char *class_name,
                     PyTypeObject *owner, const char *file);

// Fills and readies the class's type, exports its table as
// `__pyx_vtable__`, sets it as a module attribute and runs the pickling
// set-up. After prepare_class.
void init_class(ClassDef &c);

// Binds the class's Python-visible functions into its dict.
void bind_methods(const ClassDef &c);

// A function object for a prepared method.
Ref make_method_function(const Method &m);

// For C-level entries called with the override flag 0: calls the Python
// subclass's override of `name` with `args` if there is one and returns
// its result; null when the entry's own body should run.
Ref call_override(PyObject *self, const char *name, const FunctionSpec &own,
                  std::initializer_list<PyObject *> args);

// Whether a Python subclass replaced the class's function `name` on `self`.
bool overridden(const ClassDef &c, PyObject *self, const char *name);

// An entry's override check and body in one: with the flag 0, a Python
// subclass's method `name` of `c` runs with `args` instead of `body`.
// Errors are left set for the caller, as the table's entries report them.
template <class F>
void run_entry(const ClassDef &c, PyObject *self, int override_flag, const char *name,
               std::initializer_list<PyObject *> args, F &&body) noexcept {
  guarded(0, [&] {
    if (override_flag == 0 && call_override(self, name, spec_of(c, name), args)) return 0;
    body();
    return 0;
  });
}

}  // namespace vestrel::pyrt
