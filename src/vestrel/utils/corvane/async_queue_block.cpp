#include "async_queue_block.hpp"

#include "pyrt/call.hpp"
#include "pyrt/error.hpp"
#include "pyrt/traceback.hpp"
#include "state.hpp"

namespace vestrel::corvane::queue {

namespace {

using pyrt::check;
using pyrt::Ref;

void free_block(void *p) noexcept {
  delete static_cast<QueueBlock *>(p);
}

PyTypeObject *ring_type() noexcept {
  return reinterpret_cast<PyTypeObject *>(state.spsc_type);
}

// An option of the ring as SPSCQueue itself reports it: a subclass may
// shadow the attribute's name, not change the ring.
Ref ring_option(VestrelSPSCQueue *q, const char *name) {
  Ref descr = pyrt::attr(state.spsc_type, name);
  descrgetfunc get = Py_TYPE(descr.get())->tp_descr_get;
  if (!get) {
    PyErr_Format(PyExc_TypeError, "SPSCQueue.%s is not a descriptor", name);
    pyrt::throw_set();
  }
  return check(get(descr.get(), reinterpret_cast<PyObject *>(q), state.spsc_type));
}

std::size_t size_option(VestrelSPSCQueue *q, const char *name) {
  Ref v = ring_option(q, name);
  const std::size_t n = PyLong_AsSize_t(v.get());
  if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) pyrt::throw_set();
  return n;
}

bool flag_option(VestrelSPSCQueue *q, const char *name) {
  Ref v = ring_option(q, name);
  return check(PyObject_IsTrue(v.get())) == 1;
}

std::size_t free_slots(VestrelSPSCQueue *q, const QueueBlock *b) noexcept {
  const std::size_t n = ring_size(q);
  return b->capacity > n ? b->capacity - n : 0;
}

void put(PyObject *dict, const char *key, std::uint64_t value) {
  Ref v = check(PyLong_FromUnsignedLongLong(value));
  check(PyDict_SetItemString(dict, key, v.get()));
}

constexpr char kContext[] = "vestrel.utils.corvane.corvane.AsyncQueue (waking a waiting push)";

// fut.<method>(None or no argument) on the wake path, which may not raise:
// a failure goes to sys.unraisablehook.
Ref call_reported(PyObject *fut, const char *method, bool with_none) noexcept {
  Ref r = Ref::steal(pyrt::into_python([&] {
    return with_none ? PyObject_CallMethod(fut, method, "O", Py_None)
                     : PyObject_CallMethod(fut, method, nullptr);
  }));
  if (!r) pyrt::write_unraisable(kContext);
  return r;
}

// fut.done(); true when it cannot be asked.
bool is_done(PyObject *fut) noexcept {
  Ref r = call_reported(fut, "done", false);
  const int done = r ? PyObject_IsTrue(r.get()) : 1;
  if (done < 0) pyrt::write_unraisable(kContext);
  return done != 0;
}

// The referent of the weak reference `weak`; null when it is gone (or when
// there is none yet: a push between taking its place and making its future).
Ref referent(PyObject *weak) noexcept {
  if (!weak) return Ref();
#if PY_VERSION_HEX >= 0x030D0000
  PyObject *o = nullptr;
  if (PyWeakref_GetRef(weak, &o) < 0) PyErr_Clear();
  return Ref::steal(o);
#else
  PyObject *o = PyWeakref_GetObject(weak);
  return o && o != Py_None ? Ref::borrow(o) : Ref();
#endif
}

}  // namespace

VestrelSPSCQueue *ring_or_raise(VestrelAsyncQueue *self) {
  VestrelSPSCQueue *q = checked_ring_of(self->_q);
  if (!q)
    pyrt::raise(PyExc_RuntimeError,
                "AsyncQueue has no ring: it was not initialised with __init__ or was restored "
                "without one");
  return q;
}

void attach_block(PyObject *q, bool waits, std::size_t capacity, std::size_t slot_size) {
  auto *ring = reinterpret_cast<VestrelSPSCQueue *>(q);
  auto *b = new QueueBlock();
  b->waits = waits;
  b->capacity = capacity;
  b->slot_size = slot_size;
  ring->owner = b;
  ring->owner_free = free_block;
}

QueueBlock *block_of(VestrelSPSCQueue *q) {
  if (q->owner_free == free_block) return static_cast<QueueBlock *>(q->owner);
  if (q->owner || q->owner_free) return nullptr;
  // Producers never read the owner words, and the GIL orders this with
  // the ring's destruction: a ring made elsewhere may be adopted late.
  const bool waits = flag_option(q, "block_on_full") && !flag_option(q, "overwrite");
  const std::size_t capacity = size_option(q, "capacity");
  const std::size_t slot_size = size_option(q, "slot_size");
  attach_block(reinterpret_cast<PyObject *>(q), waits, capacity, slot_size);
  return static_cast<QueueBlock *>(q->owner);
}

std::size_t ring_size(VestrelSPSCQueue *q) noexcept {
  // The ring's own length, whatever a subclass makes of len().
  const Py_ssize_t n = ring_type()->tp_as_sequence->sq_length(reinterpret_cast<PyObject *>(q));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool must_wait(VestrelSPSCQueue *q, const QueueBlock *b, std::size_t size, bool queued) noexcept {
  // A message that can never fit is refused at once, waiting or not.
  if (!b || !b->waits || size > b->slot_size) return false;
  // A push in line holds a slot (it was woken for one): it stores if any
  // room is left. A new one goes behind those still waiting, and takes no
  // slot that is reserved.
  if (queued) return free_slots(q, b) == 0;
  return b->waiting > b->reserved || free_slots(q, b) <= b->reserved;
}

void wake_pushes(VestrelSPSCQueue *q, QueueBlock *b) noexcept {
  if (!b || b->waiting == b->reserved) return;  // the usual case: nobody waits unwoken
  pyrt::SavedError saved;
  // Futures are woken through Python calls, which may do anything to the
  // queue: the ring (and its block) stays alive, and each round starts
  // again from the line's head.
  Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(q));
  while (b->waiting > b->reserved && free_slots(q, b) > b->reserved) {
    PushWaiter *w = b->first;
    while (w && w->woken_) w = w->next_;
    if (!w) return;
    // The slot is the waiter's from now on, whatever the future says: a
    // cancelled or vanishing push gives it back as it leaves the line.
    w->woken_ = true;
    ++b->reserved;
    Ref fut = referent(w->future_.get());
    if (fut && !is_done(fut.get())) call_reported(fut.get(), "set_result", true);
  }
}

void PushWaiter::join(VestrelSPSCQueue *q, QueueBlock *b) noexcept {
  ring_ = Ref::borrow(reinterpret_cast<PyObject *>(q));
  block_ = b;
  prev_ = b->last;
  (prev_ ? prev_->next_ : b->first) = this;
  b->last = this;
  ++b->waiting;
  ++b->push_waits;
}

Ref PushWaiter::arm() {
  if (woken_) {
    // Woken, yet the ring was full again (someone else filled it).
    woken_ = false;
    --block_->reserved;
  }
  future_.reset();
  Ref asyncio = module_global("asyncio");
  Ref loop = pyrt::call_method(asyncio.get(), "get_running_loop");
  Ref fut = pyrt::call_method(loop.get(), "create_future");
  future_ = check(PyWeakref_NewRef(fut.get(), nullptr));
  return fut;
}

void PushWaiter::unlink() noexcept {
  if (!block_) return;
  (prev_ ? prev_->next_ : block_->first) = next_;
  (next_ ? next_->prev_ : block_->last) = prev_;
  --block_->waiting;
  if (woken_) --block_->reserved;
  block_ = nullptr;
  prev_ = next_ = nullptr;
  woken_ = false;
  future_.reset();
}

void PushWaiter::leave() noexcept {
  if (!block_) return;
  QueueBlock *b = block_;
  Ref ring = std::move(ring_);  // the block lives as long as the ring
  unlink();
  wake_pushes(reinterpret_cast<VestrelSPSCQueue *>(ring.get()), b);
}

void after_take(VestrelSPSCQueue *q, QueueBlock *b) noexcept {
  if (!b) return;
  ++b->popped;
  wake_pushes(q, b);
}

Ref stats_of(VestrelSPSCQueue *q) {
  Ref dict = pyrt::call_method(reinterpret_cast<PyObject *>(q), "stats");
  if (!PyDict_Check(dict.get())) pyrt::raise(PyExc_TypeError, "the ring's stats() is not a dict");
  QueueBlock *b = block_of(q);
  if (!b) return dict;
  put(dict.get(), "pushed", b->pushed);
  put(dict.get(), "popped", b->popped);
  put(dict.get(), "push_waits", b->push_waits);
  return dict;
}

}  // namespace vestrel::corvane::queue
