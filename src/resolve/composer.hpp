// Expanding ${{ id }} placeholders inside one text.
#pragma once

#include "../core/function.hpp"

namespace kel {

/// The secret manager of one expansion: either a given callable, or a class
/// method bound to `cls` only when a placeholder needs it (for a binding that
/// has no effect but the bound method, see plain_class_method).
class SecretManager {
 public:
  static SecretManager given(PyObject* manager) { return SecretManager(manager, nullptr, nullptr); }
  static SecretManager bound_later(PyObject* class_method, PyObject* cls) {
    return SecretManager(nullptr, class_method, cls);
  }
  /// Borrowed; NULL with an exception set when binding failed.
  PyObject* get();

 private:
  SecretManager(PyObject* manager, PyObject* class_method, PyObject* cls)
      : manager_(manager), class_method_(Ref::borrow(class_method)), cls_(cls) {}
  PyObject* manager_;
  Ref class_method_;
  PyObject* cls_;
  Ref made_;
};

/// The expansion of `raw` through a callable manager.
Ref compose(PyObject* raw, SecretManager& manager, PyObject* owner_name, PyObject* prefix);

/// `Secrets.secret_composer(raw_string, secret_manager=None, owner_name="", prefix="")`
extern const FunctionDef kSecretComposer;

/// The compiled body of `kSecretComposer`, by which the walk knows the method.
PyObject* secret_composer_body(Function* f, PyObject* const* args, PyObject* kwargs) noexcept;

}  // namespace kel
