#include "ring/spsc_ring.hpp"

#include "platform/at_fork.hpp"
#include "platform/barrier.hpp"
#include "ring/sleep_handshake.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#if defined(_MSC_VER)
#include <intrin.h>
#endif
#if defined(_WIN32)
#include <malloc.h>
#endif

namespace vestrel::ring {

namespace {

constexpr std::size_t round8(std::size_t n) noexcept {
  return (n + 7) & ~std::size_t{7};
}

// Counts one more into a statistic. Each has a single writer (stats() only
// reads them, and nothing is read on the strength of them): relaxed, and no
// read-modify-write, whose locked instruction the hot path would pay for.
inline void bump(std::atomic<std::uint64_t> &c) noexcept {
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Spins before sleeping: long enough to cover the gap between messages of a
// busy producer, short against a system call's cost.
constexpr int kSpins = 256;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(_M_X64) || defined(_M_IX86)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Asks for the lines of the producer's next record ahead of time. A ring much
// larger than the cache hands every put cold lines, and the producer would
// otherwise wait for each of them inside memcpy; the time until its next put
// (a Python call, a system call) covers the fetch. Only a hint: reading
// lines the consumer still uses is harmless. The current message's length
// stands in for the next one's, bounded so a huge record costs little.
// Small records are left to the hardware: a line or two is cheap to miss,
// and in a nearly empty ring taking it early steals it from a consumer that
// is still reading its neighbour (measured: 64-byte puts lost half their
// rate).
constexpr std::size_t kLine = 64;
constexpr std::size_t kPrefetchMin = 256;
constexpr std::size_t kPrefetchMax = 4096;

inline void prefetch_for_write(const char *at, std::size_t length) noexcept {
  if (length < kPrefetchMin) return;
  const std::size_t n = std::min(length, kPrefetchMax);
  for (std::size_t i = 0; i < n; i += kLine) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    // GCC 12 deletes a loop of __builtin_prefetch as dead code.
    asm volatile("prefetcht0 (%0)" : : "r"(at + i));
#elif defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(at + i, 1, 3);
#elif defined(_M_X64) || defined(_M_IX86)
    _mm_prefetch(at + i, _MM_HINT_T0);
#endif
  }
}

inline std::uint64_t load_header(const char *at) noexcept {
  std::uint64_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

inline void store_header(char *at, std::uint64_t v) noexcept {
  std::memcpy(at, &v, sizeof v);
}

// Word-wise relaxed atomic access for overwrite mode, where a consumer copy
// may overlap a producer write to the same slot (the copy is then discarded).
// Relaxed is enough: the words only need to be free of data races; the
// release/acquire pairs on tail_ and head_ order them, and a copy torn by a
// concurrent overwrite is thrown away when its claim on head_ fails.
inline std::atomic_ref<std::uint64_t> word(char *at) noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t *>(at));
}

inline std::uint64_t atomic_header(char *at) noexcept {
  return word(at).load(std::memory_order_relaxed);
}

void store_words(char *dst, const char *src, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    word(dst + i).store(w, std::memory_order_relaxed);
  }
  if (i < n) {
    std::uint64_t w = 0;
    std::memcpy(&w, src + i, n - i);
    word(dst + i).store(w, std::memory_order_relaxed);
  }
}

void load_words(char *dst, char *src, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t w = word(src + i).load(std::memory_order_relaxed);
    std::memcpy(dst + i, &w, 8);  // dst is sized in whole words
  }
}

// Cache-aligned buffer from malloc: a refused allocation comes back as null
// (also under sanitizers, where a failing operator new aborts) and becomes
// bad_alloc here.
char *alloc_aligned(std::size_t n) {
  n = (n + 63) & ~std::size_t{63};
#if defined(_WIN32)
  void *p = _aligned_malloc(n, 64);
#else
  void *p = n ? std::aligned_alloc(64, n) : nullptr;
#endif
  if (!p) throw std::bad_alloc();
  return static_cast<char *>(p);
}

void free_aligned(char *p) noexcept {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

// Longer waits than this are waits without a limit: a deadline that far
// ahead could overflow the clock.
constexpr std::int64_t kLongestWait = 365LL * 24 * 3600 * 1'000'000'000;

}  // namespace

// ---------------------------------------------------------------- live rings
//
// A fork's child has none of the parent's other threads. A put that was
// inside its window there would keep stop() waiting for good, so the child
// forgets them (forget_other_threads). The list is locked across the fork.

struct RingRegistry {
  static std::mutex &mutex() {
    static std::mutex m;
    return m;
  }
  static Ring *&head() {
    static Ring *h = nullptr;
    return h;
  }
  static void add(Ring *r) {
    static const bool registered = platform::at_fork(prepare, in_parent, in_child);
    (void)registered;
    std::lock_guard lock(mutex());
    r->next_live_ = head();
    if (head()) head()->prev_live_ = r;
    head() = r;
  }
  static void remove(Ring *r) noexcept {
    std::lock_guard lock(mutex());
    (r->prev_live_ ? r->prev_live_->next_live_ : head()) = r->next_live_;
    if (r->next_live_) r->next_live_->prev_live_ = r->prev_live_;
  }
  static void prepare() noexcept { mutex().lock(); }
  static void in_parent() noexcept { mutex().unlock(); }
  static void in_child() noexcept {
    for (Ring *r = head(); r; r = r->next_live_) r->forget_other_threads();
    mutex().unlock();
  }
};

Ring::Ring(const Config &config) : cfg_(config) {
  // Each index on a line of its own, its side's working fields on another:
  // see the layout in the header.
  static_assert(offsetof(Ring, head_) - offsetof(Ring, tail_) >= kCacheLine,
                "the producer's and the consumer's index lines overlap");
  static_assert(offsetof(Ring, head_cache_) - offsetof(Ring, tail_) >= kCacheLine &&
                    offsetof(Ring, tail_cache_) - offsetof(Ring, head_) >= kCacheLine,
                "an index shares its line with its side's working fields");
  static_assert(offsetof(Ring, data_) - offsetof(Ring, tail_cache_) >= kCacheLine,
                "the consumer's working line overlaps the signalling line");
  platform::barrier::init();
  if (cfg_.slot_size == 0 || cfg_.capacity == 0)
    throw std::invalid_argument("slot_size and capacity must be positive");
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (cfg_.slot_size > kMax - kHeader - 7) throw std::invalid_argument("slot_size is too large");
  stride_ = kHeader + round8(cfg_.slot_size);
  if (cfg_.capacity > kMax / stride_)
    throw std::invalid_argument("capacity * slot_size is too large");
  bytes_ = cfg_.capacity * stride_;
  if (bytes_ > kMax - 63) throw std::invalid_argument("capacity * slot_size is too large");
  buf_ = alloc_aligned(bytes_);
  try {
    if (cfg_.overwrite) copy_ = alloc_aligned(std::max(stride_, max_var_size() + kHeader));
    RingRegistry::add(this);
  } catch (...) {
    if (copy_) free_aligned(copy_);
    free_aligned(buf_);
    throw;
  }
}

Ring::~Ring() {
  RingRegistry::remove(this);
  free_aligned(buf_);
  if (copy_) free_aligned(copy_);
}

std::size_t Ring::size() const noexcept {
  // Read the consumer's counters first so the result never goes negative.
  std::uint64_t freed = freed_.load(std::memory_order_acquire);
  std::uint64_t dropped = dropped_.load(std::memory_order_acquire);
  std::uint64_t stored = stored_.load(std::memory_order_acquire);
  std::uint64_t gone = freed + dropped;
  return stored > gone ? static_cast<std::size_t>(stored - gone) : 0;
}

Stats Ring::stats() const noexcept {
  return Stats{stored_.load(std::memory_order_relaxed),
               freed_.load(std::memory_order_relaxed),
               dropped_.load(std::memory_order_relaxed),
               consumer_sleeps_.load(std::memory_order_relaxed),
               producer_sleeps_.load(std::memory_order_relaxed),
               refused_[0].load(std::memory_order_relaxed),
               refused_[1].load(std::memory_order_relaxed),
               refused_[2].load(std::memory_order_relaxed),
               refused_[3].load(std::memory_order_relaxed)};
}

// Relaxed: only the producer sets the mode, before its first tail_ release,
// and the consumer reads it only after an acquire of that tail_.
bool Ring::claim_mode(std::uint8_t want) noexcept {
  std::uint8_t m = mode_.load(std::memory_order_relaxed);
  if (m == want) return true;
  if (m == kNoMode && mode_.compare_exchange_strong(m, want, std::memory_order_relaxed))
    return true;
  return m == want;
}

bool Ring::consumer_mode_ok(std::uint8_t want) const noexcept {
  // Only asked once a message is visible, so the mode is already set (and,
  // through the acquire of tail_, visible: relaxed is enough).
  return mode_.load(std::memory_order_relaxed) == want;
}

// ---------------------------------------------------------------- producer

// The put's half of the cutoff's handshake: its flag, then (light barrier)
// its read of the stop flag. Relaxed: the barrier pair orders them.
void Ring::enter_put() noexcept {
  putting_.store(true, std::memory_order_relaxed);
  platform::barrier::light();
}

void Ring::write_record(char *at, const char *data, std::size_t length) noexcept {
  if (!cfg_.overwrite) {
    store_header(at, length);
    if (length) std::memcpy(at + kHeader, data, length);
  } else {
    word(at).store(length, std::memory_order_relaxed);  // published by tail_, see word()
    store_words(at + kHeader, data, length);
  }
}

void Ring::publish_tail(std::uint64_t tail) noexcept {
  tail_.store(tail, std::memory_order_release);
  bump(stored_);
  data_.wake_sleeper();
}

bool Ring::wait_for_room(std::uint64_t seen_head) noexcept {
  // The stop flag and refused waits end the wait too; the put looks at both.
  auto idle = [&] {  // ordered against the consumer's head_ store by the handshake's barrier
    return head_.load(std::memory_order_relaxed) == seen_head &&
           !stopped_.load(std::memory_order_relaxed) &&
           !waits_refused_.load(std::memory_order_relaxed);
  };
  for (int i = 0; i < kSpins; ++i) {
    if (!idle()) return true;
    cpu_relax();
  }
  room_.sleep_unless_woken(idle, producer_sleeps_);
  return true;
}

int Ring::wait_for_room_for(std::int64_t timeout_ns) noexcept {
  if (waits_refused_.load(std::memory_order_acquire)) return kWaitRefused;
  if (timeout_ns > kLongestWait) timeout_ns = -1;
  // head_cache_ is the head the failed put just loaded.
  const std::uint64_t seen = head_cache_;
  auto idle = [&] {
    return head_.load(std::memory_order_relaxed) == seen &&
           !stopped_.load(std::memory_order_relaxed) &&
           !waits_refused_.load(std::memory_order_relaxed);
  };
  auto outcome = [&] {
    return waits_refused_.load(std::memory_order_acquire) ? kWaitRefused : kRoomMaybe;
  };
  if (timeout_ns < 0) {
    wait_for_room(seen);
    return outcome();
  }
  for (int i = 0; i < kSpins; ++i) {
    if (!idle()) return outcome();
    cpu_relax();
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(timeout_ns);
  for (;;) {
    const std::int64_t left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (left <= 0) return idle() ? kWaitTimedOut : outcome();
    room_.sleep_unless_woken(idle, producer_sleeps_, left);
    if (!idle()) return outcome();
  }
}

void Ring::drop_oldest(bool var, std::uint64_t end) noexcept {
  // `end` is where the new message would end; it fits once end - head <= limit.
  const std::uint64_t limit = var ? bytes_ : cfg_.capacity;
  std::uint64_t h = head_.load(std::memory_order_acquire);
  if (end - h <= limit) {  // the consumer made room meanwhile
    head_cache_ = h;
    return;
  }
  std::uint64_t adv = 1;
  bool record = true;
  if (var) {
    const std::size_t pos = static_cast<std::size_t>(h % bytes_);
    const std::uint64_t hdr = atomic_header(buf_ + pos);
    record = hdr != kWrapMarker;
    adv = record ? kHeader + round8(static_cast<std::size_t>(hdr)) : bytes_ - pos;
  }
  if (head_.compare_exchange_strong(h, h + adv, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    h += adv;
    if (record) bump(dropped_);
  }
  head_cache_ = h;
}

int Ring::put_fixed(const char *data, std::size_t length, bool wait) noexcept {
  if (length > cfg_.slot_size) return kTooLong;
  if (!claim_mode(kFixed)) return kWrongMode;
  for (;;) {
    enter_put();
    if (stopped_.load(std::memory_order_relaxed)) {
      leave_put();
      return kStopped;
    }
    const std::uint64_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_cache_ >= cfg_.capacity) {
      head_cache_ = head_.load(std::memory_order_acquire);
      if (t - head_cache_ >= cfg_.capacity) {
        if (cfg_.overwrite) {
          drop_oldest(false, t + 1);
          continue;
        }
        leave_put();  // a wait is never inside the window: stop() would wait for it
        if (!wait || waits_refused_.load(std::memory_order_relaxed)) return kFull;
        wait_for_room(head_cache_);
        continue;
      }
    }
    write_record(slot(tail_pos_), data, length);
    tail_pos_ = tail_pos_ + 1 == cfg_.capacity ? 0 : tail_pos_ + 1;
    publish_tail(t + 1);
    leave_put();
    prefetch_for_write(slot(tail_pos_), kHeader + length);
    return kStored;
  }
}

int Ring::put_var_impl(const char *data, std::size_t length, bool wait) noexcept {
  if (length > max_var_size()) return kTooLong;
  if (!claim_mode(kVar)) return kWrongMode;
  const std::size_t rec = kHeader + round8(length);
  for (;;) {
    enter_put();
    if (stopped_.load(std::memory_order_relaxed)) {
      leave_put();
      return kStopped;
    }
    std::uint64_t t = tail_.load(std::memory_order_relaxed);
    std::size_t pos = tail_pos_;
    const bool wraps = pos + rec > bytes_;
    const std::uint64_t need = wraps ? (bytes_ - pos) + rec : rec;
    if (t + need - head_cache_ > bytes_) {
      head_cache_ = head_.load(std::memory_order_acquire);
      if (t + need - head_cache_ > bytes_) {
        if (cfg_.overwrite) {
          drop_oldest(true, t + need);
          continue;
        }
        leave_put();
        if (!wait || waits_refused_.load(std::memory_order_relaxed)) return kFull;
        wait_for_room(head_cache_);
        continue;
      }
    }
    if (wraps) {
      if (cfg_.overwrite)
        word(buf_ + pos).store(kWrapMarker, std::memory_order_relaxed);  // see word()
      else
        store_header(buf_ + pos, kWrapMarker);
      t += bytes_ - pos;
      pos = 0;
    }
    write_record(buf_ + pos, data, length);
    t += rec;
    pos += rec;
    tail_pos_ = pos == bytes_ ? 0 : pos;
    publish_tail(t);
    leave_put();
    prefetch_for_write(buf_ + tail_pos_, std::min(rec, bytes_ - tail_pos_));
    return kStored;
  }
}

int Ring::put(const char *data, std::size_t length) noexcept {
  return counted(put_fixed(data, length, cfg_.block_on_full));
}
int Ring::try_put(const char *data, std::size_t length) noexcept {
  return counted(put_fixed(data, length, false));
}
int Ring::put_var(const char *data, std::size_t length) noexcept {
  return counted(put_var_impl(data, length, cfg_.block_on_full));
}
int Ring::try_put_var(const char *data, std::size_t length) noexcept {
  return counted(put_var_impl(data, length, false));
}

int Ring::try_put_uncounted(const char *data, std::size_t length, bool variable) noexcept {
  return variable ? put_var_impl(data, length, false) : put_fixed(data, length, false);
}

void Ring::count_refusal(int result) noexcept {
  static_assert(kFull == 0 && kTooLong == -1 && kStopped == -2 && kWrongMode == -3);
  if (result <= kFull && result >= kWrongMode) bump(refused_[-result]);
}

// ---------------------------------------------------------------- consumer

void Ring::free_head(std::uint64_t head) noexcept {
  head_.store(head, std::memory_order_release);
  bump(freed_);
  // Any producer may wait for room (wait_for_room_for), not only a blocking
  // put: a compiler barrier and the load of a line nobody writes while the
  // producer runs.
  room_.wake_sleeper();
}

void Ring::release() noexcept {
  if (held_) {
    free_head(held_);
    held_ = 0;
  }
}

int Ring::take_fixed(const char **data, std::size_t *length) noexcept {
  release();
  if (read_ == tail_cache_) {
    tail_cache_ = tail_.load(std::memory_order_acquire);
    if (read_ == tail_cache_) return kEmpty;
  }
  if (!consumer_mode_ok(kFixed)) return kWrongMode;
  const char *s = slot(read_pos_);
  *length = static_cast<std::size_t>(load_header(s));
  *data = s + kHeader;
  read_ += 1;
  read_pos_ = read_pos_ + 1 == cfg_.capacity ? 0 : read_pos_ + 1;
  held_ = read_;
  return kTaken;
}

int Ring::take_var_impl(const char **data, std::size_t *length) noexcept {
  release();
  if (read_ == tail_cache_) {
    tail_cache_ = tail_.load(std::memory_order_acquire);
    if (read_ == tail_cache_) return kEmpty;
  }
  if (!consumer_mode_ok(kVar)) return kWrongMode;
  std::uint64_t hdr = load_header(buf_ + read_pos_);
  if (hdr == kWrapMarker) {
    // The record after a marker was published together with it.
    read_ += bytes_ - read_pos_;
    read_pos_ = 0;
    hdr = load_header(buf_);
  }
  *length = static_cast<std::size_t>(hdr);
  *data = buf_ + read_pos_ + kHeader;
  const std::size_t rec = kHeader + round8(*length);
  read_ += rec;
  read_pos_ += rec;
  if (read_pos_ == bytes_) read_pos_ = 0;
  held_ = read_;
  return kTaken;
}

int Ring::take_overwrite(bool var, const char **data, std::size_t *length) noexcept {
  for (;;) {
    std::uint64_t h = head_.load(std::memory_order_acquire);
    if (h >= tail_cache_) {
      tail_cache_ = tail_.load(std::memory_order_acquire);
      if (h >= tail_cache_) return kEmpty;
    }
    if (!consumer_mode_ok(var ? kVar : kFixed)) return kWrongMode;
    std::uint64_t adv = 0, hdr;
    std::size_t pos, next;
    if (!var) {
      pos = h == read_ ? read_pos_ : static_cast<std::size_t>(h % cfg_.capacity);
      char *s = slot(pos);
      hdr = atomic_header(s);
      if (hdr > cfg_.slot_size) continue;  // torn by a concurrent overwrite
      load_words(copy_, s + kHeader, static_cast<std::size_t>(hdr));
      adv = 1;
      next = pos + 1 == cfg_.capacity ? 0 : pos + 1;
    } else {
      pos = h == read_ ? read_pos_ : static_cast<std::size_t>(h % bytes_);
      hdr = atomic_header(buf_ + pos);
      if (hdr == kWrapMarker) {
        adv = bytes_ - pos;
        pos = 0;
        hdr = atomic_header(buf_);
      }
      if (hdr > max_var_size()) continue;
      const std::size_t rec = kHeader + round8(static_cast<std::size_t>(hdr));
      if (pos + rec > bytes_) continue;
      load_words(copy_, buf_ + pos + kHeader, static_cast<std::size_t>(hdr));
      adv += rec;
      next = pos + rec == bytes_ ? 0 : pos + rec;
    }
    // Claim after copying: if the producer dropped this message meanwhile the
    // CAS fails and the copy is discarded. A failed CAS may be relaxed: the
    // loop starts over with an acquire load of head_.
    if (head_.compare_exchange_strong(h, h + adv, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      read_ = h + adv;
      read_pos_ = next;
      bump(freed_);
      *data = copy_;
      *length = static_cast<std::size_t>(hdr);
      return kTaken;
    }
  }
}

int Ring::try_take(const char **data, std::size_t *length) noexcept {
  return cfg_.overwrite ? take_overwrite(false, data, length) : take_fixed(data, length);
}

int Ring::try_take_var(const char **data, std::size_t *length) noexcept {
  return cfg_.overwrite ? take_overwrite(true, data, length) : take_var_impl(data, length);
}

int Ring::wait_take(bool var, const char **data, std::size_t *length) noexcept {
  for (;;) {
    int r = var ? try_take_var(data, length) : try_take(data, length);
    if (r != kEmpty) return r;
    // Sealed, not merely stopped: a put inside its window may still publish
    // until then (the cutoff). The acquire makes every stored message
    // visible to the last take.
    if (sealed_.load(std::memory_order_acquire)) {
      r = var ? try_take_var(data, length) : try_take(data, length);
      return r != kEmpty ? r : kStopped;
    }
    // tail_cache_ is the tail the failed take just loaded.
    bool moved = false;
    for (int i = 0; i < kSpins && !moved; ++i) {
      cpu_relax();
      moved = tail_.load(std::memory_order_relaxed) != tail_cache_ ||
              sealed_.load(std::memory_order_relaxed);
    }
    if (moved) continue;
    data_.sleep_unless_woken(
        [&] {  // ordered against the producer's tail_ store by the handshake's barrier
          return tail_.load(std::memory_order_relaxed) == tail_cache_ &&
                 !sealed_.load(std::memory_order_relaxed);
        },
        consumer_sleeps_);
  }
}

int Ring::take(const char **data, std::size_t *length) noexcept {
  return wait_take(false, data, length);
}

int Ring::take_var(const char **data, std::size_t *length) noexcept {
  return wait_take(true, data, length);
}

void Ring::stop() noexcept {
  // The heavy barrier orders this store before the read of putting_.
  stopped_.store(true, std::memory_order_seq_cst);
  room_.wake_all();  // a waiting put leaves at once; it waits outside its window
  if (!sealed_.load(std::memory_order_acquire)) {
    platform::barrier::heavy();
    // A put inside its window read the flag before it was set: its message
    // is published before it leaves. The window holds no wait, only a copy.
    while (putting_.load(std::memory_order_acquire)) std::this_thread::yield();
    sealed_.store(true, std::memory_order_release);
  }
  data_.wake_all();
}

void Ring::refuse_waits(bool refuse) noexcept {
  waits_refused_.store(refuse, std::memory_order_seq_cst);
  if (refuse) room_.wake_all();
}

void Ring::forget_other_threads() noexcept {
  putting_.store(false, std::memory_order_relaxed);
  if (stopped_.load(std::memory_order_relaxed)) sealed_.store(true, std::memory_order_relaxed);
}

}  // namespace vestrel::ring
