/*
 * Gives C code two pieces of the with-statement protocol: looking up a special method on the type
 * alone, and calling a context manager's exit with the pending exception. lookup_special returns a
 * bound or plain attribute, or sets AttributeError. exit_with_pending_error takes the pending
 * exception and returns 1 if exit suppressed it, 0 if it was restored, and -1 on error.
 */
#include "context.hpp"

Ref lookup_special(PyObject* obj, PyObject* name) {
  PyObject* attr = _PyType_Lookup(Py_TYPE(obj), name);  // borrowed
  if (!attr) {
    PyErr_SetObject(PyExc_AttributeError, name);
    return Ref();
  }
  descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
  if (!get) return Ref::borrow(attr);
  Ref hold = Ref::borrow(attr);  // the descriptor call may change the type
  return Ref::steal(get(attr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

int exit_with_pending_error(PyObject* exit) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  PyObject* args[] = {type ? type : Py_None, value ? value : Py_None, tb ? tb : Py_None};
  Ref exited = Ref::steal(PyObject_Vectorcall(exit, args, 3, nullptr));
  // -1 when exit raised or its result's truth test failed; the fetched exception is then chained
  // as the context of that new error.
  int suppress = exited ? PyObject_IsTrue(exited.get()) : -1;
  if (suppress < 0) {
    _PyErr_ChainExceptions(type, value, tb);
    return -1;
  }
  if (suppress) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return 1;
  }
  PyErr_Restore(type, value, tb);
  return 0;
}
