#include "cipher.hpp"

#include "../module/lookup.hpp"
#include "../module/names.hpp"

// Exact str and bytes take the codec calls directly; their encode and decode
// methods cannot be overridden, so the results and errors are the same.

namespace {

/// `Fernet(key.encode("ascii"))`, a new cipher on every call.
Ref make_cipher(PyObject* globals, PyObject* key) {
  Ref fernet = lookup_global(globals, names.Fernet);
  if (!fernet) return Ref();
  Ref key_bytes = PyUnicode_CheckExact(key)
                      ? Ref::steal(PyUnicode_AsASCIIString(key))
                      : Ref::steal(PyObject_CallMethodOneArg(key, names.encode, names.ascii));
  if (!key_bytes) return Ref();
  return Ref::steal(PyObject_CallOneArg(fernet.get(), key_bytes.get()));
}

Ref encode_text(PyObject* text) {
  if (PyUnicode_CheckExact(text)) return Ref::steal(PyUnicode_AsUTF8String(text));
  return Ref::steal(PyObject_CallMethodNoArgs(text, names.encode));
}

Ref decode_bytes(PyObject* data) {
  if (PyBytes_CheckExact(data))
    return Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data), "strict"));
  return Ref::steal(PyObject_CallMethodNoArgs(data, names.decode));
}

/// `Fernet(key.encode("ascii")).<operation>(data.encode()).decode()`
PyObject* run_cipher(Function* f, PyObject* const* bound, PyObject* operation) {
  PyObject* data = bound[1];
  PyObject* key = bound[2];
  Ref cipher = make_cipher(f->globals, key);
  if (!cipher) return nullptr;
  // Looked up before the data is touched, without making a bound method.
  PyObject* found = nullptr;
  const int unbound = _PyObject_GetMethod(cipher.get(), operation, &found);
  Ref method = Ref::steal(found);
  if (!method) return nullptr;
  Ref data_bytes = encode_text(data);
  if (!data_bytes) return nullptr;
  PyObject* args[] = {cipher.get(), data_bytes.get()};
  Ref out = unbound ? Ref::steal(PyObject_Vectorcall(method.get(), args, 2, nullptr))
                    : Ref::steal(PyObject_Vectorcall(method.get(), args + 1,
                                                     1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!out) return nullptr;
  return decode_bytes(out.get()).release();
}

}  // namespace

PyObject* encrypt_body(Function* f, PyObject* const* bound, PyObject*) {
  return run_cipher(f, bound, names.encrypt);
}

PyObject* decrypt_body(Function* f, PyObject* const* bound, PyObject*) {
  return run_cipher(f, bound, names.decrypt);
}
