#include "cipher.hpp"

#include <cstring>

#include "../core/compat.hpp"
#include "../core/import_statement.hpp"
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

/// `MultiFernet([Fernet(k) for k in key_bytes.split(b",")])`: a realm key
/// ring, whose first key encrypts and whose every key decrypts. An empty or
/// invalid piece fails in `Fernet` as an invalid single key does.
Ref make_key_ring(PyObject* globals, PyObject* fernet, PyObject* key_bytes) {
  Ref comma = Ref::steal(PyBytes_FromStringAndSize(",", 1));
  if (!comma) return Ref();
  Ref pieces = Ref::steal(PyObject_CallMethodOneArg(key_bytes, names.split, comma.get()));
  if (!pieces) return Ref();  // bytes.split: always a new list
  // Each Fernet call may run Python code, which could reach the list through
  // the garbage collector: its size is read again and each piece held.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces.get()); ++i) {
    Ref piece = Ref::borrow(PyList_GET_ITEM(pieces.get(), i));
    Ref cipher = Ref::steal(PyObject_CallOneArg(fernet, piece.get()));
    if (!cipher || PyList_SetItem(pieces.get(), i, cipher.release()) < 0) return Ref();
  }
  Ref multi = import_name(globals, names.cryptography_fernet, names.MultiFernet);
  if (!multi) return Ref();
  return Ref::steal(PyObject_CallOneArg(multi.get(), pieces.get()));
}

/// `Fernet(key.encode("ascii"))`, a new cipher on every call; a key holding
/// commas is a ring of keys (see make_key_ring).
Ref make_cipher(PyObject* globals, PyObject* key) {
  Ref fernet = lookup_global(globals, names.Fernet);
  if (!fernet) return Ref();
  Ref key_bytes = PyUnicode_CheckExact(key)
                      ? Ref::steal(PyUnicode_AsASCIIString(key))
                      : Ref::steal(PyObject_CallMethodOneArg(key, names.encode, names.ascii));
  if (!key_bytes) return Ref();
  if (PyBytes_CheckExact(key_bytes.get()) &&
      std::memchr(PyBytes_AS_STRING(key_bytes.get()), ',', static_cast<size_t>(PyBytes_GET_SIZE(key_bytes.get()))))
    return make_key_ring(globals, fernet.get(), key_bytes.get());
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

/// Whether looking `operation` up on the cipher can neither fail, run code,
/// nor be told apart from encoding `data`: the cipher's class reads its
/// attributes the ordinary way and holds a plain function under that name,
/// and `data` is an exact str, whose encoding runs no code.
bool lookup_cannot_be_seen(PyObject* cipher, PyObject* operation, PyObject* data) {
  PyTypeObject* type = Py_TYPE(cipher);
  if (!PyUnicode_CheckExact(data) || type->tp_getattro != PyObject_GenericGetAttr) return false;
  PyObject* method = type_lookup(type, operation);
  return method && PyFunction_Check(method);
}

/// `Fernet(key.encode("ascii")).<operation>(data.encode()).decode()`
PyObject* run_cipher(Function* f, PyObject* const* args, PyObject* operation) {
  Ref cipher = make_cipher(f->globals, args[kKey]);
  if (!cipher) return nullptr;
  Ref out;
  if (lookup_cannot_be_seen(cipher.get(), operation, args[kData])) {
    // Nothing can tell the lookup from the encoding apart: one call that
    // finds the method without making a bound method.
    Ref data_bytes = encode_text(args[kData]);
    if (!data_bytes) return nullptr;
    PyObject* call_args[] = {cipher.get(), data_bytes.get()};
    out = Ref::steal(PyObject_VectorcallMethod(operation, call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  } else {
    // The method is looked up before the data is touched.
    Ref method = Ref::steal(PyObject_GetAttr(cipher.get(), operation));
    if (!method) return nullptr;
    Ref data_bytes = encode_text(args[kData]);
    if (!data_bytes) return nullptr;
    out = Ref::steal(PyObject_CallOneArg(method.get(), data_bytes.get()));
  }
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
