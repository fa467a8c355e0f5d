// What every reader does with one message, whatever wakes it: take it out of
// the ring as a bytes copy (or, with batches, a list of them), then hand it
// to the dispatcher's current callback (read afresh for each call, and held
// for it: the callback may replace it, or drop the last reference to the
// dispatcher).
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>

#include "dispatcher_private.hpp"
#include "pyrt/call.hpp"
#include "pyrt/coroutine.hpp"
#include "pyrt/ref.hpp"
#include "ring.hpp"
#include "vestrel/spsc_queue.h"

namespace vestrel::corvane {

// What a take does with the message's slot once it is copied.
enum class Slot {
  release,    // freed at once: the copy is all the reader keeps
  keep_held,  // freed by the ring's next take or release (the threaded reader)
};

// Take one message: the one take every class makes, with try_take (or
// try_take_var when `variable`) on `ring`. A new bytes object holding a copy,
// None when the ring is empty or null (a cleared object), null with the error
// set when the copy cannot be made (the message stays held, not delivered).
PyObject *take_one(VestrelSPSCQueue *ring, bool variable, Slot after = Slot::release) noexcept;

// The described one-take slots reach take_one through this: AsyncDispatcher's
// `_try_pop`/`_try_pop_var`, SyncDispatcher's `__try_pop`/`__try_pop_var`.
template <class Dispatcher, bool Variable>
PyObject *take_one_slot(Dispatcher *self) noexcept {
  return take_one(ring_of(self->_q), Variable);
}

// What the reader hands the callback next: one message (bytes), or with
// batches a list of up to `batch` of them; None when the ring is empty.
// `take()` is take_one or a class's way to it: a new bytes, None, or null
// with the error set. `p` may be null (a cleared dispatcher): one message,
// counted nowhere.
template <class Take>
pyrt::Ref next_delivery(Private *p, Take &&take) {
  if (!p || p->batch == 0) {
    pyrt::Ref msg = pyrt::check(take());
    if (p && msg.get() != Py_None) count(p->delivered);
    return msg;
  }
  pyrt::Ref list;
  for (std::size_t i = 0; i < p->batch; ++i) {
    pyrt::Ref msg = pyrt::check(take());
    if (msg.get() == Py_None) break;
    if (!list) list = pyrt::check(PyList_New(0));
    pyrt::check(PyList_Append(list.get(), msg.get()));
  }
  if (!list) return pyrt::Ref::borrow(Py_None);
  count(p->delivered, static_cast<std::uint64_t>(PyList_GET_SIZE(list.get())));
  return list;
}

// The same, and when the ring is empty and idle wakes are in force, the
// announcement and the re-check before the reader may wait: None means
// "wait now" (dispatcher_private.hpp).
template <class Take>
pyrt::Ref next_delivery_or_announce(Private *p, Take &&take) {
  pyrt::Ref next = next_delivery(p, take);
  if (next.get() != Py_None || !p || !p->idle.enabled) return next;
  count(p->announced_waits);
  announce_wait(p->idle);
  next = next_delivery(p, take);
  if (next.get() != Py_None) withdraw_wait(p->idle);
  return next;
}

// callback(msg); throws PyErrSet when it raised.
inline pyrt::Ref call_callback(PyObject *callback, PyObject *msg) {
  pyrt::Ref held = pyrt::Ref::borrow(callback);
  return pyrt::call_one(held.get(), msg);
}

// The loop's turn, for the readers that run as asyncio tasks (the
// AsyncDispatcher reader, the AsyncQueue dispatch task). Such a reader takes
// again after each callback, and its waits complete at once while messages
// and datagrams are queued; a callback that does not suspend never yields
// either. So a producer faster than the callback, or a mere backlog, would
// hold the loop (timers, I/O, other tasks, close()'s cancellation) for as
// long as it lasts. After kLoopBudget of delivery without the loop getting a
// turn, the reader yields once.
inline constexpr std::chrono::microseconds kLoopBudget{1000};

class LoopShare {
 public:
  LoopShare() noexcept : seen_(pyrt::suspensions()), since_(Clock::now()) {}
  // After each callback: whether the reader should yield now.
  bool due() noexcept {
    const std::uint64_t s = pyrt::suspensions();
    const Clock::time_point now = Clock::now();
    if (s != seen_) {  // the loop had a turn (the callback, or a wait, suspended)
      seen_ = s;
      since_ = now;
      return false;
    }
    return now - since_ >= kLoopBudget;
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::uint64_t seen_;
  Clock::time_point since_;
};

// `co_await loop_turn()`: one pass of the loop (asyncio.sleep(0), a bare
// yield to the task).
pyrt::Await loop_turn();

// `co_await callback_result(...)`: callback(msg), and its result awaited.
// Nothing of the call is held across the await, where the collector could
// not see it.
inline pyrt::Await callback_result(PyObject *callback, PyObject *msg) {
  return pyrt::Await(call_callback(callback, msg));
}

}  // namespace vestrel::corvane
