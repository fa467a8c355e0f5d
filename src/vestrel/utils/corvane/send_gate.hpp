// The wake send window, and close's wait for it.
//
// A producer reads the wake target (`_fd`), then sends its datagram to it.
// Close retracts the target, and later the descriptor is closed, after which
// the system may give the same number to any new socket. A producer that read
// the target just before the retraction would send its byte into that socket.
// So a producer announces itself around its read and its send, and the
// retraction, once it has taken the target away, waits until no announced
// producer is left: from then on no producer can still reach the old
// descriptor, and it may be freed.
//
// A Dekker pattern, all four accesses seq_cst: the producer announces, then
// reads the target; close retracts, then reads the announcements. Either the
// producer reads the retracted target, or close sees the announcement and
// waits for it. The wait is short: a wake never blocks (the send does not
// wait for buffer room), so the window is one system call. The cost to the
// producer is two atomic read-modify-writes per datagram it sends, beside a
// system call.
//
// No Python here: the native tests drive it with threads of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/wake.hpp"

namespace vestrel::corvane {

struct SendGate {
  std::atomic<std::uint32_t> senders{0};  // producers between reading the target and sending
};

// Producer: reads the wake target inside the window; `send(fd)` runs only for
// a target that is still there, before the window closes.
template <class Send>
void send_through(SendGate &gate, platform::Socket &target, Send &&send) noexcept {
  gate.senders.fetch_add(1, std::memory_order_seq_cst);
  const platform::Socket fd = std::atomic_ref(target).load(std::memory_order_seq_cst);
  if (fd != platform::kNoSocket) send(fd);
  // Release: close, reading 0, also sees the send done.
  gate.senders.fetch_sub(1, std::memory_order_release);
}

// Close: takes the target away and returns what it was, once no producer can
// still send to it. `gate` may be null (a ring that is not the dispatcher's
// own: nothing can be waited for).
inline platform::Socket retract_target(SendGate *gate, platform::Socket &target) noexcept {
  const platform::Socket old =
      std::atomic_ref(target).exchange(platform::kNoSocket, std::memory_order_seq_cst);
  if (gate)
    while (gate->senders.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  return old;
}

// Setup: fills the address, then publishes the descriptor; a producer that
// reads the descriptor also sees the address (the loads above are seq_cst,
// which orders like acquire).
inline void publish_target(platform::Socket &target, platform::Socket fd) noexcept {
  std::atomic_ref(target).store(fd, std::memory_order_release);
}

// In the child of a fork: no producer of the parent exists here.
inline void forget_senders(SendGate &gate) noexcept {
  gate.senders.store(0, std::memory_order_relaxed);
}

}  // namespace vestrel::corvane
