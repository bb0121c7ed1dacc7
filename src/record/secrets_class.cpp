/*
 * Builds the `Secrets` class at import, filling its namespace in the order its class statement
 * would. `create_secrets_class` hands `fill_secrets_namespace` to `build_class` with a `ClassBody`
 * context. That callback sets the dunders and the `top_secret` value, declares four fields, and
 * adds each method from `kSecretsMethods`. Along the way `add_method` keeps the `__init__`
 * function, so that once the class exists `create_secrets_class` can point that function's `klass`
 * at it.
 */
#include "secrets_class.hpp"

#include "../core/class_statement.hpp"
#include "../core/function.hpp"
#include "../core/lookup.hpp"
#include "../core/names.hpp"
#include "../crypto/cipher.hpp"
#include "../resolve/composer.hpp"
#include "../resolve/lookup_by_id.hpp"
#include "../resolve/walk.hpp"
#include "construct.hpp"

namespace kel {

namespace {

const char kSecretsDoc[] =
    "All Secrets should be managed here\n\n    Attributes:\n        top_secret: Encrypt key of this "
    "realm\n        owner_name (inherited): Owner of the secret\n        name (inherited): Should be "
    "managed as a.b.c.d for the access control\n        encrypted_secret : Encrypted password\n    ";

/// The methods, in the order the class namespace receives them; each one is
/// described beside its body.
const FunctionDef* const kSecretsMethods[] = {
    &kSecretParser, &kSecretComposer, &kEncrypt, &kDecrypt, &kGetSecretFromId, &kInit, &kUpdateSecret,
};

// Passed through `build_class` as `void*`. `init` stays empty until `add_method` meets `kInit`.
struct ClassBody {
  PyObject* globals;
  PyObject* module_name;
  Ref init;  // the __init__ function, which needs the class for super()
};

/// `get_top_secret(os.environ.get("KEL_SECRET_NAME", "kel_top_secret"))`
Ref compute_top_secret(PyObject* ns, PyObject* globals) {
  // The function is looked up before its argument, as Python evaluates a call. Every step returns
  // an empty Ref at the first failure, leaving the exception set.
  Ref get_top_secret = class_body_lookup(ns, globals, names.get_top_secret);
  if (!get_top_secret) return Ref();
  Ref os = class_body_lookup(ns, globals, names.os);
  if (!os) return Ref();
  Ref environ = Ref::steal(PyObject_GetAttr(os.get(), names.environ));
  if (!environ) return Ref();
  Ref get = Ref::steal(PyObject_GetAttr(environ.get(), names.get));
  if (!get) return Ref();
  // Two positional arguments: the variable's name and its fallback name.
  PyObject* get_args[] = {names.kel_secret_name_var, names.kel_top_secret_default};
  // Run once while the class is built, so the environment is read at import, not per instance.
  Ref secret_name = Ref::steal(PyObject_Vectorcall(get.get(), get_args, 2, nullptr));
  if (!secret_name) return Ref();
  return Ref::steal(PyObject_CallOneArg(get_top_secret.get(), secret_name.get()));
}

/// `<field_class>()`, or `<field_class>(default=value)` when `value` is given.
Ref declare_field(PyObject* ns, PyObject* globals, PyObject* field_class_name, PyObject* value) {
  Ref field_class = class_body_lookup(ns, globals, field_class_name);
  if (!field_class) return Ref();
  if (!value) return Ref::steal(PyObject_CallNoArgs(field_class.get()));
  Ref kwnames = Ref::steal(PyTuple_Pack(1, names.default_));
  if (!kwnames) return Ref();
  PyObject* args[] = {value};
  // No positional arguments and one keyword name, so `value` arrives as `default=`. For example,
  // `file_path` gets `StringField(default=".")`.
  return Ref::steal(PyObject_Vectorcall(field_class.get(), args, 0, kwnames.get()));
}

/// `{parameter: str, ...}` in the order of the definition, `str` resolved
/// as the class body resolves it.
Ref make_annotations(PyObject* ns, PyObject* globals, const FunctionDef& def) {
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) return Ref();
  // `str` is looked up again for each entry, as each annotation is evaluated on its own. For
  // `secret_composer` this yields `{raw_string: str, owner_name: str, prefix: str, return: str}`.
  for (const char* parameter : def.annotated) {
    Ref str_type = class_body_lookup(ns, globals, names.str);
    if (!str_type || PyDict_SetItemString(annotations.get(), parameter, str_type.get()) < 0) return Ref();
  }
  return annotations;
}

int add_method(PyObject* ns, ClassBody& body, const FunctionDef& def) {
  Ref classmethod;
  if (def.is_classmethod) {
    // Looked up before the function is made, as a decorator expression is evaluated before its
    // `def`.
    classmethod = class_body_lookup(ns, body.globals, names.classmethod);
    if (!classmethod) return -1;
  }
  Ref annotations = make_annotations(ns, body.globals, def);
  if (!annotations) return -1;
  Ref fn = function_new(def, body.module_name, body.globals, annotations.get());
  if (!fn) return -1;
  Ref value = classmethod ? Ref::steal(PyObject_CallOneArg(classmethod.get(), fn.get()))
                          : Ref::borrow(fn.get());
  if (!value) return -1;
  // Keeps the bare function rather than the stored value, because its `klass` is set after the
  // class exists.
  if (&def == &kInit) body.init = Ref::borrow(fn.get());
  // Stored under the function's own name, so definitions sharing a name would replace one another
  // in order.
  return PyObject_SetItem(ns, reinterpret_cast<Function*>(fn.get())->name, value.get());
}

int fill_secrets_namespace(PyObject* ns, void* context) {
  ClassBody& body = *static_cast<ClassBody*>(context);
  PyObject* globals = body.globals;

  Ref doc = Ref::steal(PyUnicode_FromString(kSecretsDoc));
  if (!doc) return -1;
  if (PyObject_SetItem(ns, names.dunder_module, body.module_name) < 0 ||
      PyObject_SetItem(ns, names.dunder_doc, doc.get()) < 0 ||
      PyObject_SetItem(ns, names.dunder_qualname, names.Secrets) < 0)
    return -1;

  Ref top_secret = compute_top_secret(ns, globals);
  if (!top_secret || PyObject_SetItem(ns, names.top_secret, top_secret.get()) < 0) return -1;

  Ref dot = Ref::steal(PyUnicode_FromString("."));
  if (!dot) return -1;
  // Declaration order. A null default means the field class is called with no arguments.
  struct {
    PyObject* name;
    PyObject* field_class;
    PyObject* default_value;
  } const fields[] = {
      {names.encrypted_secret, names.StringField, nullptr},
      {names.is_file, names.BooleanField, Py_False},
      {names.file_path, names.StringField, dot.get()},
      {names.file_name, names.StringField, nullptr},
  };
  for (const auto& field : fields) {
    Ref declared = declare_field(ns, globals, field.field_class, field.default_value);
    if (!declared || PyObject_SetItem(ns, field.name, declared.get()) < 0) return -1;
  }

  // Follows the `kSecretsMethods` order and stops at the first method that fails.
  for (const FunctionDef* def : kSecretsMethods)
    if (add_method(ns, body, *def) < 0) return -1;
  return 0;
}

}  // namespace

Ref create_secrets_class(PyObject* globals) {
  Ref module_name = lookup_global(globals, names.dunder_name);
  if (!module_name) return Ref();
  // `module_name` is borrowed here, and `module_name` outlives `body`.
  ClassBody body{globals, module_name.get(), Ref()};
  Ref base = lookup_global(globals, names.VirtualWorker);
  if (!base) return Ref();
  Ref declared_bases = Ref::steal(PyTuple_Pack(1, base.get()));
  if (!declared_bases) return Ref();
  Ref cls = build_class(names.Secrets, declared_bases.get(), fill_secrets_namespace, &body);
  if (!cls) return Ref();
  // Zero-argument super() in __init__ is relative to this class.
  Function* init = reinterpret_cast<Function*>(body.init.get());
  // `body.init` is set here, because `kInit` is among `kSecretsMethods` and `build_class`
  // succeeded. The function takes a strong reference to the class.
  Py_XSETREF(init->klass, Ref::borrow(cls.get()).release());
  return cls;
}

}  // namespace kel
