// Every difference between the interpreter versions this module supports
// (3.9 to 3.13, ready for 3.14) lives here, and nowhere else in src/ is
// PY_VERSION_HEX tested or a private `_Py` name used.
//
// The bodies are written against the newest public API; older versions get
// that API back-ported under its own name, each block behind one version test
// that says since when the real one exists. Where the interpreter's own
// behaviour changed (its error messages, what its recursion limit counts), a
// named constant or function says which behaviour the running version has.
#pragma once

#include "python.hpp"

// ---------------------------------------------------------------------------
// PyErr_GetRaisedException / PyErr_SetRaisedException: public since 3.12.
#if PY_VERSION_HEX < 0x030C0000
static inline PyObject* PyErr_GetRaisedException(void) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

static inline void PyErr_SetRaisedException(PyObject* exception) {  // steals `exception`
  if (!exception) {
    PyErr_Clear();
    return;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
}
#endif

// ---------------------------------------------------------------------------
// PyUnicodeWriter: public since 3.14. Before, the same builder exists only as
// the private _PyUnicodeWriter (declared up to 3.13); no public call builds a
// text piece by piece without a list of temporary strings.
#if PY_VERSION_HEX < 0x030E0000
struct PyUnicodeWriter;  // only ever a _PyUnicodeWriter in disguise

static inline _PyUnicodeWriter* kel_private_writer(PyUnicodeWriter* writer) {
  return reinterpret_cast<_PyUnicodeWriter*>(writer);
}

static inline PyUnicodeWriter* PyUnicodeWriter_Create(Py_ssize_t length) {
  auto* writer = static_cast<_PyUnicodeWriter*>(PyMem_Malloc(sizeof(_PyUnicodeWriter)));
  if (!writer) {
    PyErr_NoMemory();
    return nullptr;
  }
  _PyUnicodeWriter_Init(writer);
  writer->overallocate = 1;
  writer->min_length = length;
  return reinterpret_cast<PyUnicodeWriter*>(writer);
}

static inline void PyUnicodeWriter_Discard(PyUnicodeWriter* writer) {
  if (!writer) return;
  _PyUnicodeWriter_Dealloc(kel_private_writer(writer));
  PyMem_Free(writer);
}

static inline PyObject* PyUnicodeWriter_Finish(PyUnicodeWriter* writer) {
  PyObject* text = _PyUnicodeWriter_Finish(kel_private_writer(writer));
  PyMem_Free(writer);
  return text;
}

static inline int PyUnicodeWriter_WriteStr(PyUnicodeWriter* writer, PyObject* obj) {
  if (PyUnicode_CheckExact(obj)) return _PyUnicodeWriter_WriteStr(kel_private_writer(writer), obj);
  PyObject* text = PyObject_Str(obj);
  if (!text) return -1;
  const int result = _PyUnicodeWriter_WriteStr(kel_private_writer(writer), text);
  Py_DECREF(text);
  return result;
}

static inline int PyUnicodeWriter_WriteSubstring(PyUnicodeWriter* writer, PyObject* str, Py_ssize_t start,
                                                 Py_ssize_t end) {
  if (start == end) return 0;
  return _PyUnicodeWriter_WriteSubstring(kel_private_writer(writer), str, start, end);
}
#endif

namespace kel {

// ---------------------------------------------------------------------------
// Texts are always ready from 3.12 on; PyUnicode_READY is gone in time.
inline int unicode_ready(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
  return PyUnicode_READY(text);
#else
  (void)text;
  return 0;
#endif
}

// ---------------------------------------------------------------------------
// What the type's MRO holds under `name`, borrowed, without binding and
// without running any code. No public call does this: PyObject_GetAttr binds
// and may run descriptors and metaclass hooks. _PyType_Lookup is exported on
// every supported version.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// ---------------------------------------------------------------------------
// The version tag of a type: it changes whenever the type or a base changes,
// so a fact learnt by looking into the type holds while the tag stays. 0 when
// the type has none yet. Up to 3.11 a tag is valid only under a flag; from
// 3.12 an invalid tag is 0.
inline unsigned type_version(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030C0000
  return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#else
  return type->tp_version_tag;
#endif
}

// ---------------------------------------------------------------------------
// Since 3.10 the interpreter's argument errors name a function by its
// __qualname__ ("Secrets.encrypt() takes ..."); 3.9 used __name__.
constexpr bool kArgumentErrorsUseQualname = PY_VERSION_HEX >= 0x030A0000;

// ---------------------------------------------------------------------------
// Up to 3.11 Py_EnterRecursiveCall counts against sys.getrecursionlimit();
// from 3.12 it only guards the C stack with a budget of its own. There the
// depth is counted by the stack guard itself, to keep RecursionError at the
// limit Python code would hit, and the C stack is guarded by the guard's own
// check, so the interpreter's call is not needed.
constexpr bool kRecursionCallCountsAgainstLimit = PY_VERSION_HEX < 0x030C0000;

// ---------------------------------------------------------------------------
// A `with` statement whose manager lacks __enter__ or __exit__: up to 3.10
// the interpreter raised AttributeError naming the method, since 3.11 a
// TypeError about the protocol.
inline void raise_not_a_context_manager(PyObject* manager, PyObject* method_name, bool is_exit) {
#if PY_VERSION_HEX < 0x030B0000
  (void)manager;
  (void)is_exit;
  PyErr_SetObject(PyExc_AttributeError, method_name);
#else
  (void)method_name;
  PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
               Py_TYPE(manager)->tp_name, is_exit ? " (missed __exit__ method)" : "");
#endif
}

}  // namespace kel
