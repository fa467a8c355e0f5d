/*
 * Registers fork handlers through pthread_atfork; on Windows nothing is registered and false is
 * returned.
 */
#include "platform/at_fork.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace vestrel::platform {

bool at_fork(void (*prepare)(), void (*in_parent)(), void (*in_child)()) noexcept {
#ifdef _WIN32
  (void)prepare;
  (void)in_parent;
  (void)in_child;
  return false;
#else
  return pthread_atfork(prepare, in_parent, in_child) == 0;
#endif
}

}  // namespace vestrel::platform
