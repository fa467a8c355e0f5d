/* producer_example.c: a native producer for vestrel, as a Python module.
 *
 *   p = producer_example.start(dispatcher, count)  # a native thread pushes
 *   stored = p.join()                               # waits for it to finish
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>
#include <stdio.h>
#include <vestrel/producer.h>

typedef struct {
  PyObject_HEAD
  PyObject *target; /* a strong reference for as long as the thread pushes */
  long count, stored;
  int result; /* the last push's answer */
  pthread_t thread;
  int running;
} Producer;

static void *produce(void *arg) {
  Producer *p = arg;
  char msg[64];
  for (long i = 0; i < p->count; ++i) {
    int n = snprintf(msg, sizeof msg, "message %ld", i);
    /* No GIL needed. Waits while the ring is full, up to 5 s per message. */
    p->result = vestrel_push_wait(p->target, msg, (size_t)n, 5.0);
    if (p->result != VESTREL_RING_STORED) break; /* timed out or refused */
    p->stored++;
  }
  return NULL;
}

static void wait_for_thread(Producer *p) {
  if (!p->running) return;
  Py_BEGIN_ALLOW_THREADS /* the reader may need the GIL to let us finish */
  pthread_join(p->thread, NULL);
  Py_END_ALLOW_THREADS
  p->running = 0;
}

static PyObject *producer_join(PyObject *self, PyObject *unused) {
  Producer *p = (Producer *)self;
  (void)unused;
  wait_for_thread(p);
  if (p->result != VESTREL_RING_STORED)
    return PyErr_Format(PyExc_RuntimeError, "message %ld not stored: %d", p->stored, p->result);
  return PyLong_FromLong(p->stored);
}

static void producer_dealloc(PyObject *self) {
  Producer *p = (Producer *)self;
  wait_for_thread(p);
  Py_XDECREF(p->target); /* with the GIL, once nothing pushes any more */
  PyObject_Free(self);
}

static PyMethodDef producer_methods[] = {
    {"join", producer_join, METH_NOARGS, "join() -> messages stored"},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject ProducerType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "producer_example.Producer",
    .tp_basicsize = sizeof(Producer),
    .tp_dealloc = producer_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = producer_methods,
};

static PyObject *start(PyObject *module, PyObject *args) {
  PyObject *target;
  long count;
  Producer *p;
  int err;
  (void)module;
  if (!PyArg_ParseTuple(args, "Ol", &target, &count)) return NULL;
  if (!vestrel_is_dispatcher(target))
    return PyErr_Format(PyExc_TypeError, "not a vestrel dispatcher: %s", Py_TYPE(target)->tp_name);
  p = PyObject_New(Producer, &ProducerType);
  if (!p) return NULL;
  Py_INCREF(target); /* with the GIL, before the thread starts */
  p->target = target;
  p->count = count;
  p->stored = 0;
  p->result = VESTREL_RING_STORED;
  p->running = 0;
  if ((err = pthread_create(&p->thread, NULL, produce, p)) != 0) {
    Py_DECREF(p);
    errno = err;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  p->running = 1;
  return (PyObject *)p;
}

static PyMethodDef methods[] = {
    {"start", start, METH_VARARGS, "start(dispatcher, count) -> Producer"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "producer_example", NULL, -1, methods};

PyMODINIT_FUNC PyInit_producer_example(void) {
  if (vestrel_import() < 0) return NULL; /* ImportError: no vestrel, or another API version */
  if (PyType_Ready(&ProducerType) < 0) return NULL;
  return PyModule_Create(&module);
}
