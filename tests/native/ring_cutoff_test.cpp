// stop() as a cutoff, and refused waits.
//
// A producer that keeps pushing while another thread stops the ring: every
// put that answered "stored" reaches a consumer that drains until take
// reports the stop, in order and intact, and every later put is refused.
// Without the cutoff a put that read the stop flag just before it was set
// publishes after the consumer's last take, and its message is silently
// left behind. Refused waits: a producer waiting for room (a blocking put,
// wait_for_room_for) is woken and answered at once, and waits again once
// they are allowed.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ring/spsc_ring.hpp"
#include "testkit.hpp"

namespace {

using namespace vestrel::ring;
using testkit::fill;
using testkit::seq_of;
using testkit::wait_until;

constexpr std::size_t kLen = 24;

struct Mode {
  const char *name;
  bool variable, blocking, overwrite;
};
constexpr Mode kModes[] = {
    {"fixed try_put", false, false, false},     {"variable try_put", true, false, false},
    {"fixed blocking put", false, true, false}, {"variable blocking put", true, true, false},
    {"fixed overwrite", false, false, true},
};

int put(Ring &r, const Mode &m, const std::vector<char> &buf) {
  if (m.blocking) return m.variable ? r.put_var(buf.data(), kLen) : r.put(buf.data(), kLen);
  return m.variable ? r.try_put_var(buf.data(), kLen) : r.try_put(buf.data(), kLen);
}

// One round: a producer pushes numbered messages until the ring refuses with
// kStopped, a consumer drains with take until kStopped, and the main thread
// stops the ring after `delay` spins. Every stored message is taken, in
// order (overwrite: in order, the dropped ones missing), and none after it.
void round(const Mode &m, int delay) {
  Config cfg;
  cfg.slot_size = kLen;
  cfg.capacity = 16;
  cfg.block_on_full = m.blocking;
  cfg.overwrite = m.overwrite;
  Ring r(cfg);
  std::atomic<bool> go{false};
  std::uint64_t stored = 0;
  int last = kStored;
  std::thread producer([&] {
    std::vector<char> buf;
    while (!go.load(std::memory_order_acquire)) {
    }
    for (std::uint64_t seq = 0;; ++seq) {
      fill(buf, seq, kLen);
      int res;
      while ((res = put(r, m, buf)) == kFull) std::this_thread::yield();
      if (res != kStored) {
        last = res;
        return;
      }
      stored = seq + 1;
    }
  });
  std::uint64_t taken = 0, next = 0;
  bool in_order = true, intact = true;
  std::thread consumer([&] {
    std::vector<char> want;
    for (;;) {
      const char *data;
      std::size_t len;
      const int res = m.variable ? r.take_var(&data, &len) : r.take(&data, &len);
      if (res != kTaken) return;
      const std::uint64_t seq = seq_of(data);
      fill(want, seq, kLen);
      intact = intact && len == kLen && std::memcmp(data, want.data(), kLen) == 0;
      in_order = in_order && (m.overwrite ? seq >= next : seq == next);
      next = seq + 1;
      ++taken;
      r.release();
    }
  });
  go.store(true, std::memory_order_release);
  for (int i = 0; i < delay; ++i) std::this_thread::yield();
  r.stop();
  producer.join();
  consumer.join();
  CHECK_MSG(last == kStopped, "%s: the producer ended with %d", m.name, last);
  CHECK_MSG(intact && in_order, "%s: a message arrived corrupt or out of order", m.name);
  const Stats st = r.stats();
  CHECK_MSG(st.stored == stored, "%s: %llu stored, the producer saw %llu", m.name,
            static_cast<unsigned long long>(st.stored), static_cast<unsigned long long>(stored));
  // What the producer was told was stored is what the consumer took (or the
  // ring dropped, in overwrite mode): nothing stayed behind.
  CHECK_MSG(taken + st.dropped == stored,
            "%s: %llu stored, %llu taken, %llu dropped: stored messages were left behind", m.name,
            static_cast<unsigned long long>(stored), static_cast<unsigned long long>(taken),
            static_cast<unsigned long long>(st.dropped));
  CHECK_MSG(next == stored || m.overwrite, "%s: the last message taken was %llu of %llu", m.name,
            static_cast<unsigned long long>(next), static_cast<unsigned long long>(stored));
}

void test_stop_is_a_cutoff() {
  const int rounds = testkit::kTsan ? 200 : 2000;
  for (const Mode &m : kModes) {
    testkit::Watchdog watchdog(std::string("cutoff, ") + m.name, 240);
    for (int i = 0; i < rounds; ++i) round(m, i % 64);
  }
}

Config small(bool block_on_full) {
  Config cfg;
  cfg.slot_size = kLen;
  cfg.capacity = 2;
  cfg.block_on_full = block_on_full;
  return cfg;
}

void fill_up(Ring &r) {
  std::vector<char> buf;
  for (std::uint64_t seq = 0; seq < 2; ++seq) {
    fill(buf, seq, kLen);
    CHECK(r.try_put(buf.data(), kLen) == kStored);
  }
}

// A blocking put asleep on a full ring answers kFull once waits are refused,
// and a later one answers at once; allowed again, a put waits for room.
void test_refused_waits_wake_a_blocking_put() {
  testkit::Watchdog watchdog("refused waits, blocking put", 60);
  Ring r(small(true));
  fill_up(r);
  std::vector<char> extra;
  fill(extra, 2, kLen);
  std::atomic<int> result{kStored};
  std::thread producer([&] { result.store(r.put(extra.data(), kLen)); });
  wait_until("the put to sleep", [&] { return r.stats().producer_sleeps > 0; });
  r.refuse_waits(true);
  producer.join();
  CHECK_MSG(result.load() == kFull, "the woken put returned %d", result.load());
  CHECK(r.put(extra.data(), kLen) == kFull);
  CHECK(r.stats().refused_full == 2);
  r.refuse_waits(false);
  std::thread again([&] { result.store(r.put(extra.data(), kLen)); });
  wait_until("the put to sleep again", [&] { return r.stats().producer_sleeps > 1; });
  const char *data;
  std::size_t len;
  CHECK(r.take(&data, &len) == kTaken);
  r.release();
  again.join();
  CHECK(result.load() == kStored);
}

// wait_for_room_for: kWaitRefused at once while refused, from a sleep when
// refused meanwhile, kWaitTimedOut when the time runs out, kRoomMaybe on a
// take; a year or more is no limit and still wakes.
void test_wait_for_room_results() {
  testkit::Watchdog watchdog("wait_for_room_for results", 60);
  Ring r(small(false));
  fill_up(r);
  std::vector<char> extra;
  fill(extra, 2, kLen);
  CHECK(r.try_put_uncounted(extra.data(), kLen, false) == kFull);
  CHECK_MSG(r.stats().refused_full == 0, "an uncounted try counted %llu",
            static_cast<unsigned long long>(r.stats().refused_full));
  CHECK(r.wait_for_room_for(1'000'000) == kWaitTimedOut);
  r.refuse_waits(true);
  CHECK(r.wait_for_room_for(-1) == kWaitRefused);
  r.refuse_waits(false);
  std::atomic<int> result{kRoomMaybe};
  std::thread waiter([&] { result.store(r.wait_for_room_for(INT64_MAX)); });
  wait_until("the wait to sleep", [&] { return r.stats().producer_sleeps > 0; });
  r.refuse_waits(true);
  waiter.join();
  CHECK_MSG(result.load() == kWaitRefused, "a refused wait returned %d", result.load());
  r.refuse_waits(false);
  std::thread second([&] { result.store(r.wait_for_room_for(-1)); });
  wait_until("the second wait to sleep", [&] { return r.stats().producer_sleeps > 1; });
  const char *data;
  std::size_t len;
  CHECK(r.take(&data, &len) == kTaken);
  r.release();
  second.join();
  CHECK(result.load() == kRoomMaybe);
  r.count_refusal(kFull);
  r.count_refusal(kStopped);
  r.count_refusal(kStored);  // not a refusal: nothing counted
  const Stats st = r.stats();
  CHECK(st.refused_full == 1 && st.refused_stopped == 1);
}

}  // namespace

int main() {
  test_stop_is_a_cutoff();
  test_refused_waits_wake_a_blocking_put();
  test_wait_for_room_results();
  std::printf("ring_cutoff_test: all cases passed\n");
  return 0;
}
