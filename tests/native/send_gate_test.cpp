// The wake send window of AsyncDispatcher and SyncDispatcher under load:
// producers send to the wake target through send_through(), while a closer
// publishes a descriptor, retracts it and then frees it, round after round,
// handing the same numbers out again. A producer must never send to a
// descriptor after the retraction that preceded its freeing returned.
//
// Each descriptor has a plain (non-atomic) state word: the closer writes it
// when it frees and reopens the descriptor, a producer reads it inside its
// send. The protocol must order every such read before the closer's next
// write, so ThreadSanitizer sees a race if it does not, and the CHECK sees a
// send to a freed descriptor when the race is lost.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "ring/wake_handshakes.hpp"
#include "testkit.hpp"

namespace {

using vestrel::platform::kNoSocket;
using vestrel::platform::Socket;
using vestrel::ring::publish_target;
using vestrel::ring::retract_target;
using vestrel::ring::send_through;
using vestrel::ring::SendGate;

constexpr int kDescriptors = 4;  // few numbers, reused at once: the worst case
enum State : int { kFree = 0, kOurs = 1 };

struct Shared {
  SendGate gate;
  Socket target = kNoSocket;
  int state[kDescriptors] = {};  // plain on purpose: see the file comment
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sends{0}, misses{0};
};

void producer(Shared &s) {
  std::uint64_t sends = 0, misses = 0;
  while (!s.stop.load(std::memory_order_relaxed)) {
    bool sent = false;
    send_through(s.gate, s.target, [&](Socket fd) {
      CHECK_MSG(fd < kDescriptors, "fd %llu", static_cast<unsigned long long>(fd));
      CHECK_MSG(s.state[fd] == kOurs, "a send to descriptor %d after it was freed",
                static_cast<int>(fd));
      sent = true;
    });
    ++(sent ? sends : misses);
  }
  s.sends += sends;
  s.misses += misses;
}

// Rounds until `rounds` or `budget` has passed (a loaded machine runs fewer);
// returns how many ran.
std::uint64_t closer(Shared &s, std::uint64_t rounds, std::chrono::seconds budget) {
  const auto end = std::chrono::steady_clock::now() + budget;
  std::uint64_t r = 0;
  for (; r < rounds && (r % 64 != 0 || std::chrono::steady_clock::now() < end); ++r) {
    const int fd = static_cast<int>(r % kDescriptors);
    s.state[fd] = kOurs;  // the system hands the number to our new socket
    publish_target(s.target, static_cast<Socket>(fd));
    // Let the producers reach it for a varying while.
    for (std::uint64_t spin = 0; spin < (r * 7919) % 200; ++spin) std::this_thread::yield();
    const Socket old = retract_target(&s.gate, s.target);
    CHECK(old == static_cast<Socket>(fd));
    s.state[fd] = kFree;  // closed: the number is anyone's now
  }
  s.stop = true;
  return r;
}

void run(int producers, std::uint64_t rounds) {
  Shared s;
  testkit::Watchdog watchdog("send gate", 240);
  std::vector<std::thread> threads;
  for (int i = 0; i < producers; ++i) threads.emplace_back([&] { producer(s); });
  rounds = closer(s, rounds, std::chrono::seconds(20));
  for (auto &t : threads) t.join();
  CHECK_MSG(rounds >= 256, "only %llu rounds", static_cast<unsigned long long>(rounds));
  CHECK(s.target == kNoSocket);
  CHECK(s.gate.senders.load() == 0);
  // Both sides of the race were exercised: sends that got through, and
  // producers that found the target retracted.
  CHECK_MSG(s.sends > 0 && s.misses > 0, "sends %llu misses %llu",
            static_cast<unsigned long long>(s.sends.load()),
            static_cast<unsigned long long>(s.misses.load()));
  std::printf("%d producer(s), %llu rounds: %llu sends, %llu found no target\n", producers,
              static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(s.sends),
              static_cast<unsigned long long>(s.misses));
}

}  // namespace

int main() {
  const std::uint64_t rounds = testkit::message_count(20000, 5000);
  run(1, rounds);  // the described case: one producer per dispatcher
  run(2, rounds);  // producers that do not serialise: still never a stray send
  return 0;
}
