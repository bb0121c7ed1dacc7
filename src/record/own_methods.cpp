#include "own_methods.hpp"

#include "../module/names.hpp"

OwnClassMethods own_class_methods;

void remember_own_class_method(PyObject* name, PyObject* method, PyObject* function) {
  OwnClassMethods& own = own_class_methods;
  if (name == names.secret_parser) Py_XSETREF(own.secret_parser, Ref::borrow(method).release());
  if (name == names.secret_composer) Py_XSETREF(own.secret_composer, Ref::borrow(method).release());
  if (name == names.get_secret_from_id) {
    Py_XSETREF(own.get_secret_from_id, Ref::borrow(method).release());
    Py_XSETREF(own.get_secret_from_id_function, Ref::borrow(function).release());
  }
}

bool resolves_to_own(PyObject* cls, PyObject* name, PyObject* own) {
  if (!own || !PyType_Check(cls)) return false;
  PyTypeObject* meta = Py_TYPE(cls);
  if (meta->tp_getattro != PyType_Type.tp_getattro) return false;
  if (_PyType_Lookup(meta, name)) return false;
  return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name) == own;
}
