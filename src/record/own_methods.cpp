#include "own_methods.hpp"

#include "../module/function.hpp"
#include "../module/names.hpp"

OwnClassMethods own_class_methods;

void remember_own_class_method(PyObject* name, PyObject* method) {
  OwnClassMethods& own = own_class_methods;
  if (name == names.secret_parser) Py_XSETREF(own.secret_parser, Ref::borrow(method).release());
  if (name == names.secret_composer) Py_XSETREF(own.secret_composer, Ref::borrow(method).release());
}

namespace {

/// What `cls`'s MRO holds under `name`, when `cls.<name>` is the ordinary type
/// attribute lookup: `cls` is a class whose metaclass neither customises
/// attribute access nor defines `name`. Borrowed; NULL otherwise.
PyObject* mro_attribute(PyObject* cls, PyObject* name) {
  if (!PyType_Check(cls)) return nullptr;
  PyTypeObject* meta = Py_TYPE(cls);
  if (meta->tp_getattro != PyType_Type.tp_getattro || _PyType_Lookup(meta, name)) return nullptr;
  return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name);
}

// The interpreter's classmethod object, which has no public accessor for the
// wrapped callable in C; the layout is checked against the type's size.
struct ClassMethodLayout {
  PyObject_HEAD
  PyObject* callable;
  PyObject* dict;
};

}  // namespace

bool resolves_to_own(PyObject* cls, PyObject* name, PyObject* own) {
  return own && mro_attribute(cls, name) == own;
}

PyObject* plain_class_method(PyObject* cls, PyObject* name) {
  PyObject* descriptor = mro_attribute(cls, name);
  if (!descriptor || Py_TYPE(descriptor) != &PyClassMethod_Type ||
      PyClassMethod_Type.tp_basicsize != static_cast<Py_ssize_t>(sizeof(ClassMethodLayout)))
    return nullptr;
  PyObject* callable = reinterpret_cast<ClassMethodLayout*>(descriptor)->callable;
  if (!callable || !(Py_TYPE(callable) == &PyFunction_Type || is_module_function(callable))) return nullptr;
  return descriptor;
}
