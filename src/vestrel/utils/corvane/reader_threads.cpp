// The native reader threads of ThreadedDispatcher.
//
// A reader is detached and holds no reference on its dispatcher (so that
// dropping the dispatcher closes it), yet it blocks inside the ring and may
// be delivering when the dispatcher is destroyed. So each reader owns a
// record that outlives the dispatcher: a reference to the queue object (the
// ring memory stays valid until the reader is done) and a link to the
// dispatcher, read and cleared only under the GIL, through which the reader
// finds the current callback while the dispatcher lives and learns that it
// is gone.
//
// A native thread that takes the GIL once the interpreter finalizes is ended
// by it. The exit hooks (exit_hooks.hpp) therefore stop every reader's ring,
// forbid readers to enter Python again and wait, for a bounded time, until
// none is inside; one still inside a callback after that is parked when it
// takes the GIL back.
#include "reader_threads.hpp"

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "dispatcher_private.hpp"
#include "exit_hooks.hpp"
#include "platform/native_thread.hpp"
#include "pyrt/call.hpp"
#include "pyrt/error.hpp"
#include "pyrt/exit_unwind.hpp"
#include "pyrt/ref.hpp"
#include "vestrel/spsc_queue.h"

namespace vestrel::corvane::threaded {

using pyrt::Ref;
using Self = VestrelThreadedDispatcher;

struct ReaderThread {
  PyObject *queue;         // owned; dropped by the reader's last GIL section
  VestrelSPSCQueue *ring;  // the same object; null (mutex) once it is dropped
  Self *owner;             // null once the dispatcher is gone (GIL + mutex to write)
  Self *entry_arg;         // what the entry receives; never dereferenced here
  VestrelThreadedDispatcher_ReaderFn entry;
  PyInterpreterState *interp;          // where the reader makes its thread state
  PyThreadState *tstate = nullptr;     // the reader's one thread state, kept for life
  std::atomic<bool> in_python{false};  // see enter_python
};

namespace {

using Reader = ReaderThread;

// Live readers. The mutex guards the list and `owner`; it is
// never held while taking the GIL.
std::mutex mutex;
std::condition_variable left_python;
std::condition_variable delivered_last;  // a reader stopped naming its dispatcher (join)
std::vector<Reader *> readers;
std::atomic<bool> &exiting = at_exit::exiting;

thread_local Reader *current = nullptr;

// Held while a reader makes its thread state, and by a fork through Python
// from before it until after it. CPython 3.9 to 3.11 take the interpreter's
// list lock in the child before they reinitialize it, so a fork while a
// thread links its new state in (without the GIL, as PyGILState_Ensure does)
// leaves the child waiting for good. Python's own fork hooks run with the
// GIL and before any interpreter lock, and making a state needs no GIL, so
// neither side can wait for the other.
std::mutex making_tstate;

void erase(Reader *r) noexcept {
  {
    std::lock_guard lock(mutex);
    // Absent in the child of a fork made from this reader's own callback: the
    // child forgot every reader of the parent.
    auto it = std::find(readers.begin(), readers.end(), r);
    if (it != readers.end()) readers.erase(it);
  }
  delivered_last.notify_all();
}

// Under the mutex.
bool has_reader(Self *self) noexcept {
  return std::any_of(readers.begin(), readers.end(), [&](Reader *r) { return r->owner == self; });
}

// Wakes the exit hook if it waits for this reader.
void clear_in_python(Reader &r) noexcept {
  r.in_python.store(false, std::memory_order_seq_cst);
  if (exiting.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(mutex);
    left_python.notify_all();
  }
}

// Takes the GIL for the reader, unless the interpreter is about to finalize.
// No lock per message: `in_python` and `exiting` form a Dekker pair with the
// exit hook (all seq_cst), so either the hook sees the reader inside and
// waits for it, or the reader sees the hook and stays out.
bool enter(Reader &r) noexcept {
  r.in_python.store(true, std::memory_order_seq_cst);
  if (exiting.load(std::memory_order_seq_cst)) {
    clear_in_python(r);
    return false;
  }
  if (r.tstate) {
    pyrt::restore_thread(r.tstate);
  } else {
    // Makes the thread state once; later messages only swap it in.
    PyThreadState *made;
    {
      std::lock_guard lock(making_tstate);
      made = PyThreadState_New(r.interp);
    }
    if (!made) {  // out of memory: the reader ends without Python
      clear_in_python(r);
      return false;
    }
    pyrt::restore_thread(made);
    r.tstate = made;
  }
  return true;
}

// The last GIL section: unlink, drop the queue and the thread state.
void finish(Reader *r) noexcept {
  if (enter(*r)) {
    {
      // The exit hook stops rings through the list: this entry stops
      // naming one before it may be freed.
      std::lock_guard lock(mutex);
      r->owner = nullptr;
      r->ring = nullptr;
    }
    delivered_last.notify_all();
    Ref::steal(r->queue).reset();
    PyThreadState_Clear(r->tstate);
    PyThreadState_DeleteCurrent();  // and releases the GIL
    clear_in_python(*r);
  }
  // When exiting, the queue reference and the thread state are left to the
  // end of the process: touching them now could race with finalization.
  erase(r);
  left_python.notify_all();
  delete r;
}

void thread_body(void *arg) noexcept {
  Reader *r = static_cast<Reader *>(arg);
  // The ring's one consumer, from this thread (a fork child tells its
  // readers from the parent's by it). setup checked that none runs.
  Private *p = private_of(r->queue);
  const auto token = reinterpret_cast<std::uintptr_t>(r);
  if (try_claim_reader(p, token) == Claim::taken) {
    current = r;
    r->entry(r->entry_arg);
    current = nullptr;
    release_reader(p, token);
  }
  finish(r);
}

}  // namespace

void start_reader(Self *self, VestrelThreadedDispatcher_ReaderFn entry) {
  if (self->_q == Py_None) pyrt::raise(PyExc_RuntimeError, "ThreadedDispatcher has no queue");
  auto r = std::make_unique<Reader>();
  r->ring = ring_of(self->_q);
  r->owner = self;
  r->entry_arg = self;
  r->entry = entry;
  r->interp = PyInterpreterState_Get();
  refuse_if_inherited(private_of(self->_q), "ThreadedDispatcher.setup");
  {
    std::lock_guard lock(mutex);
    if (exiting.load())
      pyrt::raise(PyExc_RuntimeError, "ThreadedDispatcher.setup: the interpreter is exiting");
    // One consumer per ring: a second reader would race the first.
    for (Reader *o : readers)
      if (o->owner == self)
        pyrt::raise(PyExc_RuntimeError,
                    "ThreadedDispatcher.setup: a reader is already running; close() and let it end "
                    "first");
    readers.push_back(r.get());
  }
  r->queue = Ref::borrow(self->_q).release();
  platform::NativeThread thread;
  if (platform::start_thread(thread_body, r.get(), thread) != 0) {
    Ref::steal(r->queue).reset();
    erase(r.get());
    pyrt::raise(PyExc_RuntimeError, "can't start new thread");
  }
  r.release();                                 // the thread owns it now
  self->_thread = {thread.handle, thread.id};  // held only until detached
  platform::detach_thread(thread);
  self->_thread = {0, 0};
}

ReaderThread *current_reader() noexcept {
  return current;
}

PyObject *queue_of(ReaderThread &r) noexcept {
  return r.queue;
}

bool enter_python(ReaderThread &r) noexcept {
  return enter(r);
}

void leave_python(ReaderThread &r) noexcept {
  PyEval_SaveThread();
  clear_in_python(r);
}

Self *owner_of(ReaderThread &r) noexcept {
  return r.owner;
}

namespace {

void stop_all_for_exit() noexcept {
  std::lock_guard lock(mutex);
  for (Reader *r : readers)
    if (r->ring) r->ring->vtab->stop(r->ring);
}

// Without the GIL: until no reader is inside Python, or `deadline`.
void wait_all_for_exit(std::chrono::steady_clock::time_point deadline) noexcept {
  std::unique_lock lock(mutex);
  left_python.wait_until(lock, deadline, [] {
    return std::none_of(readers.begin(), readers.end(),
                        [](Reader *r) { return r->in_python.load(); });
  });
}

}  // namespace

void register_exit_hooks() {
  at_exit::register_kind({.name = "ThreadedDispatcher",
                          .before_thread_joins = nullptr,
                          .stop_all = stop_all_for_exit,
                          .wait_all = wait_all_for_exit});
}

void before_python_fork() noexcept {
  making_tstate.lock();
}

void after_python_fork() noexcept {
  making_tstate.unlock();  // parent and child alike: this thread took it
}

void before_fork() noexcept {
  mutex.lock();
}

void after_fork_in_parent() noexcept {
  mutex.unlock();
}

void after_fork_in_child() noexcept {
  // Their threads do not exist here: forgotten, never waited for. Their
  // records (and the rings they hold) are left to the end of the process.
  readers.clear();
  // No waiter of the parent is here.
  new (&left_python) std::condition_variable();
  new (&delivered_last) std::condition_variable();
  mutex.unlock();
}

bool join_readers(Self *self, double timeout) {
  using Clock = std::chrono::steady_clock;
  if (current && current->owner == self)
    pyrt::raise(PyExc_RuntimeError, "ThreadedDispatcher.join: called from its own reader");
  const Clock::time_point deadline =
      timeout < 0
          ? Clock::time_point::max()
          : Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  for (;;) {
    bool running;
    PyThreadState *ts = PyEval_SaveThread();
    {
      std::unique_lock lock(mutex);
      const Clock::time_point slice =
          std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
      delivered_last.wait_until(lock, slice, [&] { return !has_reader(self); });
      running = has_reader(self);
    }
    pyrt::restore_thread(ts);
    if (!running) return true;
    if (Clock::now() >= deadline) return false;
    if (PyErr_CheckSignals() < 0) pyrt::throw_set();
  }
}

void forget_dispatcher(Self *self) noexcept {
  std::lock_guard lock(mutex);
  for (Reader *r : readers)
    if (r->owner == self) r->owner = nullptr;
}

}  // namespace vestrel::corvane::threaded
