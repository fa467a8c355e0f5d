// What fork() does to the bridge's process-wide state. fork copies memory
// but not threads: the child forgets the readers it inherited (it never
// waits for or stops them), and a dispatcher whose reader ran on another
// thread of the parent refuses a new one (its ring may be mid-take). The
// locks of those lists are held by the parent across the fork, so the child
// gets them whole and free.
#pragma once

namespace vestrel::corvane::at_fork {

// Registers the handlers once per process (pthread_atfork, so that every
// fork is covered, os.fork and multiprocessing's among them); nothing to do
// where there is no fork.
void install() noexcept;

// Registers, once per process, what a fork through Python must also do
// (os.register_at_fork: its hooks run with the GIL, before the interpreter
// takes its own locks). Raises on failure.
void install_python_hooks();

}  // namespace vestrel::corvane::at_fork
