#include "construct.hpp"

#include "../module/names.hpp"
#include "../module/record_api.hpp"

namespace {

/// `self.encrypt(value, self.top_secret)`, both looked up on the instance.
Ref encrypt_for(PyObject* self, PyObject* value_holder, PyObject* value_key) {
  Ref encrypt = Ref::steal(PyObject_GetAttr(self, names.encrypt));
  if (!encrypt) return Ref();
  Ref value = value_key ? Ref::steal(PyObject_GetItem(value_holder, value_key)) : Ref::borrow(value_holder);
  if (!value) return Ref();
  Ref key = Ref::steal(PyObject_GetAttr(self, names.top_secret));
  if (!key) return Ref();
  PyObject* args[] = {value.get(), key.get()};
  return Ref::steal(PyObject_Vectorcall(encrypt.get(), args, 2, nullptr));
}

}  // namespace

PyObject* init_body(Function* f, PyObject* const* bound, PyObject* kwargs) {
  PyObject* self = bound[0];
  // kwargs is this call's own dict: the caller's mapping is never changed.
  int has_secret = PyDict_Contains(kwargs, names.secret);
  if (has_secret < 0) return nullptr;
  if (has_secret) {
    Ref token = encrypt_for(self, kwargs, names.secret);
    if (!token) return nullptr;
    if (PyDict_SetItem(kwargs, names.encrypted_secret, token.get()) < 0) return nullptr;
    if (PyDict_DelItem(kwargs, names.secret) < 0) return nullptr;
  }
  if (!f->klass) {
    PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
    return nullptr;
  }
  if (record_base_init(f->klass, self, kwargs) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* update_secret_body(Function*, PyObject* const* bound, PyObject*) {
  PyObject* self = bound[0];
  Ref token = encrypt_for(self, bound[1], nullptr);
  if (!token) return nullptr;
  if (record_set_field(self, names.encrypted_secret, token.get()) < 0) return nullptr;
  if (record_save(self) < 0) return nullptr;
  return Ref::borrow(self).release();
}
