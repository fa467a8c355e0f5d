/*
 * Out-of-line sleep and wake on the handshake's futex word seq_, with the sleep bounded by
 * timeout_ns.
 */
#include "ring/sleep_handshake.hpp"

#include "ring/futex.hpp"

namespace vestrel::ring {

void SleepHandshake::sleep_on(std::uint32_t seen, std::int64_t timeout_ns) noexcept {
  futex_wait(seq_, seen, timeout_ns);
}

void SleepHandshake::wake(bool all) noexcept {
  futex_wake(seq_, all);
}

}  // namespace vestrel::ring
