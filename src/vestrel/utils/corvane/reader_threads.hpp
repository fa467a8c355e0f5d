// The native reader threads of ThreadedDispatcher: their start, the record
// each owns apart from its dispatcher, their way into Python, and their stop
// before the interpreter finalizes.
#pragma once

#include <Python.h>

#include <chrono>

#include "vestrel/corvane.h"
#include "vestrel/spsc_queue.h"

namespace vestrel::corvane::threaded {

struct ReaderThread;

// Starts a detached reader for `self` that runs `entry` (GIL held). Throws
// pyrt::PyErrSet with RuntimeError when a reader of `self` still runs, when
// the interpreter is shutting down or when no thread can be started.
void start_reader(VestrelThreadedDispatcher *self, VestrelThreadedDispatcher_ReaderFn entry);

// The record of the reader thread calling this; null on any other thread
// (a reader entry called from elsewhere has nothing to read).
ReaderThread *current_reader() noexcept;

// The queue object whose ring the reader drains; its record keeps it alive.
PyObject *queue_of(ReaderThread &r) noexcept;

// Takes the GIL for the reader with its own thread state; false once the
// interpreter is about to finalize (the reader must end without it).
bool enter_python(ReaderThread &r) noexcept;
void leave_python(ReaderThread &r) noexcept;

// The dispatcher the reader delivers for (GIL held); null once it is gone.
VestrelThreadedDispatcher *owner_of(ReaderThread &r) noexcept;

// Registers the readers with the exit hooks (exec step, GIL held): once
// `at_exit::exiting` is set, every reader's ring is stopped and readers
// enter Python no more; exit waits until none is inside.
void register_exit_hooks();

// A fork through Python (os.register_at_fork): no reader is making its
// thread state across it.
void before_python_fork() noexcept;
void after_python_fork() noexcept;

// fork(): the parent holds the readers' lock across it; the child forgets
// every reader (their threads are not in it).
void before_fork() noexcept;
void after_fork_in_parent() noexcept;
void after_fork_in_child() noexcept;

// join(): waits, without the GIL, until no reader of `self` delivers any
// more, for at most `timeout` seconds (negative: no limit); true when none
// does. Wakes every 50 ms to let a signal handler run (Ctrl-C). GIL held
// on entry and return; throws pyrt::PyErrSet with the handler's exception,
// or RuntimeError when called from `self`'s own reader.
bool join_readers(VestrelThreadedDispatcher *self, double timeout);

// The dispatcher is going away (GIL held): its readers stop delivering.
void forget_dispatcher(VestrelThreadedDispatcher *self) noexcept;

}  // namespace vestrel::corvane::threaded
