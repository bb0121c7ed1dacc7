/*
 * Bodies for Secrets.__init__ and Secrets.update_secret, with FunctionDef entries whose parameter
 * order the enums index. Both encrypt through the instance's own encrypt method and top_secret
 * attribute, so the plain secret is replaced by a token before any field is written. __init__
 * rewrites its per-call keyword dict, then calls the base class's __init__; update_secret sets the
 * field, saves and returns self.
 */
#include "construct.hpp"

#include "../core/names.hpp"
#include "../module/record_api.hpp"

namespace kel {

namespace {

// These are slot positions in the bound array. The static_asserts tie each last enumerator to its
// parameter count: 1 and 2.
enum InitArg { kInitSelf, kInitArgs };
enum UpdateArg { kUpdateSelf, kNewSecret, kUpdateArgs };

PyObject* init_body(Function* f, PyObject* const* args, PyObject* kwargs) noexcept;
PyObject* update_secret_body(Function* f, PyObject* const* args, PyObject* kwargs) noexcept;

}  // namespace

constexpr FunctionDef kInit = {"__init__", "Secrets.__init__", {"self"}, {}, {}, "kwargs", nullptr,
                               false, init_body};
static_assert(kInit.params.size() == kInitArgs);

constexpr FunctionDef kUpdateSecret = {
    "update_secret", "Secrets.update_secret", {"self", "new_secret"}, {}, {"new_secret"}, nullptr,
    "Update secret value\n\n        Args:\n            new_secret (str): New secret value\n\n        "
    "Returns:\n            self\n        ",
    false, update_secret_body};
static_assert(kUpdateSecret.params.size() == kUpdateArgs);

namespace {

/// `self.encrypt(value, self.top_secret)`, both looked up on the instance.
Ref encrypt_for(PyObject* self, PyObject* value_holder, PyObject* value_key) {
  Ref encrypt = Ref::steal(PyObject_GetAttr(self, names.encrypt));
  if (!encrypt) return Ref();
  // With a key, the value is read from the mapping; otherwise value_holder is itself the value.
  Ref value = value_key ? Ref::steal(PyObject_GetItem(value_holder, value_key)) : Ref::borrow(value_holder);
  if (!value) return Ref();
  Ref key = Ref::steal(PyObject_GetAttr(self, names.top_secret));
  if (!key) return Ref();
  PyObject* call_args[] = {value.get(), key.get()};
  return Ref::steal(PyObject_Vectorcall(encrypt.get(), call_args, 2, nullptr));
}

PyObject* init_body(Function* f, PyObject* const* args, PyObject* kwargs) noexcept {
  PyObject* self = args[kInitSelf];
  // kwargs is this call's own dict: the caller's mapping is never changed.
  int has_secret = PyDict_Contains(kwargs, names.secret);
  if (has_secret < 0) return nullptr;
  if (has_secret) {
    Ref token = encrypt_for(self, kwargs, names.secret);
    if (!token) return nullptr;
    if (PyDict_SetItem(kwargs, names.encrypted_secret, token.get()) < 0) return nullptr;
    if (PyDict_DelItem(kwargs, names.secret) < 0) return nullptr;
  }
  // f->klass serves as __class__ for the super() call; while it is unset, the call fails the way a
  // missing __class__ cell does.
  if (!f->klass) {
    PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
    return nullptr;
  }
  if (record_base_init(f->klass, self, kwargs) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* update_secret_body(Function*, PyObject* const* args, PyObject*) noexcept {
  PyObject* self = args[kUpdateSelf];
  Ref token = encrypt_for(self, args[kNewSecret], nullptr);
  if (!token) return nullptr;
  if (record_set_field(self, names.encrypted_secret, token.get()) < 0) return nullptr;
  if (record_save(self) < 0) return nullptr;
  // self is returned as a new reference, so calls can be chained.
  return Ref::borrow(self).release();
}

}  // namespace

}  // namespace kel
