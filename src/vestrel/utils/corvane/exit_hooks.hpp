// What the bridge does when the interpreter exits, for every kind of reader
// that registers with it.
//
// Before non-daemon threads are joined (threading's own exit hooks), each
// kind may close its running readers: a non-daemon SyncDispatcher reader
// delivers what the ring holds and ends, so exit never waits for a reader
// nobody closed. Then, as an atexit hook (before finalization begins),
// `exiting` is set: readers deliver nothing more and setup starts none;
// every kind stops its readers, and exit waits up to kExitWait for them to
// leave our code. A reader still inside a callback after that is parked when
// it takes the GIL back (exit_unwind.hpp).
#pragma once

#include <atomic>
#include <chrono>

namespace vestrel::corvane::at_exit {

// How long exit waits for readers that are still delivering.
inline constexpr std::chrono::seconds kExitWait{1};

// Set by the atexit hook; read seq_cst where a reader pairs it with a flag of
// its own (ThreadedDispatcher's readers), relaxed elsewhere.
extern std::atomic<bool> exiting;

// One kind of reader, as the exit hooks see it. Every function may be null.
struct ReaderKind {
  const char *name;
  // Before threading joins non-daemon threads (GIL held).
  void (*before_thread_joins)() noexcept;
  // Once `exiting` is set (GIL held): stops every reader of the kind.
  void (*stop_all)() noexcept;
  // Without the GIL: waits until no reader of the kind is inside Python,
  // or `deadline`.
  void (*wait_all)(std::chrono::steady_clock::time_point deadline) noexcept;
};

// Adds a kind (GIL held; the module's exec step, before install). At exit,
// kinds are stopped in the order they registered, then waited for in the
// same order. A kind registered again (a second exec) is kept once.
void register_kind(const ReaderKind &kind);

// Registers the hooks; the module's exec step calls it (GIL held).
void install();

}  // namespace vestrel::corvane::at_exit
