#include "cipher.hpp"

#include "../core/lookup.hpp"
#include "../core/names.hpp"

namespace kel {

namespace {

enum CipherArg { kCls, kData, kKey, kCipherArgs };

PyObject* encrypt_body(Function* f, PyObject* const* args, PyObject*) noexcept;
PyObject* decrypt_body(Function* f, PyObject* const* args, PyObject*) noexcept;

}  // namespace

constexpr FunctionDef kEncrypt = {
    "encrypt", "Secrets.encrypt", {"cls", "data", "key"}, {}, {"data", "key", "return"}, nullptr,
    "Encrypt data\n\n        Args:\n            data (str): data to be encrypted\n            key "
    "(str): encryption key\n\n        Returns:\n            str: encrypted data\n        ",
    true, encrypt_body};

constexpr FunctionDef kDecrypt = {
    "decrypt", "Secrets.decrypt", {"cls", "data", "key"}, {}, {"data", "key", "return"}, nullptr,
    "Decrypt data\n\n        Args:\n            data (str): data to be encrypted\n            key "
    "(str): encryption key\n\n        Returns:\n            str: Decrypted data\n        ",
    true, decrypt_body};

namespace {

// Exact str and bytes take the codec calls directly; their encode and decode
// methods cannot be overridden, so the results and errors are the same.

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
PyObject* run_cipher(Function* f, PyObject* const* args, PyObject* operation) {
  Ref cipher = make_cipher(f->globals, args[kKey]);
  if (!cipher) return nullptr;
  // The method is looked up before the data is touched.
  Ref method = Ref::steal(PyObject_GetAttr(cipher.get(), operation));
  if (!method) return nullptr;
  Ref data_bytes = encode_text(args[kData]);
  if (!data_bytes) return nullptr;
  Ref out = Ref::steal(PyObject_CallOneArg(method.get(), data_bytes.get()));
  if (!out) return nullptr;
  return decode_bytes(out.get()).release();
}

PyObject* encrypt_body(Function* f, PyObject* const* args, PyObject*) noexcept {
  return run_cipher(f, args, names.encrypt);
}

PyObject* decrypt_body(Function* f, PyObject* const* args, PyObject*) noexcept {
  return run_cipher(f, args, names.decrypt);
}

}  // namespace

static_assert(kEncrypt.params.size() == kCipherArgs && kDecrypt.params.size() == kCipherArgs);

}  // namespace kel
