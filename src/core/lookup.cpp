/*
 * Resolves names as a function body does, reading the globals dict and then its built-ins at every
 * call. `lookup_global_attribute` chains attributes onto `lookup_global`, and
 * `lookup_attr_optional` gives the found, absent or failed result that `import_from` depends on.
 */
#include "lookup.hpp"

#include "names.hpp"

namespace kel {

PyObject* builtins_of(PyObject* globals) {
  PyObject* b = PyDict_GetItemWithError(globals, names.dunder_builtins);
  // `__builtins__` may be the builtins module or its dict; both end up as a dict.
  if (b && PyModule_Check(b)) b = PyModule_GetDict(b);
  if (b && PyDict_Check(b)) return b;
  if (PyErr_Occurred()) return nullptr;
  // With no usable `__builtins__` in the globals, the running frame's built-ins are used.
  return PyEval_GetBuiltins();
}

Ref lookup_builtin(PyObject* globals, PyObject* name) {
  PyObject* builtins = builtins_of(globals);
  if (!builtins) return Ref();
  PyObject* v = PyDict_GetItemWithError(builtins, name);
  if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return Ref::borrow(v);
}

Ref lookup_global(PyObject* globals, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(globals, name);
  if (v) return Ref::borrow(v);
  if (PyErr_Occurred()) return Ref();
  return lookup_builtin(globals, name);
}

Ref lookup_global_attribute(PyObject* globals, PyObject* name, std::initializer_list<PyObject*> attributes) {
  Ref value = lookup_global(globals, name);
  for (PyObject* attribute : attributes) {
    // The first failure stops the chain, and its exception stays set.
    if (!value) break;
    value = Ref::steal(PyObject_GetAttr(value.get(), attribute));
  }
  return value;
}

int lookup_attr_optional(PyObject* obj, PyObject* name, Ref& out) {
  out = Ref::steal(PyObject_GetAttr(obj, name));
  if (out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

}  // namespace kel
