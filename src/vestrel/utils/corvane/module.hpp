// vestrel.utils.corvane.corvane as its classes see it: the process-global
// state its exec step writes (read-only afterwards: native producers read the
// table and converter pointers without a lock), the class runtime's names
// every class file uses, what happens at exit and fork, and what each class
// file hands the exec step (corvane.cpp).
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "pyrt/args.hpp"
#include "pyrt/class_runtime.hpp"
#include "pyrt/error.hpp"
#include "pyrt/ref.hpp"
#include "vestrel/corvane.h"
#include "vestrel/spsc_queue.h"

namespace vestrel::corvane {

// ------------------------------------------------------------ module state

inline constexpr char kModuleName[] = "vestrel.utils.corvane.corvane";

using ObjToCbuf = int (*)(PyObject *, PyObject **, const char **, std::size_t *);
using BufToCbuf = int (*)(PyObject *, Py_buffer *, const char **, std::size_t *);
using StrToCbuf = int (*)(PyObject *, const char **, std::size_t *);

// Owned references live until the process ends: nothing here is released at
// interpreter shutdown, when there is no safe point to do so.
struct ModuleState {
  // The module as its classes know it: its name, and the namespace
  // (borrowed from the module) and name object the exec step sets.
  pyrt::ClassModule module;
  PyObject *builtins = nullptr;        // borrowed from the module guard
  PyObject *host_defaults = nullptr;   // ("127.0.0.1",), shared by both setup(host)
  PyObject *none_default = nullptr;    // (None,): join(timeout=None)
  PyObject *condition_type = nullptr;  // asyncio.Condition
  PyObject *lock_type = nullptr;       // asyncio.Lock
  PyObject *spsc_type = nullptr;       // vestrel.spsc_queue.spsc_queue.SPSCQueue
  VestrelSPSCQueue_VTable *spsc_vtable = nullptr;
  ObjToCbuf obj_to_cbuf = nullptr;
  BufToCbuf buf_to_cbuf = nullptr;
  StrToCbuf str_to_cbuf = nullptr;
};

extern ModuleState state;

// A module global looked up at call time (module namespace, then builtins),
// as Python code of the module would: NameError when it is in neither.
pyrt::Ref module_global(const char *name);

// ------------------------------------------------------------ the class runtime

// pyrt/class_runtime.hpp describes the classes' types, method tables,
// construction, pickling refusal and override dispatch.
using pyrt::call_override;
using pyrt::class_init;
using pyrt::class_new;
using pyrt::class_new_blank;
using pyrt::ClassDef;
using pyrt::Constructor;
using pyrt::Kind;
using pyrt::kReduceSig;
using pyrt::kSetstateSig;
using pyrt::make_method_function;
using pyrt::Method;
using pyrt::ObjectFields;
using pyrt::overridden;
using pyrt::prepare_methods;
using pyrt::run_entry;
using pyrt::set_field;
using pyrt::source_path;
using pyrt::spec_of;
using pyrt::TypeSlots;

}  // namespace vestrel::corvane

// ------------------------------------------------------------ at exit and fork
//
// What the bridge does when the interpreter exits or the process forks, for
// every kind of reader that registers with it.
//
// Before non-daemon threads are joined (threading's own exit hooks), each
// kind may close its running readers: a non-daemon SyncDispatcher reader
// delivers what the ring holds and ends, so exit never waits for a reader
// nobody closed. Then, as an atexit hook (before finalization begins),
// `exiting` is set: readers deliver nothing more and setup starts none;
// every dispatcher's ring refuses waits for room (a producer waiting on one
// is answered), every kind stops its readers, and exit waits up to kExitWait
// for them to end. A reader still inside a callback after that is parked
// when it takes the GIL back (exit_unwind.hpp); `finalizing` then tells the
// readers that end later to leave their thread state alone.
//
// A subinterpreter cannot end while a thread of it still has a thread
// state: at its end exit waits, without a limit, until every reader has
// ended and its thread is gone.
//
// fork() copies memory but not threads: each kind's list of running readers
// is locked by the parent across the fork, so the child gets it whole and
// free, and the child forgets the readers it lists (it never waits for or
// stops them).
namespace vestrel::corvane::at_exit {

// How long exit waits for readers that are still delivering.
inline constexpr std::chrono::seconds kExitWait{1};

// Set by the atexit hook; read seq_cst where a reader pairs it with a flag of
// its own (ThreadedDispatcher's readers), relaxed elsewhere.
extern std::atomic<bool> exiting;
// Set by the atexit hook once it stops waiting for readers: the interpreter
// finalizes from here on, and a reader may no longer take the GIL at all.
extern std::atomic<bool> finalizing;

// The running readers of one kind, as exit and fork see them: a list under a
// lock, and one condition for whoever waits for the list or its readers to
// change. The lock is never held while taking the GIL.
class RunningReaders {
 public:
  std::mutex mutex;
  std::condition_variable changed;

  void before_fork() noexcept { mutex.lock(); }
  void after_fork_in_parent() noexcept { mutex.unlock(); }
  // No reader and no waiter of the parent is in the child.
  void after_fork_in_child() noexcept {
    forget_all();
    new (&changed) std::condition_variable();
    mutex.unlock();
  }

 protected:
  ~RunningReaders() = default;

 private:
  virtual void forget_all() noexcept = 0;
};

template <class Reader>
class ReaderList final : public RunningReaders {
 public:
  std::vector<Reader *> items;  // under `mutex`

  void add(Reader *r) {
    std::lock_guard lock(mutex);
    items.push_back(r);
  }
  // Drops `r` if it is listed (the child of a fork made from a reader's own
  // callback no longer lists it) and tells the waiters.
  void remove(Reader *r) noexcept {
    {
      std::lock_guard lock(mutex);
      auto it = std::find(items.begin(), items.end(), r);
      if (it != items.end()) items.erase(it);
    }
    changed.notify_all();
  }

 private:
  void forget_all() noexcept override { items.clear(); }
};

// One kind of reader, as the hooks see it. Every function may be null.
struct ReaderKind {
  RunningReaders *running;
  // Before threading joins non-daemon threads (GIL held).
  void (*before_thread_joins)() noexcept;
  // Once `exiting` is set (GIL held): stops every reader of the kind.
  void (*stop_all)() noexcept;
  // Without the GIL: waits until every reader of the kind has ended, or
  // `deadline`.
  void (*wait_all)(std::chrono::steady_clock::time_point deadline) noexcept;
  // At a subinterpreter's end, after wait_all (GIL held): waits until the
  // threads of the readers that stop_all stopped are gone.
  void (*join_all)() noexcept;
};

// Adds a kind (GIL held; the module's exec step, before the hooks are
// installed). At exit, kinds are stopped in the order they registered, then
// waited for in the same order; a fork locks their lists in that order and
// unlocks them in the reverse one. A kind registered again (a second exec)
// is kept once.
void register_kind(const ReaderKind &kind);

}  // namespace vestrel::corvane::at_exit

// ------------------------------------------------------------ for the exec step
//
// What each class file hands the module's exec step and its fork handlers.

namespace vestrel::corvane {

ClassDef &async_dispatcher_class();
ClassDef &sync_dispatcher_class();
ClassDef &threaded_dispatcher_class();
ClassDef &async_queue_class();

// The module function __pyx_unpickle_AsyncQueue.
Method &unpickle_function();

// Hands the producer API (vestrel/producer.h) to vestrel.producer: the
// capsule `_producer_api` of the package vestrel.utils.corvane.
void publish_producer_api();

}  // namespace vestrel::corvane

namespace vestrel::corvane::async {

// Makes the functions close schedules on the loop.
void make_close_functions();

}  // namespace vestrel::corvane::async

namespace vestrel::corvane::sync {

// Registers the running readers (GIL held): closed before threads are
// joined and again at exit, then waited for; forgotten by a fork's child.
void register_exit_hooks();

}  // namespace vestrel::corvane::sync

namespace vestrel::corvane::threaded {

// Registers the readers (GIL held): once `at_exit::exiting` is set, every
// reader's ring is stopped and readers enter Python no more; exit waits
// until none is inside. A fork's child forgets them.
void register_exit_hooks();

// A fork through Python (os.register_at_fork): no reader is making its
// thread state across it.
void before_python_fork() noexcept;
void after_python_fork() noexcept;

}  // namespace vestrel::corvane::threaded
