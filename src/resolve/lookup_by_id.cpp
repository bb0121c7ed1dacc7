/*
 * Resolves a secret id for `get_secret_from_id`. It loads the record, then checks its owner when
 * `owner_name` is truthy and its name when `prefix` is truthy, raising ValueError on a mismatch.
 * It decrypts the value with `cls.decrypt` and `cls.top_secret`. Plain secrets return that clear
 * value; file secrets are published through `deliver_file_secret` at `file_path` joined with the
 * file name, and the path is returned instead.
 */
#include "lookup_by_id.hpp"

#include "../core/lookup.hpp"
#include "../core/names.hpp"
#include "../module/record_api.hpp"
#include "file_secret.hpp"

namespace kel {

namespace {

enum LookupArg { kCls, kSecretId, kOwnerName, kPrefix, kLookupArgs };

PyObject* get_secret_from_id_body(Function* f, PyObject* const* args, PyObject*) noexcept;

}  // namespace

constexpr FunctionDef kGetSecretFromId = {
    "get_secret_from_id",
    "Secrets.get_secret_from_id",
    {"cls", "secret_id", "owner_name", "prefix"},
    {{""}, {""}},
    {"secret_id", "owner_name", "prefix", "return"},
    nullptr,
    "Get secret value from secret id\n\n        Args:\n            secret_id (str): Secret id from "
    "engine\n            owner_name (str): limiting the secret scope to a specified owner\n          "
    "  prefix (str): limiting the secret scope with name of a given prefix\n\n        Returns:\n\n  "
    "      ",
    true,
    get_secret_from_id_body};
// Keeps the enum and the parameter list the same length, so each `args[k…]` index used by the body
// stays in range.
static_assert(kGetSecretFromId.params.size() == kLookupArgs);

namespace {

// Returning nullptr lets each caller raise with a single `return refuse(...)`.
PyObject* refuse(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return nullptr;
}

/// True when `name` ends right after `prefix` or continues with a ".": the
/// prefix a.b admits a.b and a.b.c, not a.bc. A prefix that ends with "."
/// already marks its boundary. Names that are not texts keep the plain test.
bool on_segment_boundary(PyObject* name, PyObject* prefix) {
  // When either value is not a text, the `startswith` answer already given stands as the whole
  // test.
  if (!PyUnicode_Check(name) || !PyUnicode_Check(prefix)) return true;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(prefix);
  if (n > 0 && PyUnicode_READ_CHAR(prefix, n - 1) == '.') return true;
  // With prefix "a.b" (n = 3), "a.b" passes on equal length, "a.b.c" passes because index 3 is
  // '.', and "a.bc" fails on 'c'.
  return PyUnicode_GET_LENGTH(name) == n ||
         (PyUnicode_GET_LENGTH(name) > n && PyUnicode_READ_CHAR(name, n) == '.');
}

/// 1 when the record's name lies within `prefix`, 0 when not, -1 on error.
int name_within(PyObject* name, PyObject* prefix) {
  // `startswith` itself rejects an unsuitable prefix type, which surfaces here as -1.
  Ref starts = Ref::steal(PyObject_CallMethodOneArg(name, names.startswith, prefix));
  if (!starts) return -1;
  int admitted = PyObject_IsTrue(starts.get());
  // A plain mismatch (0) or an error (-1) needs no boundary test.
  if (admitted <= 0) return admitted;
  if (!PyTuple_Check(prefix)) return on_segment_boundary(name, prefix);
  // str.startswith takes a tuple of prefixes: one of them must fit on a boundary.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(prefix); ++i) {
    PyObject* candidate = PyTuple_GET_ITEM(prefix, i);
    // For a non-text candidate or name, the tuple match `startswith` reported is accepted as it
    // stands.
    if (!PyUnicode_Check(candidate) || !PyUnicode_Check(name)) return 1;
    // Direction -1 matches at the start. For name "a.bc" and prefixes ("a.b", "a.bc"), the first
    // candidate fails its boundary test and the second matches whole.
    if (PyUnicode_Tailmatch(name, candidate, 0, PY_SSIZE_T_MAX, -1) > 0 &&
        on_segment_boundary(name, candidate))
      return 1;
  }
  // Reached when every candidate that starts the name stops off a "." boundary.
  return 0;
}

/// `cls.decrypt(record.encrypted_secret, cls.top_secret)`
Ref decrypt_record(PyObject* cls, PyObject* record) {
  Ref decrypt = Ref::steal(PyObject_GetAttr(cls, names.decrypt));
  if (!decrypt) return Ref();
  Ref token = record_field(record, names.encrypted_secret);
  if (!token) return Ref();
  Ref key = Ref::steal(PyObject_GetAttr(cls, names.top_secret));
  if (!key) return Ref();
  PyObject* args[] = {token.get(), key.get()};
  return Ref::steal(PyObject_Vectorcall(decrypt.get(), args, 2, nullptr));
}

/// The record's `file_name`, or a fresh `str(uuid.uuid4())` when it is empty.
Ref file_name_of(PyObject* globals, PyObject* record) {
  Ref file_name = record_field(record, names.file_name);
  if (!file_name) return Ref();
  // Any falsy name, such as an empty text, yields a new uuid4 text on each call, so every such
  // call gives a new path.
  int given = PyObject_IsTrue(file_name.get());
  if (given < 0) return Ref();
  if (given) return record_field(record, names.file_name);
  Ref uuid = lookup_global(globals, names.uuid);
  if (!uuid) return Ref();
  Ref fresh = Ref::steal(PyObject_CallMethodNoArgs(uuid.get(), names.uuid4));
  if (!fresh) return Ref();
  return Ref::steal(PyObject_Str(fresh.get()));
}

/// `os.path.join(record.file_path, filename)`
Ref full_path_of(PyObject* globals, PyObject* record, PyObject* filename) {
  Ref join = lookup_global_attribute(globals, names.os, {names.path, names.join});
  if (!join) return Ref();
  Ref file_path = record_field(record, names.file_path);
  if (!file_path) return Ref();
  PyObject* args[] = {file_path.get(), filename};
  return Ref::steal(PyObject_Vectorcall(join.get(), args, 2, nullptr));
}

PyObject* get_secret_from_id(Function* f, PyObject* const* args) {
  PyObject* cls = args[kCls];
  PyObject* secret_id = args[kSecretId];
  PyObject* owner_name = args[kOwnerName];
  PyObject* prefix = args[kPrefix];

  Ref record = record_load(cls, secret_id);
  if (!record) return nullptr;
  int found = PyObject_IsTrue(record.get());
  if (found < 0) return nullptr;
  // A falsy record, not only an exception, counts as an unknown id.
  if (!found) return refuse("secret id not found");

  int scoped = PyObject_IsTrue(owner_name);
  if (scoped < 0) return nullptr;
  if (scoped) {
    Ref owner = record_field(record.get(), names.owner_name);
    if (!owner) return nullptr;
    // Uses !=, so the record's owner must compare equal to the given `owner_name`.
    int differs = PyObject_RichCompareBool(owner.get(), owner_name, Py_NE);
    if (differs < 0) return nullptr;
    if (differs) return refuse("Owner name of secret doesn't match");
  }

  // The same flag is reused for the prefix test, which is skipped when `prefix` is empty.
  scoped = PyObject_IsTrue(prefix);
  if (scoped < 0) return nullptr;
  if (scoped) {
    Ref name = record_field(record.get(), names.name);
    if (!name) return nullptr;
    int within = name_within(name.get(), prefix);
    if (within < 0) return nullptr;
    if (!within) return refuse("Name prefix of secret doesn't match");
  }

  // Decryption comes before the `is_file` test because both branches need the clear value.
  Ref secret_value = decrypt_record(cls, record.get());
  if (!secret_value) return nullptr;

  Ref is_file = record_field(record.get(), names.is_file);
  if (!is_file) return nullptr;
  int as_file = PyObject_IsTrue(is_file.get());
  if (as_file < 0) return nullptr;
  // A plain secret hands its decrypted value straight to the caller.
  if (!as_file) return secret_value.release();

  Ref filename = file_name_of(f->globals, record.get());
  if (!filename) return nullptr;
  Ref full_path = full_path_of(f->globals, record.get(), filename.get());
  if (!full_path) return nullptr;
  // Fails with an exception set when the file at the path cannot be made to hold the value.
  if (deliver_file_secret(f->globals, full_path.get(), secret_value.get(), record.get()) < 0)
    return nullptr;
  // A file secret returns its path, not its content.
  return full_path.release();
}

PyObject* get_secret_from_id_body(Function* f, PyObject* const* args, PyObject*) noexcept {
  return guarded([&] { return get_secret_from_id(f, args); });  // paths are std::string
}

}  // namespace

}  // namespace kel
