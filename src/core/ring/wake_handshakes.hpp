// The two handshakes around a dispatcher's wake datagram, beside the ring's
// own sleep handshake (sleep_handshake.hpp): when a producer sends a wake
// (idle wakes), and when a send can no longer reach a descriptor that close
// is about to free (the send window). Lock-free and allocation-free on the
// producer's side.
//
// No Python here: the native tests drive both with threads of their own
// (tests/native/idle_wake_test.cpp, send_gate_test.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/barrier.hpp"
#include "platform/wake.hpp"

namespace vestrel::ring {

// ------------------------------------------------------------ idle wakes
//
// Wake datagrams only for a reader that waits.
//
// A reader that found the ring empty announces that it is about to wait,
// re-checks the ring and waits only if it is still empty; a producer, after
// storing, sends a wake only if the reader announced, and only one per
// announcement. A Dekker pattern on the flag and the ring's tail (the ring's
// own sleep handshake has the same shape): the reader stores its flag, then
// (heavy barrier) loads the tail; the producer stores the tail, then (light
// barrier) loads the flag. At least one of them sees the other's store:
// either the reader finds the message, or the producer sees the flag and
// wakes it. The heavy barrier makes every running thread of the process
// execute a full one, so the producer pays only a compiler barrier and a
// load of a line nobody writes while the reader is busy.

struct IdleWake {
  bool enabled = false;                   // read-only while producer and reader run
  std::atomic<bool> reader_waits{false};  // the announcement
};

// Reader, after a take found the ring empty: announce, then re-check.
inline void announce_wait(IdleWake &w) noexcept {
  w.reader_waits.store(true, std::memory_order_relaxed);  // ordered by the barrier
  platform::barrier::heavy();
}

// Reader, when the re-check found a message: the announcement is withdrawn.
// A push that took it first has sent (or sends) a wake the reader finds
// later: one spurious wake-up, never a lost message.
inline void withdraw_wait(IdleWake &w) noexcept {
  w.reader_waits.store(false, std::memory_order_relaxed);
}

// Producer, after a put stored: whether to send the wake.
inline bool wake_wanted(IdleWake &w) noexcept {
  if (!w.enabled) return true;
  platform::barrier::light();
  // Relaxed: the barrier pair orders the tail store before this load. The
  // load first: a busy reader's line stays shared, and only an announcement
  // costs the exchange, which lets one push take it.
  return w.reader_waits.load(std::memory_order_relaxed) &&
         w.reader_waits.exchange(false, std::memory_order_relaxed);
}

// ------------------------------------------------------------ the send window
//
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

}  // namespace vestrel::ring
