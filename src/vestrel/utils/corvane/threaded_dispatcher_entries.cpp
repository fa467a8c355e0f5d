// ThreadedDispatcher's entries. One message, from push to callback:
//
//  1. A native producer calls `push` (or `push_var`, or `_push_fn`): put on
//     the ring, whose result it gets back. No datagram: the ring wakes its
//     own sleeping consumer.
//  2. The reader, a native thread that setup started and detached, is the
//     `reader` entry below. Blocked in the ring's take without the GIL, it
//     wakes with the message still in the ring.
//  3. It takes the GIL (its own thread state, kept for life), copies the
//     message into bytes, calls callback(msg), gives the GIL back and only
//     then releases the slot; then it takes again.
//
// The reader owns what it uses (reader_threads.hpp): the dispatcher may be
// destroyed while it waits, and then it stops delivering. close stops the
// ring: the reader delivers what the ring still holds and ends.
#include "threaded_dispatcher_entries.hpp"

#include <utility>

#include "class_support.hpp"
#include "dispatcher_private.hpp"
#include "pyrt/error.hpp"
#include "pyrt/exit_unwind.hpp"
#include "pyrt/gil.hpp"
#include "pyrt/traceback.hpp"
#include "reader_steps.hpp"
#include "reader_threads.hpp"
#include "threaded_dispatcher.hpp"
#include "vestrel/spsc_queue.h"

namespace vestrel::corvane::threaded {

namespace {

using pyrt::Ref;

PyObject *as_obj(Self *self) {
  return reinterpret_cast<PyObject *>(self);
}

// Hands the callback's error to the unraisable hook (GIL held, error set),
// whose default prints it once, with its traceback; a hook of the program's
// own decides for itself.
void report(const char *context, int line) noexcept {
  pyrt::add_traceback(context, source_path(__FILE__), line);
  pyrt::write_unraisable(context);
}

// What the callback gets for the message taken (GIL held): its bytes, or
// with batches a list of them and of what more the ring holds now, up to
// the batch (next_delivery). Each take of the ring frees the message the
// one before took: every slot stays held until the next take.
Ref delivery_after_wait(Private *p, VestrelSPSCQueue *q, bool variable, const char *data,
                        std::size_t length) {
  bool taken = true;  // the message the reader's wait took
  return next_delivery(p, [&]() -> PyObject * {
    if (!std::exchange(taken, false)) return take_one(q, variable, Slot::keep_held);
    return PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(length));
  });
}

// The message taken, to the current callback (GIL held). False ends the
// reader.
bool deliver(ReaderThread &r, bool variable, const char *data, std::size_t length,
             const char *context) noexcept {
  Self *owner = owner_of(r);
  if (!owner) return false;  // the dispatcher is gone: nobody to deliver to
  int line = __LINE__;
  try {
    PyObject *queue = queue_of(r);
    Ref next = delivery_after_wait(private_of(queue), ring_of(queue), variable, data, length);
    line = __LINE__;
    call_callback(owner->_callback, next.get());
    return true;
  } catch (...) {
    pyrt::set_error_from_current_exception();
  }
  report(context, line);
  return false;
}

// The reader loop. The take waits in the ring; the message is copied with
// the GIL held, however long taking it lasted, and its slot released after.
void reader_loop(bool variable, const char *context) noexcept {
  ReaderThread *r = current_reader();
  if (!r) return;
  VestrelSPSCQueue *q = ring_of(queue_of(*r));
  const char *data = nullptr;
  std::size_t length = 0;
  for (;;) {
    const int rc =
        variable ? q->vtab->take_var(q, &data, &length) : q->vtab->take(q, &data, &length);
    if (rc != VESTREL_RING_TAKEN) return;
    if (!enter_python(*r)) return;
    const bool go_on = deliver(*r, variable, data, length, context);
    leave_python(*r);
    // A failed message stays held: it was not delivered.
    if (!go_on) return;
    if (!variable) q->vtab->release(q);
  }
}

}  // namespace

using RingPut = VestrelSPSCQueue_PutFn VestrelSPSCQueue_VTable::*;

// `push`/`push_var`: put/put_var, which with block_on_full wait for room on
// a full ring. The reader makes room and needs the GIL for each message, so
// a producer that holds the GIL would wait for it forever: such a producer
// gives the GIL up while it waits (its try that found the ring full counts
// as a refused put). A cleared dispatcher (no queue) refuses as a stopped
// ring would.
template <RingPut Try, RingPut Put>
int put_releasing_gil(Self *self, const char *data, std::size_t length) noexcept {
  VestrelSPSCQueue *q = ring_of(self->_q);
  if (!q) return VESTREL_RING_STOPPED;
  Private *p = private_of(self->_q);
  if (!p || !p->ring_blocks || !pyrt::this_thread_holds_gil())
    return (q->vtab->*Put)(q, data, length);
  const int r = (q->vtab->*Try)(q, data, length);
  if (r != VESTREL_RING_FULL) return r;
  PyThreadState *ts = PyEval_SaveThread();
  const int waited = (q->vtab->*Put)(q, data, length);
  pyrt::restore_thread(ts);  // parks the thread if the interpreter finalizes meanwhile
  return waited;
}

int push(Self *self, const char *data, std::size_t length) noexcept {
  return put_releasing_gil<&VestrelSPSCQueue_VTable::try_put, &VestrelSPSCQueue_VTable::put>(
      self, data, length);
}

int push_var(Self *self, const char *data, std::size_t length) noexcept {
  return put_releasing_gil<&VestrelSPSCQueue_VTable::try_put_var,
                           &VestrelSPSCQueue_VTable::put_var>(self, data, length);
}

int try_push(Self *self, const char *data, std::size_t length) noexcept {
  VestrelSPSCQueue *q = ring_of(self->_q);
  return q ? q->vtab->try_put(q, data, length) : VESTREL_RING_STOPPED;
}

int try_push_var(Self *self, const char *data, std::size_t length) noexcept {
  VestrelSPSCQueue *q = ring_of(self->_q);
  return q ? q->vtab->try_put_var(q, data, length) : VESTREL_RING_STOPPED;
}

void reader(Self *) noexcept {
  reader_loop(false, "vestrel.utils.corvane.corvane.ThreadedDispatcher._reader");
}

void reader_var(Self *) noexcept {
  reader_loop(true, "vestrel.utils.corvane.corvane.ThreadedDispatcher._reader_var");
}

void setup(Self *self, int override_flag) noexcept {
  run_entry(threaded_dispatcher_class(), as_obj(self), override_flag, "setup", {}, [&] {
    // Through the table, so that a native subclass's reader is honoured.
    start_reader(self, self->_variable_size ? self->vtab->_reader_var : self->vtab->_reader);
  });
}

// Stops the ring; the reader drains what it holds and ends on its own. No
// wait: close may run on the reader thread itself, inside the callback.
void close(Self *self, int override_flag) noexcept {
  run_entry(threaded_dispatcher_class(), as_obj(self), override_flag, "close", {}, [&] {
    if (VestrelSPSCQueue *q = ring_of(self->_q)) q->vtab->stop(q);
  });
}

}  // namespace vestrel::corvane::threaded
