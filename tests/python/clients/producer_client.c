/* A producer module in plain C, written against vestrel/producer.h as a
 * user writes one: a native thread that pushes numbered messages into any
 * dispatcher through vestrel_try_push (retrying while full) or
 * vestrel_push_wait, and thin wrappers over each API entry for the tests. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>

#include <vestrel/producer.h>

/* A message: its sequence number, then bytes that repeat it; variable-size
 * messages are 8 to 8 + 55 bytes long. */
static size_t fill(char *buf, uint64_t seq, int variable, size_t fixed_length) {
  size_t n = variable ? 8 + (size_t)((seq * 7) % 56) : fixed_length;
  memcpy(buf, &seq, 8);
  memset(buf + 8, (int)(seq & 0xFF), n - 8);
  return n;
}

typedef struct {
  PyObject_HEAD
  PyObject *target; /* held for the thread's life */
  uint64_t count;
  size_t length;
  int variable;
  int wait;       /* vestrel_push_wait, else vestrel_try_push with retries */
  double timeout; /* for vestrel_push_wait */
  pthread_t thread;
  int started;
  /* Written by the thread, read after join. */
  uint64_t pushed, retries;
  int last;
} Run;

static void *run_body(void *arg) {
  Run *run = (Run *)arg;
  char buf[64];
  for (uint64_t seq = 0; seq < run->count; ++seq) {
    size_t n = fill(buf, seq, run->variable, run->length);
    int r;
    if (run->wait) {
      r = vestrel_push_wait(run->target, buf, n, run->timeout);
    } else {
      while ((r = vestrel_try_push(run->target, buf, n)) == VESTREL_RING_FULL) {
        run->retries++;
        sched_yield();
      }
    }
    run->last = r;
    if (r != VESTREL_RING_STORED) break;
    run->pushed++;
  }
  return NULL;
}

static void run_dealloc(PyObject *self) {
  Run *run = (Run *)self;
  if (run->started) {
    Py_BEGIN_ALLOW_THREADS
    pthread_join(run->thread, NULL);
    Py_END_ALLOW_THREADS
  }
  Py_XDECREF(run->target);
  Py_TYPE(self)->tp_free(self);
}

static PyObject *run_join(PyObject *self, PyObject *unused) {
  Run *run = (Run *)self;
  (void)unused;
  if (run->started) {
    Py_BEGIN_ALLOW_THREADS
    pthread_join(run->thread, NULL);
    Py_END_ALLOW_THREADS
    run->started = 0;
  }
  return Py_BuildValue("(KKi)", (unsigned long long)run->pushed, (unsigned long long)run->retries,
                       run->last);
}

static PyMethodDef run_methods[] = {
    {"join", run_join, METH_NOARGS, "join() -> (pushed, retries, last result)"},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject RunType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "producer_client.Run",
    .tp_basicsize = sizeof(Run),
    .tp_dealloc = run_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = run_methods,
};

/* start(target, count, wait=False, timeout=-1.0) -> Run */
static PyObject *start(PyObject *module, PyObject *args, PyObject *kwds) {
  static char *names[] = {"target", "count", "wait", "timeout", NULL};
  PyObject *target;
  unsigned long long count;
  int wait = 0;
  double timeout = -1.0;
  VestrelTargetInfo info;
  Run *run;
  (void)module;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OK|pd", names, &target, &count, &wait, &timeout))
    return NULL;
  if (vestrel_describe(target, &info) < 0) return NULL;
  run = PyObject_New(Run, &RunType);
  if (!run) return NULL;
  Py_INCREF(target); /* with the GIL, before the thread starts */
  run->target = target;
  run->count = count;
  run->variable = info.variable_size;
  run->length = info.max_length < 64 ? info.max_length : 64;
  run->wait = wait;
  run->timeout = timeout;
  run->pushed = run->retries = 0;
  run->last = 0;
  run->started = 0;
  if (run->length < 8) {
    Py_DECREF(run);
    PyErr_SetString(PyExc_ValueError, "slots of 8 bytes at least");
    return NULL;
  }
  if (pthread_create(&run->thread, NULL, run_body, run) != 0) {
    Py_DECREF(run);
    PyErr_SetString(PyExc_RuntimeError, "pthread_create failed");
    return NULL;
  }
  run->started = 1;
  return (PyObject *)run;
}

/* The entries, one call each, from the calling (Python) thread. */
static PyObject *try_push(PyObject *module, PyObject *args) {
  PyObject *target;
  const char *data;
  Py_ssize_t n;
  (void)module;
  if (!PyArg_ParseTuple(args, "Oy#", &target, &data, &n)) return NULL;
  return PyLong_FromLong(vestrel_try_push(target, data, (size_t)n));
}

static PyObject *push_wait(PyObject *module, PyObject *args) {
  PyObject *target;
  const char *data;
  Py_ssize_t n;
  double timeout;
  (void)module;
  if (!PyArg_ParseTuple(args, "Oy#d", &target, &data, &n, &timeout)) return NULL;
  /* Called with the GIL held: the API gives it up while it waits. */
  return PyLong_FromLong(vestrel_push_wait(target, data, (size_t)n, timeout));
}

static PyObject *is_dispatcher(PyObject *module, PyObject *obj) {
  (void)module;
  return PyBool_FromLong(vestrel_is_dispatcher(obj));
}

static PyObject *describe(PyObject *module, PyObject *obj) {
  VestrelTargetInfo info;
  (void)module;
  if (vestrel_describe(obj, &info) < 0) return NULL;
  return Py_BuildValue("{sisisnsnsn}", "kind", info.kind, "variable_size", info.variable_size,
                       "slot_size", (Py_ssize_t)info.slot_size, "capacity",
                       (Py_ssize_t)info.capacity, "max_length", (Py_ssize_t)info.max_length);
}

/* The import for another version: the import's refusal. */
static PyObject *import_version(PyObject *module, PyObject *args) {
  unsigned int major, minor;
  const VestrelProducerAPI *kept = vestrel_api;
  int r;
  (void)module;
  if (!PyArg_ParseTuple(args, "II", &major, &minor)) return NULL;
  vestrel_api = NULL;
  r = vestrel_import_version(major, minor);
  vestrel_api = kept;
  if (r < 0) return NULL;
  Py_RETURN_NONE;
}

/* ThreadedDispatcher's own table `push`, called with the GIL held: with
 * block_on_full it waits for room, which the reader makes with the GIL. */
static PyObject *table_push(PyObject *module, PyObject *args) {
  PyObject *target;
  const char *data;
  Py_ssize_t n;
  VestrelThreadedDispatcher *d;
  (void)module;
  if (!PyArg_ParseTuple(args, "Oy#", &target, &data, &n)) return NULL;
  if (vestrel_describe(target, &(VestrelTargetInfo){0}) < 0) return NULL;
  d = (VestrelThreadedDispatcher *)target;
  return PyLong_FromLong(d->vtab->push(d, data, (size_t)n));
}

static PyObject *api_version(PyObject *module, PyObject *unused) {
  (void)module;
  (void)unused;
  return Py_BuildValue("(IIs)", vestrel_api->major, vestrel_api->minor, vestrel_api->version);
}

static PyMethodDef methods[] = {
    {"start", (PyCFunction)(void (*)(void))start, METH_VARARGS | METH_KEYWORDS,
     "start(target, count, wait=False, timeout=-1.0) -> Run"},
    {"try_push", try_push, METH_VARARGS, "try_push(target, data) -> int"},
    {"push_wait", push_wait, METH_VARARGS, "push_wait(target, data, timeout) -> int"},
    {"is_dispatcher", is_dispatcher, METH_O, "is_dispatcher(obj) -> bool"},
    {"describe", describe, METH_O, "describe(obj) -> dict"},
    {"import_version", import_version, METH_VARARGS, "import_version(major, minor)"},
    {"table_push", table_push, METH_VARARGS, "table_push(threaded_dispatcher, data) -> int"},
    {"api_version", api_version, METH_NOARGS, "api_version() -> (major, minor, version)"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "producer_client", NULL, -1,
                                        methods};

PyMODINIT_FUNC PyInit_producer_client(void) {
  PyObject *m;
  if (vestrel_import() < 0) return NULL;
  if (PyType_Ready(&RunType) < 0) return NULL;
  m = PyModule_Create(&module_def);
  return m;
}
