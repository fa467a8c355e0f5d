#include "fork_hooks.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

#include "dispatcher_private.hpp"
#include "exit_hooks.hpp"
#include "reader_threads.hpp"

namespace vestrel::corvane::at_fork {

#ifndef _WIN32
namespace {

// Always in this order, and released in the reverse one; no code holds one
// of these locks while taking another.
void prepare() noexcept {
  at_exit::before_fork();
  threaded::before_fork();
  blocks_before_fork();
}

void in_parent() noexcept {
  blocks_after_fork_in_parent();
  threaded::after_fork_in_parent();
  at_exit::after_fork_in_parent();
}

void in_child() noexcept {
  blocks_after_fork_in_child();
  threaded::after_fork_in_child();
  at_exit::after_fork_in_child();
}

}  // namespace

void install() noexcept {
  static bool installed = false;  // GIL
  if (!installed) installed = pthread_atfork(prepare, in_parent, in_child) == 0;
}
#else
void install() noexcept {}
#endif

}  // namespace vestrel::corvane::at_fork
