// AsyncDispatcher: its type, its method table and its Python-visible
// methods. The entries themselves are in async_dispatcher_entries.cpp.
#include "async_dispatcher.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "async_dispatcher_entries.hpp"
#include "dispatcher_private.hpp"
#include "platform/wake.hpp"
#include "pyrt/error.hpp"
#include "pyrt/exit_unwind.hpp"
#include "pyrt/traceback.hpp"
#include "reader_steps.hpp"
#include "vestrel/corvane.h"

namespace vestrel::corvane {

namespace {

using pyrt::ArgKind;
using pyrt::BoundArgs;
using pyrt::Ref;
using Self = VestrelAsyncDispatcher;

static_assert(offsetof(Self, vtab) == sizeof(PyObject));
static_assert(offsetof(Self, _q) == sizeof(PyObject) + 8);
static_assert(offsetof(Self, _fd) == offsetof(Self, _q) + 8);
static_assert(offsetof(Self, _addr) == offsetof(Self, _fd) + 8);
static_assert(offsetof(Self, _push_fn) == offsetof(Self, _addr) + 16);
static_assert(offsetof(Self, _pop_fn) == offsetof(Self, _push_fn) + 8);
static_assert(offsetof(Self, _callback) == offsetof(Self, _pop_fn) + 8);
static_assert(offsetof(Self, _sock) == offsetof(Self, _callback) + 8);
static_assert(offsetof(Self, _task) == offsetof(Self, _sock) + 8);
static_assert(sizeof(void *) != 8 || sizeof(Self) == 96);  // the described size
static_assert(sizeof(VestrelSockAddrIn) == sizeof(platform::Ipv4Address));
static_assert(VESTREL_NO_SOCKET == platform::kNoSocket);

VestrelAsyncDispatcher_VTable vtable = {
    .setup = async::setup,
    .push = async::push,
    .push_var = async::push_var,
    // The described names of the one-take slots.
    ._try_pop = take_one_slot<Self, false>,
    ._try_pop_var = take_one_slot<Self, true>,
    .try_push = async::try_push,
    .try_push_var = async::try_push_var,
};

PyTypeObject type{};

Self *as_self(PyObject *o) {
  return reinterpret_cast<Self *>(o);
}

using Fields = ObjectFields<Self, &Self::_q, &Self::_callback, &Self::_sock, &Self::_task>;

// ------------------------------------------------------------ construction

constexpr pyrt::Param kCinitParams[] = {
    {"callback"},
    {"capacity", ArgKind::size, 16384},
    {"slot_size", ArgKind::size, 2048},
    {"overwrite", ArgKind::flag},
    {"zerocopy", ArgKind::flag},
    {"variable_size", ArgKind::flag},
    // Keyword-only: the opt-ins (dispatcher_private.hpp).
    {"idle_wakes", ArgKind::flag},
    {"batch", ArgKind::size},
};
constexpr pyrt::Signature kCinit{
    .name = "__cinit__", .params = kCinitParams, .nparams = 6, .nrequired = 1, .nkwonly = 2};

// The position of a constructor argument, by name: checked against the table
// while compiling, as is the signature's count of it.
static_assert(pyrt::describes(kCinit, kCinitParams));
consteval int cinit_arg(std::string_view name) {
  return pyrt::param_index(kCinitParams, name);
}

const int kCinitLine = __LINE__ + 1;
void construct(PyObject *o, BoundArgs &a) {
  Self *self = as_self(o);
  const bool variable_size = a[cinit_arg("variable_size")].flag;
  set_field(self->_callback, Ref::borrow(a[cinit_arg("callback")].obj));
  Ref q = make_queue({{"slot_size", size_obj(a[cinit_arg("slot_size")].size)},
                      {"capacity", size_obj(a[cinit_arg("capacity")].size)},
                      {"overwrite", bool_obj(a[cinit_arg("overwrite")].flag)},
                      {"zerocopy", bool_obj(a[cinit_arg("zerocopy")].flag)}});
  attach_private(q.get(), a[cinit_arg("idle_wakes")].flag, a[cinit_arg("batch")].size);
  set_field(self->_q, std::move(q));
  self->_fd = VESTREL_NO_SOCKET;
  self->_push_fn = variable_size ? vtable.push_var : vtable.push;
  self->_pop_fn = variable_size ? vtable._try_pop_var : vtable._try_pop;
}

// ------------------------------------------------------------ type slots

// Destruction runs close first. It runs as the finalizer, so that an object
// that close (or whoever receives its error report) keeps a reference to is
// resurrected by the interpreter rather than freed while still referenced.
void tp_finalize(PyObject *o) noexcept {
  pyrt::SavedError saved;
  // close() is a Python method here (a subclass may override it): call it
  // by name.
  Ref r = Ref::steal(pyrt::into_python([&] { return PyObject_CallMethod(o, "close", nullptr); }));
  if (!r) pyrt::write_unraisable("vestrel.utils.corvane.corvane.AsyncDispatcher.__dealloc__");
}

void tp_dealloc(PyObject *o) noexcept {
  if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // resurrected
  PyObject_GC_UnTrack(o);
  Fields::release(as_self(o));
  Py_TYPE(o)->tp_free(o);
}

// ------------------------------------------------------------ Python methods

const pyrt::Param kHost[] = {{"host", ArgKind::str_or_none}};
const pyrt::Param kReaderParams[] = {{"loop"}, {"sock"}};

Ref py_stats(PyObject *o, BoundArgs &) {
  return stats_dict(as_self(o)->_q, true);
}

Method methods[] = {
    {.name = "setup",
     .line = __LINE__,
     .doc = "AsyncDispatcher.setup(self, str host='127.0.0.1') -> void",
     .sig = {.params = kHost, .nparams = 1},
     .body = setup_method<Self>,
     .defaults = &state.host_defaults},
    {.name = "_reader",
     .line = __LINE__,
     .doc = "AsyncDispatcher._reader(self, loop, sock)",
     .sig = {.params = kReaderParams, .nparams = 2, .nrequired = 2},
     .body = async::reader,
     .kind = Kind::coroutine},
    {.name = "close",
     .line = __LINE__,
     .doc = "AsyncDispatcher.close(self) -> None",
     .body = async::close,
     .returns_none = true},
    {.name = "stats",
     .line = __LINE__,
     .doc = "AsyncDispatcher.stats(self) -> dict",
     .body = py_stats},
    {.name = "wait_closed",
     .line = __LINE__,
     .doc = "AsyncDispatcher.wait_closed(self)\n\nWait until the reader task has ended "
            "(close() ends it); raises what it ended with, if it failed.",
     .body = async::wait_closed,
     .kind = Kind::coroutine},
    {.name = "__aenter__",
     .line = __LINE__,
     .doc = "AsyncDispatcher.__aenter__(self)\n\nsetup(), then the dispatcher.",
     .body = async::aenter,
     .kind = Kind::coroutine},
    {.name = "__aexit__",
     .line = __LINE__,
     .doc = "AsyncDispatcher.__aexit__(self, *excinfo)\n\nclose(), then wait_closed().",
     .sig = {.varargs = true},
     .body = async::aexit,
     .kind = Kind::coroutine},
};

ClassDef def = {
    .short_name = "AsyncDispatcher",
    .file = source_path(__FILE__),
    .type = &type,
    .vtable = &vtable,
    .reset_fields = Fields::clear,
    .constructor = {.sig = &kCinit, .body = construct, .line = kCinitLine},
    .methods = methods,
    .slots = {.basicsize = sizeof(Self),
              .dealloc = tp_dealloc,
              .traverse = FieldsAndReader<Self, Fields>::traverse,
              .new_ = class_new<def>,
              .clear = FieldsAndReader<Self, Fields>::clear,
              .finalize = tp_finalize},
};

}  // namespace

ClassDef &async_dispatcher_class() {
  return def;
}

}  // namespace vestrel::corvane
