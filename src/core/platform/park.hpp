// Parking a thread for good: for a thread that must neither run on nor
// return (the forced unwind of pyrt/exit_unwind.hpp).
#pragma once

namespace vestrel::platform {

// Blocks the calling thread until the process ends.
[[noreturn]] void park_thread() noexcept;

}  // namespace vestrel::platform
