#include "class_attribute.hpp"

#include <cstring>

#include "compat.hpp"
#include "names.hpp"

namespace kel {

namespace {

/// What `cls`'s MRO holds under `name`, when `cls.<name>` is the ordinary type
/// attribute lookup: `cls` is a class whose metaclass neither customises
/// attribute access nor defines `name`. Borrowed; NULL otherwise.
PyObject* mro_attribute(PyObject* cls, PyObject* name) {
  if (!PyType_Check(cls)) return nullptr;
  PyTypeObject* meta = Py_TYPE(cls);
  if (meta->tp_getattro != PyType_Type.tp_getattro || type_lookup(meta, name)) return nullptr;
  return type_lookup(reinterpret_cast<PyTypeObject*>(cls), name);
}

/// Where `classmethod` keeps its callable, as its own member table
/// (`tp_members`, entry `__func__`) publishes it; -1 when it does not.
Py_ssize_t func_member_offset() {
  static const Py_ssize_t offset = [] {
    for (const PyMemberDef* m = PyClassMethod_Type.tp_members; m && m->name; ++m)
      if (std::strcmp(m->name, "__func__") == 0 && m->type == T_OBJECT) return m->offset;
    return Py_ssize_t{-1};
  }();
  return offset;
}

/// The callable inside an exact `classmethod`, borrowed from it; NULL (no
/// exception) for anything else. Reading `__func__` of an exact classmethod
/// is a member read: it runs no Python code.
PyObject* classmethod_function(PyObject* descriptor) {
  if (!descriptor || Py_TYPE(descriptor) != &PyClassMethod_Type) return nullptr;
  const Py_ssize_t offset = func_member_offset();
  if (offset >= 0) return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(descriptor) + offset);
  Ref function = Ref::steal(PyObject_GetAttr(descriptor, names.dunder_func));
  if (!function) {
    PyErr_Clear();
    return nullptr;
  }
  return function.get();  // the descriptor keeps it alive
}

}  // namespace

bool is_own_class_method(PyObject* cls, PyObject* name, Body body) {
  PyObject* function = classmethod_function(mro_attribute(cls, name));
  return function && is_module_function(function) && reinterpret_cast<Function*>(function)->body == body;
}

PyObject* plain_class_method(PyObject* cls, PyObject* name) {
  PyObject* descriptor = mro_attribute(cls, name);
  PyObject* function = classmethod_function(descriptor);
  if (!function || !(PyFunction_Check(function) || is_module_function(function))) return nullptr;
  return descriptor;
}

}  // namespace kel
