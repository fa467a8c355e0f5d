// vestrel.spsc_queue.spsc_queue: the SPSCQueue extension type, a thin Python
// shell around ring::Ring with a C-level method table for native callers.
#include <Python.h>

#include <cstddef>
#include <memory>

#include "pyrt/error.hpp"
#include "pyrt/gil.hpp"
#include "pyrt/ref.hpp"
#include "ring/spsc_ring.hpp"
#include "vestrel/spsc_queue.h"

namespace {

using vestrel::pyrt::check;
using vestrel::pyrt::guarded;
using vestrel::pyrt::raise;
using vestrel::pyrt::Ref;
using vestrel::pyrt::throw_set;
using vestrel::pyrt::without_gil;
using vestrel::ring::Ring;

// Importers check instance size against VESTREL_SPSC_QUEUE_BASICSIZE (232), so the private_ tail
// must pad the struct to exactly that size; adding a field without shrinking private_ fails here.
static_assert(sizeof(VestrelSPSCQueue) == VESTREL_SPSC_QUEUE_BASICSIZE);
// The method table pointer must sit right after the object header, where native callers that know
// only vestrel/spsc_queue.h look for it.
static_assert(offsetof(VestrelSPSCQueue, vtab) == sizeof(PyObject));
// Pins the owner words behind vtab and ring_, at 8-byte steps, so an owner compiled against the
// header writes the same bytes this file reads in queue_dealloc.
static_assert(offsetof(VestrelSPSCQueue, owner) == sizeof(PyObject) + 16 &&
              offsetof(VestrelSPSCQueue, owner_free) == sizeof(PyObject) + 24);
// The table entries and the Python put methods hand the ring's results through unchanged, which is
// only correct while these values equal the public macros.
static_assert(vestrel::ring::kStored == VESTREL_RING_STORED &&
              vestrel::ring::kFull == VESTREL_RING_FULL &&
              vestrel::ring::kTooLong == VESTREL_RING_TOO_LONG &&
              vestrel::ring::kStopped == VESTREL_RING_STOPPED &&
              vestrel::ring::kWrongMode == VESTREL_RING_WRONG_MODE);

// Bookkeeping of the Python-level methods, kept in the private tail of the
// object. The blocking methods release the GIL, so without these flags a
// second Python thread could become a second producer or consumer.
struct PyState {
  // Set while a Python-level put is running, including the GIL-free wait of a blocking put.
  bool producer_busy;
  // Set while a Python-level take, try_take or release is running.
  bool consumer_busy;
};
// PyState lives in the private tail of the instance, so it must fit there; tp_alloc zero-fills the
// object, so both flags start false.
static_assert(sizeof(PyState) <= sizeof(VestrelSPSCQueue::private_));

// The cast holds for SPSCQueue and subclass instances alike, since tp_basicsize is
// sizeof(VestrelSPSCQueue) and the layout starts with the object header.
inline VestrelSPSCQueue *as_queue(PyObject *o) {
  return reinterpret_cast<VestrelSPSCQueue *>(o);
}
// ring_ is set in queue_new before the object is returned, so every instance created through
// tp_new has a ring to dereference.
inline Ring &ring_of(VestrelSPSCQueue *q) {
  return *static_cast<Ring *>(q->ring_);
}
inline Ring &ring_of(PyObject *o) {
  return ring_of(as_queue(o));
}
inline PyState &state_of(PyObject *o) {
  return *reinterpret_cast<PyState *>(as_queue(o)->private_);
}

// ------------------------------------------------------------ method table

int q_put(VestrelSPSCQueue *q, const char *d, size_t n) {
  // Each table entry unwraps ring_ and forwards to the Ring. No entry touches the GIL or any
  // Python object, which is why native code may call them from any thread. Waiting happens inside
  // Ring, so a caller that holds the GIL must release it first.
  return ring_of(q).put(d, n);
}
int q_try_put(VestrelSPSCQueue *q, const char *d, size_t n) {
  return ring_of(q).try_put(d, n);
}
int q_put_var(VestrelSPSCQueue *q, const char *d, size_t n) {
  return ring_of(q).put_var(d, n);
}
int q_try_put_var(VestrelSPSCQueue *q, const char *d, size_t n) {
  return ring_of(q).try_put_var(d, n);
}
int q_take(VestrelSPSCQueue *q, const char **d, size_t *n) {
  return ring_of(q).take(d, n);
}
void q_release(VestrelSPSCQueue *q) {
  ring_of(q).release();
}
int q_try_take(VestrelSPSCQueue *q, const char **d, size_t *n) {
  return ring_of(q).try_take(d, n);
}
int q_take_var(VestrelSPSCQueue *q, const char **d, size_t *n) {
  return ring_of(q).take_var(d, n);
}
int q_try_take_var(VestrelSPSCQueue *q, const char **d, size_t *n) {
  return ring_of(q).try_take_var(d, n);
}
void q_stop(VestrelSPSCQueue *q) {
  ring_of(q).stop();
}
int q_wait_for_room(VestrelSPSCQueue *q, int64_t timeout_ns) {
  return ring_of(q).wait_for_room_for(timeout_ns);
}
// Any nonzero `variable` selects the variable-size format, so 1 and 2 both behave as try_put_var.
int q_try_put_uncounted(VestrelSPSCQueue *q, const char *d, size_t n, int variable) {
  return ring_of(q).try_put_uncounted(d, n, variable != 0);
}
void q_count_refusal(VestrelSPSCQueue *q, int result) {
  ring_of(q).count_refusal(result);
}
void q_refuse_waits(VestrelSPSCQueue *q, int refuse) {
  ring_of(q).refuse_waits(refuse != 0);
}

// The Ring's wait results must match VestrelSPSCQueue_WaitFn's documented 1, 0 and -1, because
// q_wait_for_room returns them untouched.
static_assert(vestrel::ring::kRoomMaybe == 1 && vestrel::ring::kWaitTimedOut == 0 &&
              vestrel::ring::kWaitRefused == -1);

// One table is shared by every instance and exported as the capsule. The designated initializers
// must follow the declaration order, which is the binary slot order.
VestrelSPSCQueue_VTable vtable = {
    .put = q_put,
    .try_put = q_try_put,
    .put_var = q_put_var,
    .try_put_var = q_try_put_var,
    .reserved = nullptr,
    .take = q_take,
    .release = q_release,
    .try_take = q_try_take,
    .take_var = q_take_var,
    .try_take_var = q_try_take_var,
    .stop = q_stop,
    .wait_for_room = q_wait_for_room,
    .try_put_uncounted = q_try_put_uncounted,
    .count_refusal = q_count_refusal,
    .refuse_waits = q_refuse_waits,
};

// ------------------------------------------------------------ construction

std::size_t to_size(PyObject *o, const char *name) {
  // PyNumber_Index accepts int and anything with __index__, so True counts as 1 while floats and
  // strings raise TypeError.
  Ref index = check(PyNumber_Index(o));  // TypeError for float, str, ...
  std::size_t v = PyLong_AsSize_t(index.get());
  // PyLong_AsSize_t answers (size_t)-1 both for 2**64-1 and on error. Checking PyErr_Occurred
  // tells them apart, so -5 becomes a ValueError while 2**64-1 is passed on unchanged.
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%s must be a positive integer below 2**64, got %R", name,
                 index.get());
    throw_set();
  }
  return v;
}

PyObject *queue_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept {
  return guarded<PyObject *>(nullptr, [&] {
    // The names must stay in the order of the format string. "|OOppp" makes every argument
    // optional and positional in this order; each p stores the argument's truth value as 0 or 1.
    static const char *kwlist[] = {"slot_size", "capacity",      "overwrite",
                                   "zerocopy",  "block_on_full", nullptr};
    PyObject *slot_size = nullptr, *capacity = nullptr;
    int overwrite = 0, zerocopy = 0, block_on_full = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOppp:SPSCQueue", const_cast<char **>(kwlist),
                                     &slot_size, &capacity, &overwrite, &zerocopy, &block_on_full))
      throw_set();
    // Config's own defaults stand for any argument that was not given; only values that were
    // passed overwrite them.
    vestrel::ring::Config config;
    if (slot_size) config.slot_size = to_size(slot_size, "slot_size");
    if (capacity) config.capacity = to_size(capacity, "capacity");
    config.overwrite = overwrite;
    config.zerocopy = zerocopy;
    config.block_on_full = block_on_full;
    // invalid_argument -> ValueError, bad_alloc -> MemoryError at the boundary.
    auto ring = std::make_unique<Ring>(config);
    // tp_alloc zero-fills the instance, so owner and owner_free stay NULL until an owner sets
    // them, and queue_dealloc then skips the owner block.
    Ref self = check(type->tp_alloc(type, 0));
    VestrelSPSCQueue *q = as_queue(self.get());
    q->vtab = &vtable;
    // Ownership of the ring passes to the object only once the object exists; from here on
    // queue_dealloc deletes it.
    q->ring_ = ring.release();
    return self.release();
  });
}

void queue_dealloc(PyObject *self) noexcept {
  VestrelSPSCQueue *q = as_queue(self);
  // The owner block is freed while the ring still exists; a ring that nobody owns has NULL here
  // and skips this call.
  if (q->owner && q->owner_free) q->owner_free(q->owner);
  delete static_cast<Ring *>(q->ring_);
  // Freeing through the instance's own type keeps subclasses whose allocator differs correct.
  Py_TYPE(self)->tp_free(self);
}

// ------------------------------------------------------------ Python methods

// Marks one side busy for the duration of a Python-level call.
class Busy {
 public:
  // Python callers reach this with the GIL held, so the check and the set cannot interleave with
  // another Python thread. If the constructor raises, the destructor never runs, and the other
  // thread's flag stays set.
  Busy(bool &flag, const char *side) : flag_(flag) {
    if (flag_) {
      PyErr_Format(PyExc_RuntimeError, "another thread is already the %s of this queue", side);
      throw_set();
    }
    flag_ = true;
  }
  // Runs on every exit, including exceptions, and after without_gil has taken the GIL back, so the
  // flag is cleared under the GIL.
  ~Busy() { flag_ = false; }
  Busy(const Busy &) = delete;
  Busy &operator=(const Busy &) = delete;

 private:
  bool &flag_;
};

// PyBUF_SIMPLE demands one contiguous block of bytes. Holding the view until the put returns keeps
// the exporter's memory in place through a GIL-free wait.
struct Buffer {
  Py_buffer view{};
  explicit Buffer(PyObject *o) {
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) throw_set();
  }
  ~Buffer() { PyBuffer_Release(&view); }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
};

// One instantiation per Ring put method; may_wait depends only on Put and the ring's
// configuration.
template <int (Ring::*Put)(const char *, std::size_t) noexcept>
PyObject *py_put(PyObject *self, PyObject *arg) noexcept {
  return guarded<PyObject *>(nullptr, [&] {
    Busy busy(state_of(self).producer_busy, "producer");
    Buffer buf(arg);
    Ring &ring = ring_of(self);
    const char *data = static_cast<const char *>(buf.view.buf);
    const auto size = static_cast<std::size_t>(buf.view.len);
    // Only put and put_var on a block_on_full ring can wait, so only they release the GIL. A
    // consumer that needs the GIL can then make room. The try variants return at once and keep it.
    const bool may_wait =
        ring.config().block_on_full && (Put == &Ring::put || Put == &Ring::put_var);
    int r =
        may_wait ? without_gil([&] { return (ring.*Put)(data, size); }) : (ring.*Put)(data, size);
    // Refusals come back as the ring's integer result (0, -1, -2, -3), not as exceptions.
    return PyLong_FromLong(r);
  });
}

// Turns a take result into Python terms. A taken message becomes a bytes copy, the other format
// becomes ValueError, and both "nothing there" (0) and "stopped and drained" (-2) become None.
PyObject *taken(int r, const char *data, std::size_t size, bool var) {
  if (r == vestrel::ring::kTaken)
    return PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size));
  if (r == vestrel::ring::kWrongMode)
    raise(PyExc_ValueError,
          var ? "the queue holds fixed-size messages; use take/try_take"
              : "the queue holds variable-size messages; use take_var/try_take_var");
  Py_RETURN_NONE;
}

template <bool Var>
PyObject *py_try_take(PyObject *self, PyObject *) noexcept {
  return guarded<PyObject *>(nullptr, [&] {
    Busy busy(state_of(self).consumer_busy, "consumer");
    const char *data = nullptr;
    std::size_t size = 0;
    Ring &ring = ring_of(self);
    int r = Var ? ring.try_take_var(&data, &size) : ring.try_take(&data, &size);
    PyObject *msg = taken(r, data, size, Var);
    // taken() has already copied the message by this point, so freeing the slot cannot invalidate
    // the returned bytes.
    ring.release();  // the bytes object is a copy: no reason to hold the slot
    return msg;
  });
}

template <bool Var>
PyObject *py_take(PyObject *self, PyObject *) noexcept {
  return guarded<PyObject *>(nullptr, [&] {
    Busy busy(state_of(self).consumer_busy, "consumer");
    const char *data = nullptr;
    std::size_t size = 0;
    Ring &ring = ring_of(self);
    // The Busy flag stays set while the GIL is released, so a second Python thread cannot become a
    // second consumer during the wait. stop() from any thread ends the wait.
    int r =
        without_gil([&] { return Var ? ring.take_var(&data, &size) : ring.take(&data, &size); });
    PyObject *msg = taken(r, data, size, Var);
    if (Var) ring.release();  // take() keeps its slot held until release(), like native readers
    return msg;
  });
}

PyObject *py_release(PyObject *self, PyObject *) noexcept {
  return guarded<PyObject *>(nullptr, [&] {
    // release counts as a consumer operation, so it cannot free a slot while another thread's take
    // is in progress.
    Busy busy(state_of(self).consumer_busy, "consumer");
    ring_of(self).release();
    Py_RETURN_NONE;
  });
}

// No Busy flag is taken, because stop may come from any thread. It is also how a Python thread
// blocked in take or put gets released.
PyObject *py_stop(PyObject *self, PyObject *) noexcept {
  ring_of(self).stop();
  Py_RETURN_NONE;
}

PyObject *py_stats(PyObject *self, PyObject *) noexcept {
  // Each counter is reported with format K as an unsigned long long.
  vestrel::ring::Stats s = ring_of(self).stats();
  return Py_BuildValue("{sKsKsKsKsKsKsKsKsK}", "stored", s.stored, "freed", s.freed, "dropped",
                       s.dropped, "consumer_sleeps", s.consumer_sleeps, "producer_sleeps",
                       s.producer_sleeps, "refused_full", s.refused_full, "refused_too_long",
                       s.refused_too_long, "refused_stopped", s.refused_stopped,
                       "refused_other_format", s.refused_other_format);
}

PyObject *py_reduce(PyObject *self, PyObject *) noexcept {
  // Refused outright: a pickled copy could not carry the native ring or the threads attached to
  // it.
  PyErr_Format(PyExc_TypeError,
               "cannot pickle '%s' object: it owns native memory shared with threads",
               Py_TYPE(self)->tp_name);
  return nullptr;
}

PyObject *queue_repr(PyObject *self) noexcept {
  const vestrel::ring::Config &c = ring_of(self).config();
  return PyUnicode_FromFormat(
      "%s(slot_size=%zu, capacity=%zu, overwrite=%s, zerocopy=%s, "
      "block_on_full=%s)",
      Py_TYPE(self)->tp_name, c.slot_size, c.capacity, c.overwrite ? "True" : "False",
      c.zerocopy ? "True" : "False", c.block_on_full ? "True" : "False");
}

Py_ssize_t queue_len(PyObject *self) noexcept {
  // Exposed as len() through sq_length, which module_exec installs.
  return static_cast<Py_ssize_t>(ring_of(self).size());
}

PyObject *get_slot_size(PyObject *self, void *) noexcept {
  return PyLong_FromSize_t(ring_of(self).config().slot_size);
}
PyObject *get_capacity(PyObject *self, void *) noexcept {
  return PyLong_FromSize_t(ring_of(self).config().capacity);
}
PyObject *get_overwrite(PyObject *self, void *) noexcept {
  return PyBool_FromLong(ring_of(self).config().overwrite);
}
PyObject *get_zerocopy(PyObject *self, void *) noexcept {
  return PyBool_FromLong(ring_of(self).config().zerocopy);
}
PyObject *get_block_on_full(PyObject *self, void *) noexcept {
  return PyBool_FromLong(ring_of(self).config().block_on_full);
}
PyObject *get_max_var_size(PyObject *self, void *) noexcept {
  return PyLong_FromSize_t(ring_of(self).max_var_size());
}
PyObject *get_mode(PyObject *self, void *) noexcept {
  // mode() is used as an index: 0 none, 1 fixed, 2 variable, as the mode getter's docstring
  // describes.
  static const char *names[] = {"none", "fixed", "variable"};
  return PyUnicode_FromString(names[ring_of(self).mode()]);
}
PyObject *get_stopped(PyObject *self, void *) noexcept {
  return PyBool_FromLong(ring_of(self).stopped());
}

// Docstrings of the form "name($self, ...)\n--\n\n" give inspect a text signature; the part after
// the separator is the help text.
PyMethodDef queue_methods[] = {
    {"put", py_put<&Ring::put>, METH_O,
     "put($self, data, /)\n--\n\nput(data) -> int\n\nStore a fixed-size message; waits for room "
     "when block_on_full."},
    {"try_put", py_put<&Ring::try_put>, METH_O,
     "try_put($self, data, /)\n--\n\ntry_put(data) -> int\n\nStore a fixed-size message without "
     "waiting."},
    {"put_var", py_put<&Ring::put_var>, METH_O,
     "put_var($self, data, /)\n--\n\nput_var(data) -> int\n\nStore a variable-size message; waits "
     "for room when block_on_full."},
    {"try_put_var", py_put<&Ring::try_put_var>, METH_O,
     "try_put_var($self, data, /)\n--\n\ntry_put_var(data) -> int\n\nStore a variable-size message "
     "without waiting."},
    {"take", py_take<false>, METH_NOARGS,
     "take() -> bytes | None\n\nWait (without the GIL) for a fixed-size message; None once "
     "stopped and drained. Its slot stays held until release() or the next operation."},
    {"try_take", py_try_take<false>, METH_NOARGS,
     "try_take() -> bytes | None\n\nTake a fixed-size message if there is one."},
    {"take_var", py_take<true>, METH_NOARGS,
     "take_var() -> bytes | None\n\nWait (without the GIL) for a variable-size message; None "
     "once stopped and drained."},
    {"try_take_var", py_try_take<true>, METH_NOARGS,
     "try_take_var() -> bytes | None\n\nTake a variable-size message if there is one."},
    {"release", py_release, METH_NOARGS, "release()\n\nFree the message held by the last take."},
    {"stop", py_stop, METH_NOARGS,
     "stop()\n\nRefuse puts from now on and wake every waiter; returns once no put can still "
     "store. Takes drain what is left, then report the stop."},
    {"stats", py_stats, METH_NOARGS, "stats() -> dict\n\nCounters of the ring's life so far."},
    {"__reduce__", py_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef queue_getset[] = {
    {"slot_size", get_slot_size, nullptr, "Largest fixed-size message, in bytes.", nullptr},
    {"capacity", get_capacity, nullptr, "Number of fixed-size slots.", nullptr},
    {"overwrite", get_overwrite, nullptr, "A full ring drops its oldest message.", nullptr},
    {"zerocopy", get_zerocopy, nullptr, "Accepted for compatibility; no effect.", nullptr},
    {"block_on_full", get_block_on_full, nullptr, "put/put_var wait for room.", nullptr},
    {"max_var_size", get_max_var_size, nullptr, "Largest variable-size message, in bytes.",
     nullptr},
    {"mode", get_mode, nullptr, "'none' until the first put, then 'fixed' or 'variable'.", nullptr},
    {"stopped", get_stopped, nullptr, "True once stop() was called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Left zeroed here; module_exec fills in sq_length before PyType_Ready.
PySequenceMethods queue_as_sequence = {};

// Filled in by module_exec; zero until then.
PyTypeObject queue_type{};

// The "\n--\n\n" after the first line makes it the constructor's text signature.
const char queue_doc[] =
    "SPSCQueue(slot_size=1024, capacity=16384, overwrite=False, zerocopy=False, "
    "block_on_full=False)\n--\n\n"
    "Lock-free single-producer/single-consumer ring of byte messages.\n\n"
    "The buffer holds `capacity` slots of `slot_size` bytes (plus an 8-byte header each).\n"
    "The first put decides the format for the queue's life: fixed-size messages (put,\n"
    "try_put, take, try_take, release) of at most slot_size bytes, or variable-size\n"
    "records (put_var, try_put_var, take_var, try_take_var) of at most max_var_size\n"
    "bytes (about half the buffer) sharing the same bytes. Longer messages are refused,\n"
    "never truncated; the other format's operations are refused.\n\n"
    "overwrite: a full ring drops its oldest message to store the new one.\n"
    "zerocopy: accepted for compatibility; has no effect.\n"
    "block_on_full: put/put_var wait for room (or stop()) instead of refusing;\n"
    "    try_put/try_put_var never wait; no effect together with overwrite.\n\n"
    "stop() wakes every waiter and refuses later puts; once it returns no put can\n"
    "still store, and takes deliver what the ring holds, then report the stop.";

// The static type is shared by every module object, and Py_mod_exec may run more than once. The
// READY flag therefore limits setup to the first run, while each run still adds a new reference to
// its module.
int module_exec(PyObject *module) noexcept {
  return guarded<int>(-1, [&] {
    if (!(queue_type.tp_flags & Py_TPFLAGS_READY)) {
      // A static type object is never freed; giving it a reference count of 1 and PyType_Type as
      // metatype makes it a valid object before PyType_Ready.
      Py_SET_REFCNT(&queue_type, 1);
      Py_SET_TYPE(&queue_type, &PyType_Type);
      queue_as_sequence.sq_length = queue_len;
      queue_type.tp_name = "vestrel.spsc_queue.spsc_queue.SPSCQueue";
      queue_type.tp_basicsize = sizeof(VestrelSPSCQueue);
      queue_type.tp_dealloc = queue_dealloc;
      queue_type.tp_repr = queue_repr;
      queue_type.tp_as_sequence = &queue_as_sequence;
      // BASETYPE allows Python and compiled subclasses, which is why the table's slot order is a
      // binary interface.
      queue_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
      queue_type.tp_doc = queue_doc;
      queue_type.tp_methods = queue_methods;
      queue_type.tp_getset = queue_getset;
      queue_type.tp_new = queue_new;
      if (PyType_Ready(&queue_type) < 0) throw_set();
      // A capsule with a NULL name is read back with PyCapsule_GetPointer(capsule, NULL), as the
      // header describes for `__pyx_vtable__`.
      Ref capsule = check(PyCapsule_New(&vtable, nullptr, nullptr));
      check(PyDict_SetItemString(queue_type.tp_dict, "__pyx_vtable__", capsule.get()));
      // The dict was changed after PyType_Ready, so the type's attribute cache must be
      // invalidated.
      PyType_Modified(&queue_type);
    }
    // PyModule_AddObject steals the reference only on success, hence the INCREF before it and the
    // DECREF on failure.
    Py_INCREF(&queue_type);
    if (PyModule_AddObject(module, "SPSCQueue", reinterpret_cast<PyObject *>(&queue_type)) < 0) {
      Py_DECREF(&queue_type);
      throw_set();
    }
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(module_exec)},
                                   {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "spsc_queue",
                          "Lock-free single-producer/single-consumer ring of byte messages.",
                          0,
                          nullptr,
                          module_slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

// Multi-phase initialization: the module object is built first, then module_exec runs through the
// Py_mod_exec slot.
PyMODINIT_FUNC PyInit_spsc_queue(void) {
  return PyModuleDef_Init(&module_def);
}
