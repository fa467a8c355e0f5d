/* Linked into every module of the Linux wheels, in place of the C
 * compiler's crtbeginS.o, which Zig's toolchain lacks: the handle that names
 * this module in the C library's exit list, and the call that runs the
 * module's entries of that list when it is unloaded. Without them the
 * linker's stand-in handle is not the pointer that atexit() passes, and the
 * entries stay listed after dlclose(), to run from unmapped code at exit. */
extern void __cxa_finalize(void *);

/* As crtbeginS.o has it: a pointer to itself, so that the value (atexit's
 * argument) and the address (the compiler's, for static destructors) agree. */
__attribute__((visibility("hidden"))) void *__dso_handle = &__dso_handle;

__attribute__((destructor)) static void vestrel_finalize_dso(void) {
  __cxa_finalize(__dso_handle);
}
