// Handlers that a fork() runs: before it in the parent, and after it in the
// parent and in the child (pthread_atfork). Every fork of the process is
// covered, os.fork and multiprocessing's among them.
#pragma once

namespace vestrel::platform {

// Registers the three handlers; false where the platform has no fork (then
// they never run) or registration failed.
bool at_fork(void (*prepare)(), void (*in_parent)(), void (*in_child)()) noexcept;

}  // namespace vestrel::platform
