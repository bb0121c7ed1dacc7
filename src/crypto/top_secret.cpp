/*
 * Provides `get_top_secret(key)`, which returns the secret from the environment variable named by
 * the upper-cased key, else from the file "/run/secrets/" plus the lower-cased key when that path
 * exists, else an empty str. `os` and `open` are resolved in the module's globals on every call.
 * The file is read inside a with-block through `with_context`.
 */
#include "top_secret.hpp"

#include "../core/context.hpp"
#include "../core/lookup.hpp"
#include "../core/names.hpp"

namespace kel {

namespace {

enum TopSecretArg { kKey, kTopSecretArgs };

PyObject* get_top_secret_body(Function* f, PyObject* const* args, PyObject*) noexcept;

}  // namespace

constexpr FunctionDef kGetTopSecret = {
    "get_top_secret", "get_top_secret", {"key"}, {}, {"key"}, nullptr,
    "Get Top Secret\n\n    Priority:\n        1. via environment variable\n        2. via "
    "/run/secrets/vob_top_secret (Docker)\n    ",
    false, get_top_secret_body};
static_assert(kGetTopSecret.params.size() == kTopSecretArgs);

namespace {

/// `os.environ.get(key.upper()[, default])`
Ref read_variable(PyObject* globals, PyObject* key, PyObject* default_value) {
  // `os.environ.get` is reached afresh on each call, so a rebound `os` or a replaced `environ` is
  // seen.
  Ref get = lookup_global_attribute(globals, names.os, {names.environ, names.get});
  if (!get) return Ref();
  Ref upper = Ref::steal(PyObject_CallMethodNoArgs(key, names.upper));
  if (!upper) return Ref();
  PyObject* args[] = {upper.get(), default_value};
  // The default is passed only when given, so the call is exactly `get(name)` or `get(name,
  // default)`.
  return Ref::steal(PyObject_Vectorcall(get.get(), args, default_value ? 2 : 1, nullptr));
}

/// `"/run/secrets/" + key.lower()`
Ref secret_file_path(PyObject* key) {
  Ref lower = Ref::steal(PyObject_CallMethodNoArgs(key, names.lower));
  if (!lower) return Ref();
  // On two str values this concatenates: key "Db" gives "/run/secrets/db".
  return Ref::steal(PyNumber_Add(names.run_secrets_dir, lower.get()));
}

/// `with open(path, "r") as fp: return fp.read().strip()`
Ref read_secret_file(PyObject* globals, PyObject* key) {
  Ref open = lookup_global(globals, names.open);
  if (!open) return Ref();
  Ref path = secret_file_path(key);
  if (!path) return Ref();
  PyObject* args[] = {path.get(), names.mode_r};
  Ref file = Ref::steal(PyObject_Vectorcall(open.get(), args, 2, nullptr));
  if (!file) return Ref();
  bool suppressed = false;
  Ref text = with_context(file.get(), &suppressed, [](PyObject* fp) {
    Ref content = Ref::steal(PyObject_CallMethodNoArgs(fp, names.read));
    if (!content) return Ref();
    return Ref::steal(PyObject_CallMethodNoArgs(content.get(), names.strip));
  });
  // When the with-block's exit suppresses an exception, the result is an empty str instead of a
  // failure.
  if (suppressed) return Ref::borrow(names.empty);
  return text;
}

PyObject* get_top_secret_body(Function* f, PyObject* const* args, PyObject*) noexcept {
  PyObject* key = args[kKey];
  // This first read only tests whether the variable is set and non-empty; the empty default makes
  // a missing variable count as unset.
  Ref value = read_variable(f->globals, key, names.empty);
  if (!value) return nullptr;
  int set = PyObject_IsTrue(value.get());
  if (set < 0) return nullptr;
  // The value is read again without a default, matching two separate `os.environ.get` calls.
  if (set) return read_variable(f->globals, key, nullptr).release();

  Ref exists = lookup_global_attribute(f->globals, names.os, {names.path, names.exists});
  if (!exists) return nullptr;
  Ref path = secret_file_path(key);
  if (!path) return nullptr;
  // Only the path's existence is tested here; errors from opening or reading come later from
  // read_secret_file.
  Ref found = Ref::steal(PyObject_CallOneArg(exists.get(), path.get()));
  if (!found) return nullptr;
  int is_there = PyObject_IsTrue(found.get());
  if (is_there < 0) return nullptr;
  if (is_there) return read_secret_file(f->globals, key).release();
  // Neither source applies: a new reference to the empty str.
  return Ref::borrow(names.empty).release();
}

}  // namespace

}  // namespace kel
