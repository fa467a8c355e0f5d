# Cython declarations of vestrel.common's converters, for extension modules:
#
#     from vestrel.common cimport obj_to_cbuf, buf_to_cbuf, str_to_cbuf
#
# They are reached through the capsules in vestrel.common.__pyx_capi__, each
# named by the function's signature; Cython checks the name at import. All
# are called with the GIL held; -1 means a Python exception is set.
#
# obj_to_cbuf(msg, &holder, &data, &length): bytes, str (UTF-8) or any
#   C-contiguous buffer; 0 and a new reference in *holder that keeps the
#   bytes alive (release it), 1 for None (nothing written).
# buf_to_cbuf(msg, &view, &data, &length): a buffer export in *view
#   (release it with PyBuffer_Release when view.buf is not NULL).
# str_to_cbuf(msg, &data, &length): str only; the bytes live as long as msg.

from cpython.object cimport PyObject
from cpython.buffer cimport Py_buffer

cdef int obj_to_cbuf(PyObject *msg, PyObject **holder, const char **data, size_t *length)
cdef int buf_to_cbuf(PyObject *msg, Py_buffer *view, const char **data, size_t *length)
cdef int str_to_cbuf(PyObject *msg, const char **data, size_t *length)
