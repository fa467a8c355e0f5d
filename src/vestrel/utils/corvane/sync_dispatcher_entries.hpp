// SyncDispatcher's table entries.
#pragma once

#include "vestrel/corvane.h"
#include "wake_target.hpp"

namespace vestrel::corvane::sync {

using Self = VestrelSyncDispatcher;

void setup(Self *self, int override_flag, VestrelSetupOptArgs *opt) noexcept;
inline constexpr auto push = push_and_wake<Self, &VestrelSPSCQueue_VTable::try_put>;
inline constexpr auto push_var = push_and_wake<Self, &VestrelSPSCQueue_VTable::try_put_var>;
inline constexpr auto try_push = try_push_and_wake<Self, &VestrelSPSCQueue_VTable::try_put>;
inline constexpr auto try_push_var = try_push_and_wake<Self, &VestrelSPSCQueue_VTable::try_put_var>;
// `_try_pop` and `_try_pop_var`: the reader loops, the body of the reader
// thread that setup starts.
void reader(Self *self, int override_flag) noexcept;
void reader_var(Self *self, int override_flag) noexcept;
void close(Self *self, int override_flag) noexcept;

// close's own body: retracts the wake target and wakes the reader, which
// ends once the ring is empty.
void stop_reader(Self *self) noexcept;

// Registers the running readers with the exit hooks (exec step, GIL held):
// closed before threads are joined and again at exit, then waited for.
void register_exit_hooks();

// fork(): the parent holds the running readers' lock across it; the child
// forgets the parent's readers.
void before_fork() noexcept;
void after_fork_in_parent() noexcept;
void after_fork_in_child() noexcept;

}  // namespace vestrel::corvane::sync
