// Expanding ${{ id }} placeholders inside one text.
#pragma once

#include "../module/function.hpp"

/// The secret manager of one expansion: either a given callable, or
/// `cls.get_secret_from_id` made only when a placeholder needs it.
class SecretManager {
 public:
  static SecretManager given(PyObject* manager) { return SecretManager(manager, nullptr, nullptr); }
  static SecretManager bound_later(PyObject* function, PyObject* cls) {
    return SecretManager(nullptr, function, cls);
  }
  /// Borrowed; NULL with an exception set when making it failed.
  PyObject* get();

 private:
  SecretManager(PyObject* manager, PyObject* function, PyObject* cls)
      : manager_(manager), function_(function), cls_(cls) {}
  PyObject* manager_;
  PyObject* function_;
  PyObject* cls_;
  Ref made_;
};

/// The expansion of `raw` through a callable manager.
Ref compose(PyObject* raw, SecretManager& manager, PyObject* owner_name, PyObject* prefix);

/// `Secrets.secret_composer`
PyObject* secret_composer_body(Function* f, PyObject* const* bound, PyObject* kwargs);
