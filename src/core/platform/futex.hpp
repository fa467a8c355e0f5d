// Sleeping on a 32-bit word until another thread changes it: the kernel's
// futex on Linux, WaitOnAddress on Windows, std::atomic::wait elsewhere.
// Out of line, so that no caller sees the platform's headers; only slow
// paths (a decision to sleep or to wake) call these.
#pragma once

#include <atomic>
#include <cstdint>

namespace vestrel::platform {

// Returns when *word != expected, on a wake, after `timeout_ns` when that is
// not negative, or spuriously.
void futex_wait(std::atomic<std::uint32_t> &word, std::uint32_t expected,
                std::int64_t timeout_ns = -1) noexcept;

// Wakes one sleeper on `word`, or every one when `all`.
void futex_wake(std::atomic<std::uint32_t> &word, bool all) noexcept;

}  // namespace vestrel::platform
