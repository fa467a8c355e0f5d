#include "platform/park.hpp"

#ifdef _WIN32
#include "platform/windows.hpp"
#else
#include <unistd.h>
#endif

namespace vestrel::platform {

void park_thread() noexcept {
  for (;;) {
#ifdef _WIN32
    Sleep(INFINITE);
#else
    pause();  // returns only after a signal handler ran on this thread
#endif
  }
}

}  // namespace vestrel::platform
