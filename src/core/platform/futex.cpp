/*
 * Blocks a thread on a 32-bit atomic word while it holds an expected value, and wakes one or all
 * waiters, via the Linux futex, Windows WaitOnAddress, or C++20 atomic wait elsewhere.
 */
#include "platform/futex.hpp"

#include <chrono>
#include <ctime>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#include "platform/windows.hpp"
#endif

namespace vestrel::platform {

void futex_wait(std::atomic<std::uint32_t> &word, std::uint32_t expected,
                std::int64_t timeout_ns) noexcept {
#if defined(__linux__)
  // A negative timeout passes no timespec and waits unbounded; 1500000000 ns splits into 1 s plus
  // 500000000 ns.
  timespec ts{static_cast<time_t>(timeout_ns / 1000000000),
              static_cast<long>(timeout_ns % 1000000000)};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected,
          timeout_ns < 0 ? nullptr : &ts, nullptr, 0);
#elif defined(_WIN32)
  // Rounds up so short timeouts never become zero: 1 ns gives 1 ms, 1000001 ns gives 2 ms.
  const DWORD ms = timeout_ns < 0 ? INFINITE : static_cast<DWORD>((timeout_ns + 999999) / 1000000);
  WaitOnAddress(&word, &expected, sizeof expected, ms);
#else
  // With a timeout, one sleep capped at 1 ms, taken only while the word still equals expected.
  if (timeout_ns < 0)
    word.wait(expected, std::memory_order_acquire);
  else if (word.load(std::memory_order_acquire) == expected)
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(timeout_ns < 1000000 ? timeout_ns : 1000000));
#endif
}

void futex_wake(std::atomic<std::uint32_t> &word, bool all) noexcept {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE,
          all ? 0x7fffffff : 1, nullptr, nullptr, 0);
#elif defined(_WIN32)
  if (all)
    WakeByAddressAll(&word);
  else
    WakeByAddressSingle(&word);
#else
  if (all)
    word.notify_all();
  else
    word.notify_one();
#endif
}

}  // namespace vestrel::platform
