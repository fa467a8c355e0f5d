/* vestrel's producer API: one call to push into any dispatcher (or a bare
 * SPSCQueue) from native code, and one that waits for room.
 *
 *   #include <vestrel/producer.h>
 *
 *   // In your module's init (GIL held), once per C file that uses the API:
 *   if (vestrel_import() < 0) return NULL;  // ImportError set
 *
 *   // Anywhere, any thread, with or without the GIL:
 *   int r = vestrel_push_wait(dispatcher, data, length, 1.0);
 *
 * Build: add vestrel.get_include() and Python's include folder to the
 * include path; nothing to link (the API is a table of function pointers
 * that vestrel_import() fetches from the capsule vestrel.producer._C_API).
 *
 * Holding a dispatcher from a native thread. Take a strong reference with the
 * GIL held before the thread starts (Py_INCREF, or keep the Python object
 * alive elsewhere), push without the GIL for as long as you hold it, and
 * drop it with the GIL held after the thread has stopped pushing. One
 * producer per dispatcher at a time. A push never touches freed memory.
 *
 * When the dispatcher ends, its producers hear it:
 *   - close() of a SyncDispatcher or ThreadedDispatcher is a cutoff: every
 *     push after it (and every wait for room) answers VESTREL_RING_STOPPED;
 *     what was stored before it is delivered. Program exit closes them too.
 *   - close() of an AsyncDispatcher ends its reader but not its ring (it may
 *     be set up again, and a later setup delivers what it holds): a push
 *     with room is still stored; a wait for room answers
 *     VESTREL_RING_STOPPED at once.
 *   - A reader that ended otherwise (its callback raised, program exit)
 *     leaves the ring as it is: waits for room answer VESTREL_RING_STOPPED
 *     until a setup starts a reader again.
 *   - vestrel_push_wait from the dispatcher's own reader thread (its
 *     callback; for an AsyncDispatcher, any code on its loop's thread) on a
 *     full ring answers VESTREL_RING_FULL at once: only that thread could
 *     make room.
 * So a producer that pushes until it is refused ends when the program closes
 * the dispatcher, and one joined with the GIL released is never left waiting.
 *
 * Results (the ring's answers, vestrel/spsc_queue.h, and those of the API):
 *   VESTREL_RING_STORED (1)       stored; the reader is woken as push wakes it
 *   VESTREL_RING_FULL (0)         no room now (vestrel_try_push; and
 *                                 vestrel_push_wait on the reader's thread)
 *   VESTREL_RING_TOO_LONG (-1)    longer than a slot (fixed size) or than
 *                                 half the ring (variable size): never fits
 *   VESTREL_RING_STOPPED (-2)     the dispatcher has ended (see above), or
 *                                 the ring was stopped, or the object cleared
 *   VESTREL_RING_WRONG_MODE (-3)  the ring holds the other format
 *   VESTREL_PUSH_TIMED_OUT (-4)   vestrel_push_wait: no room in time
 *   VESTREL_PUSH_NOT_A_TARGET (-5) not a dispatcher or SPSCQueue
 *   VESTREL_PUSH_INTERRUPTED (-6) vestrel_push_wait called with the GIL held:
 *                                 a signal handler raised while it waited
 *                                 (Ctrl-C); the exception is set
 * Each call counts once in the target's stats(): as stored, or as one
 * refusal (a time-out or an interruption as refused_full).
 *
 * Versions. VESTREL_API_MAJOR changes only when an existing entry changes;
 * a module built for another major is refused at import. Minor versions
 * only add entries at the end of the table: a module built for 1.0 runs on
 * any 1.x.
 */
#ifndef VESTREL_PRODUCER_H
#define VESTREL_PRODUCER_H

#include <Python.h>
#include <stddef.h>

#include "vestrel/corvane.h"
#include "vestrel/spsc_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VESTREL_API_MAJOR 1
#define VESTREL_API_MINOR 0

#define VESTREL_PUSH_TIMED_OUT (-4)
#define VESTREL_PUSH_NOT_A_TARGET (-5)
#define VESTREL_PUSH_INTERRUPTED (-6)

/* What vestrel_describe() reports. */
#define VESTREL_KIND_ASYNC_DISPATCHER 1
#define VESTREL_KIND_SYNC_DISPATCHER 2
#define VESTREL_KIND_THREADED_DISPATCHER 3
#define VESTREL_KIND_RING 4

typedef struct VestrelTargetInfo {
  int kind;          /* VESTREL_KIND_* */
  int variable_size; /* 1: variable-size records, 0: fixed-size slots; a
                      * bare ring: 1 once its first message was variable */
  size_t slot_size;  /* bytes per slot */
  size_t capacity;   /* slots */
  size_t max_length; /* the longest message a push can store in this mode */
} VestrelTargetInfo;

typedef struct VestrelProducerAPI {
  unsigned int major; /* the installed module's API version */
  unsigned int minor;
  size_t size;         /* sizeof this table in the installed module */
  const char *version; /* the installed package's version, e.g. "0.1.0" */

  /* 1 for an instance of AsyncDispatcher, SyncDispatcher or
   * ThreadedDispatcher (or of a subclass), else 0. GIL held. */
  int (*is_dispatcher)(PyObject *obj);
  /* Fills `info` for a dispatcher or an SPSCQueue: 0, or -1 with a Python
   * exception set (not one of them, or a cleared one). GIL held. */
  int (*describe)(PyObject *obj, VestrelTargetInfo *info);
  /* Stores one message without waiting, fixed or variable size as the
   * target's mode says (a bare ring: fixed unless it holds variable-size
   * records), and wakes its reader exactly as the table's push does. The
   * result is one of those above. Any thread, with or without the GIL.
   * Pushes with vestrel's own entries, not with a compiled subclass's. */
  int (*try_push)(PyObject *obj, const void *data, size_t length);
  /* The same, waiting for room while the ring is full: without spinning,
   * woken by the reader's progress, for at most `timeout` seconds. Negative,
   * +infinity and a year or more: no limit; 0 and NaN: no wait (one try).
   * A thread that holds the GIL gives it up while it waits and has it back
   * on return, so it never waits for a reader that needs it; it also takes
   * it back every 20 ms to run signal handlers (VESTREL_PUSH_INTERRUPTED).
   * VESTREL_RING_STORED, VESTREL_PUSH_TIMED_OUT or a refusal; never waits
   * for a reader that has ended (see above). */
  int (*push_wait)(PyObject *obj, const void *data, size_t length, double timeout);
} VestrelProducerAPI;

/* The table this C file uses; vestrel_import() fills it. */
static const VestrelProducerAPI *vestrel_api = NULL;

/* Loads vestrel, fetches its producer API and checks that it serves the
 * version this file was built for: 0, or -1 with ImportError set. GIL held. */
static inline int vestrel_import_version(unsigned int major, unsigned int minor) {
  const VestrelProducerAPI *api;
  PyObject *module, *capsule;
  if (vestrel_api) return 0;
  module = PyImport_ImportModule("vestrel.producer");
  if (!module) return -1;
  capsule = PyObject_GetAttrString(module, "_C_API");
  Py_DECREF(module);
  if (!capsule) return -1;
  api = (const VestrelProducerAPI *)PyCapsule_GetPointer(capsule, "vestrel.producer._C_API");
  Py_DECREF(capsule); /* the module keeps it, and the table is static */
  if (!api) return -1;
  if (api->major != major || api->minor < minor) {
    PyErr_Format(PyExc_ImportError,
                 "vestrel's producer API is version %u.%u (vestrel %s); this module was built "
                 "for %u.%u: rebuild it against the installed vestrel",
                 api->major, api->minor, api->version, major, minor);
    return -1;
  }
  vestrel_api = api;
  return 0;
}
#define vestrel_import() vestrel_import_version(VESTREL_API_MAJOR, VESTREL_API_MINOR)

#define vestrel_is_dispatcher(obj) (vestrel_api->is_dispatcher((PyObject *)(obj)))
#define vestrel_describe(obj, info) (vestrel_api->describe((PyObject *)(obj), (info)))
#define vestrel_try_push(obj, data, length) \
  (vestrel_api->try_push((PyObject *)(obj), (data), (length)))
#define vestrel_push_wait(obj, data, length, timeout) \
  (vestrel_api->push_wait((PyObject *)(obj), (data), (length), (timeout)))

#ifdef __cplusplus
}
#endif

#endif /* VESTREL_PRODUCER_H */
