/*
 * Implements the wake-target helpers: lock-free reads and writes of a dispatcher's `_fd` through
 * std::atomic_ref, publishing and retracting that target, and sending one wake datagram. The
 * static_asserts let the C fields be treated as platform types and require `_fd` to sit where
 * atomic_ref may access it.
 */
#include "wake_target.hpp"

#include <atomic>
#include <cstring>

namespace vestrel::corvane {

namespace {

static_assert(sizeof(VestrelPlatformSocket) == sizeof(platform::Socket));
static_assert(sizeof(VestrelSockAddrIn) == sizeof(platform::Ipv4Address));
static_assert(offsetof(VestrelAsyncDispatcher, _fd) %
                  std::atomic_ref<platform::Socket>::required_alignment ==
              0);
static_assert(offsetof(VestrelSyncDispatcher, _fd) %
                  std::atomic_ref<platform::Socket>::required_alignment ==
              0);

std::atomic_ref<platform::Socket> wake_fd(VestrelPlatformSocket &fd) noexcept {
  return std::atomic_ref<platform::Socket>(fd);
}

}  // namespace

platform::Socket load_wake_fd(VestrelPlatformSocket &fd) noexcept {
  return wake_fd(fd).load(std::memory_order_acquire);
}

void publish_wake_target(VestrelPlatformSocket &fd, VestrelSockAddrIn &addr,
                         platform::Socket new_fd, const platform::Ipv4Address &new_addr) noexcept {
  // The address is written first, so a producer that later acquires the new fd also sees it whole.
  std::memcpy(&addr, &new_addr, sizeof addr);
  publish_target(fd, new_fd);
}

platform::Socket retract_wake_target(VestrelPlatformSocket &fd, PyObject *q) noexcept {
  Private *p = private_of(q);
  return retract_target(p ? &p->gate : nullptr, fd);
}

Wake send_wake_to(platform::Socket fd, const VestrelSockAddrIn &addr) noexcept {
  // kNoSocket means no target is published, so nothing is sent.
  if (fd == platform::kNoSocket) return Wake::none;
  platform::Ipv4Address to;
  std::memcpy(&to, &addr, sizeof to);
  // Only a result of exactly 1 counts as sent; any other result is reported as failed.
  return platform::send_wake(fd, to) == 1 ? Wake::sent : Wake::failed;
}

}  // namespace vestrel::corvane
