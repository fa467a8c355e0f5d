/*
 * Starts and stops the platform's socket library. On Windows the calls go straight to WSAStartup
 * and WSACleanup. Elsewhere there is nothing to start, so each call only bumps a C-linkage counter
 * and, when a trace descriptor is set, writes one line to it.
 */
#include "socklib.hpp"

#ifdef _WIN32
#include "platform/windows.hpp"

#include <winsock2.h>

namespace vestrel::platform {

int socklib_startup() noexcept {
  WSADATA data;  // nobody needs what it reports
  // 0x0202 asks for Winsock 2.2; the result is WSAStartup's error code, zero on success.
  return WSAStartup(0x0202, &data);
}

void socklib_cleanup() noexcept {
  WSACleanup();
}

}  // namespace vestrel::platform

#else

#include <unistd.h>

#include <atomic>

extern "C" {
int vestrel_socklib_startups = 0;
int vestrel_socklib_cleanups = 0;
int vestrel_socklib_trace_fd = -1;
}

namespace vestrel::platform {

namespace {

template <std::size_t N>
void trace(const char (&line)[N]) noexcept {
  // The descriptor is read atomically, so another thread may set it at any time; a negative value
  // turns tracing off.
  const int fd = std::atomic_ref<int>(vestrel_socklib_trace_fd).load();
  if (fd < 0) return;
  // A lost trace line cannot be reported anywhere better.
  [[maybe_unused]] ssize_t n = ::write(fd, line, N - 1);
}

}  // namespace

int socklib_startup() noexcept {
  std::atomic_ref<int>(vestrel_socklib_startups).fetch_add(1);
  trace("startup\n");
  return 0;
}

void socklib_cleanup() noexcept {
  std::atomic_ref<int>(vestrel_socklib_cleanups).fetch_add(1);
  trace("cleanup\n");
}

}  // namespace vestrel::platform

#endif
