/*
 * Binds a Python call's positional and keyword arguments to a Signature's parameter table and
 * converts each bound argument to its kind. Both bind entry points wrap the keywords in a Keywords
 * view (vectorcall names with their trailing values, or a dict) and pass it to bind_impl.
 * bind_impl places the positionals, looks up each remaining parameter by name, reports count and
 * keyword errors in CPython's wording, and ends with convert. Every failure sets the Python error
 * indicator and leaves through throw_set, so callers see PyErrSet.
 */
#include "args.hpp"

#include <climits>

#include "error.hpp"

namespace vestrel::pyrt {

namespace {

// With nrequired 1 and nparams 3, 0 given reads "at least 1 positional argument (0 given)" and 4
// given reads "at most 3 positional arguments (4 given)"; %.1s prints the plural "s" or nothing.
[[noreturn]] void raise_count(const Signature &sig, Py_ssize_t given) {
  const bool exact = sig.nrequired == sig.nparams;
  const bool too_few = given < sig.nrequired;
  const Py_ssize_t expected = too_few ? sig.nrequired : sig.nparams;
  const char *how = exact ? "exactly" : too_few ? "at least" : "at most";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               sig.name, how, expected, expected == 1 ? "" : "s", given);
  throw_set();
}

// Compares the key with every positional and keyword-only name in order and gives -1 when none
// matches; the caller has already checked that the key is a str.
int param_index(const Signature &sig, PyObject *key) {
  for (int i = 0; i < sig.total(); ++i)
    if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name) == 0) return i;
  return -1;
}

// Keywords as parallel (names, values) of length n, from a vectorcall or a
// dict; the dict is walked once into a small buffer-free view.
struct Keywords {
  // Vectorcall form.
  PyObject *kwnames = nullptr;
  // values[i] belongs to the i-th name in kwnames; in a vectorcall these values follow the
  // positionals in the same array.
  PyObject *const *values = nullptr;
  // Dict form.
  PyObject *dict = nullptr;

  Py_ssize_t size() const noexcept {
    if (kwnames) return PyTuple_GET_SIZE(kwnames);
    return dict ? PyDict_GET_SIZE(dict) : 0;
  }
  // Calls f(key, value) in order until it returns true.
  template <class F>
  void each(F &&f) const {
    if (kwnames) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
        if (f(PyTuple_GET_ITEM(kwnames, i), values[i])) return;
    } else if (dict) {
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(dict, &pos, &key, &value))
        if (f(key, value)) return;
    }
  }
  // Gives the borrowed value of the first str key equal to name, or null. Keys that are not str
  // are skipped here and reported by check_keywords.
  PyObject *find(const char *name) const {
    PyObject *found = nullptr;
    each([&](PyObject *key, PyObject *value) {
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) {
        found = value;
        return true;
      }
      return false;
    });
    return found;
  }
};

// Reports the first keyword, in call order, that does not bind.
void check_keywords(const Signature &sig, const Keywords &kw, Py_ssize_t nargs) {
  // Every path either throws or returns false, so the walk covers all keywords and stops at the
  // first bad one. A *args signature passes nparams as nargs, so a keyword that names a positional
  // parameter is reported as given twice.
  kw.each([&](PyObject *key, PyObject *) {
    if (!PyUnicode_Check(key)) {
      // A function with no parameters and no *args gets the message without its name.
      if (sig.total() == 0 && !sig.varargs)
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      else
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
      throw_set();
    }
    const int i = param_index(sig, key);
    if (i < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
      throw_set();
    }
    // i < nargs means a positional argument has already filled this parameter.
    if (i < nargs) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name,
                   key);
      throw_set();
    }
    return false;
  });
}

void convert(const Signature &sig, BoundArgs &out) {
  for (int i = 0; i < sig.total(); ++i) {
    const Param &p = sig.params[i];
    Arg &a = out.arg[i];
    // When a parameter is not given, its defaults are copied in and obj stays null; the earlier
    // count checks have already refused a missing required parameter.
    if (!a.given()) {
      a.size = p.default_size;
      a.flag = p.default_flag;
      continue;
    }
    // For object, str_or_none and tuple_or_none the borrowed obj is itself the value; the last two
    // kinds only check its type.
    switch (p.kind) {
      case ArgKind::object:
        break;
      case ArgKind::size:
        a.size = to_size_t(a.obj);
        break;
      case ArgKind::flag:
        a.flag = to_flag(a.obj);
        break;
      case ArgKind::str_or_none:
        check_exact_or_none(a.obj, &PyUnicode_Type, p.name);
        break;
      case ArgKind::tuple_or_none:
        check_exact_or_none(a.obj, &PyTuple_Type, p.name);
        break;
      case ArgKind::int32:
        a.i32 = to_int32(a.obj);
        break;
    }
  }
}

void bind_impl(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, const Keywords &kw,
               BoundArgs &out) {
  if (sig.varargs) {
    // Everything after the named parameters is collected; keywords are refused.
    if (nargs < sig.nrequired) raise_count(sig, nargs);
    if (kw.size() > 0) check_keywords(sig, kw, sig.nparams);
    // named is min(nargs, nparams). With nparams 2 and nargs 5, two arguments are bound and rest
    // is a tuple of three.
    const Py_ssize_t named = nargs < sig.nparams ? nargs : sig.nparams;
    for (Py_ssize_t i = 0; i < named; ++i) out.arg[i].obj = args[i];
    Ref rest = check(PyTuple_New(nargs - named));
    for (Py_ssize_t i = named; i < nargs; ++i)
      PyTuple_SET_ITEM(rest.get(), i - named, Ref::borrow(args[i]).release());
    out.rest = std::move(rest);
    convert(sig, out);
    return;
  }
  if (nargs > sig.nparams) raise_count(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out.arg[i].obj = args[i];
  if (kw.size() > 0) {
    Py_ssize_t used = 0;
    // Parameters below nargs are already bound, so the lookup by name starts at nargs. A required
    // parameter with no keyword raises the count error with i as the given count: with nrequired
    // 3, two positionals and no keyword for the third, the message says "(2 given)".
    for (int i = static_cast<int>(nargs); i < sig.total(); ++i) {
      PyObject *value = kw.find(sig.params[i].name);
      if (value) {
        out.arg[i].obj = value;
        ++used;
      } else if (i < sig.nrequired) {
        raise_count(sig, i);
      }
    }
    // When every keyword bound a parameter, used equals the keyword count and the slower check is
    // skipped. Otherwise check_keywords finds the unknown, non-str or duplicated keyword; a
    // duplicate also covers a keyword that names a positional already given, which find never
    // looked at.
    if (used < kw.size()) check_keywords(sig, kw, nargs);
  } else if (nargs < sig.nrequired) {
    raise_count(sig, nargs);
  }
  convert(sig, out);
}

// The result of __int__ for an object that is not an int.
Ref int_of(PyObject *o) {
  PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
  if (!nb || !nb->nb_int) raise(PyExc_TypeError, "an integer is required");
  // check throws when nb_int returned null; r owns the result.
  Ref r = check(nb->nb_int(o));
  if (PyLong_CheckExact(r.get())) return r;
  if (PyLong_Check(r.get())) {
    // A strict int subclass is accepted after a DeprecationWarning; the warning call itself can
    // raise when warnings are errors.
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return an "
                         "instance of a strict subclass of int is deprecated, and may be removed "
                         "in a future version of Python.",
                         Py_TYPE(r.get())->tp_name) < 0)
      throw_set();
    return r;
  }
  PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
               Py_TYPE(r.get())->tp_name);
  throw_set();
}

// Points `o` at an int: itself, or int(o), which the returned handle keeps.
Ref as_int(PyObject *&o) {
  // An int or int subclass is used as is, and the empty Ref holds nothing. Otherwise o is
  // repointed at the converted int, which only the returned Ref keeps alive, so the caller must
  // hold that Ref while it uses o.
  if (PyLong_Check(o)) return Ref();
  Ref converted = int_of(o);
  o = converted.get();
  return converted;
}

}  // namespace

std::size_t to_size_t(PyObject *o) {
  Ref converted = as_int(o);
  int overflow = 0;
  // Out of range shows in overflow (+1 above, -1 below) rather than as an error, with -1 returned;
  // -1 together with a set indicator is a real failure.
  const long long small = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (small == -1 && PyErr_Occurred()) throw_set();
  // Negative values, in range or below it, are refused. Values above LLONG_MAX go through the
  // unsigned conversion, which raises OverflowError past ULLONG_MAX.
  if (overflow < 0 || (overflow == 0 && small < 0))
    raise(PyExc_OverflowError, "can't convert negative value to size_t");
  if (overflow == 0) return static_cast<std::size_t>(small);
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_set();
  return static_cast<std::size_t>(v);
}

long to_int32(PyObject *o) {
  Ref converted = as_int(o);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw_set();
  // The checksum travels as a C long, 32 bits on the platforms that wrote it.
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX)
    raise(PyExc_OverflowError, "Python int too large to convert to C long");
  return static_cast<long>(v);
}

bool to_flag(PyObject *o) {
  // PyObject_IsTrue returns -1 when __bool__ or __len__ raised.
  const int r = PyObject_IsTrue(o);
  if (r < 0) throw_set();
  return r != 0;
}

void check_exact_or_none(PyObject *o, PyTypeObject *type, const char *param) {
  // The type check is exact, so subclasses of str or tuple are refused.
  if (o == Py_None || Py_TYPE(o) == type) return;
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
               type->tp_name, Py_TYPE(o)->tp_name);
  throw_set();
}

void bind(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
          BoundArgs &out) {
  Keywords kw;
  // An empty kwnames tuple counts as no keywords at all.
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    kw.kwnames = kwnames;
    kw.values = args + nargs;
  }
  bind_impl(sig, args, nargs, kw, out);
}

void bind(const Signature &sig, PyObject *args, PyObject *kwargs, BoundArgs &out) {
  Keywords kw;
  kw.dict = kwargs;
  // &PyTuple_GET_ITEM(args, 0) points at the tuple's own item array, so the tuple form reuses the
  // vectorcall path without copying; a null kwargs gives a keyword size of 0.
  bind_impl(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), kw, out);
}

}  // namespace vestrel::pyrt
