// The entry point: makes the module, imports what it needs in a fixed order,
// binds get_top_secret and creates the class Secrets. The first failure ends
// the import with that step's exception, and no module is left behind.
#include "../core/function.hpp"
#include "../core/import_statement.hpp"
#include "../core/lookup.hpp"
#include "../core/names.hpp"
#include "../crypto/top_secret.hpp"
#include "../record/secrets_class.hpp"

namespace kel {

namespace {

// Module creation gives the module its full dotted name when the interpreter
// loads it as a submodule (kel.secrets); the name is read back from there.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "secrets", nullptr, -1, nullptr,
                          nullptr,               nullptr,   nullptr, nullptr};

/// `import <module>` (bound as `bind_as`) or `from <module> import <taken...>`.
int import_into(PyObject* globals, const char* module, std::initializer_list<PyObject*> taken,
                PyObject* bind_as) {
  Ref module_text = Ref::steal(PyUnicode_FromString(module));
  if (!module_text) return -1;
  Ref imported = import_module(globals, module_text.get(), taken);
  if (!imported) return -1;
  if (!taken.size()) return PyDict_SetItem(globals, bind_as, imported.get());
  for (PyObject* name : taken) {
    Ref value = import_from(imported.get(), name);
    if (!value || PyDict_SetItem(globals, name, value.get()) < 0) return -1;
  }
  return 0;
}

/// `__package__` (for a dotted name), `__builtins__`, `__doc__` and `__cached__`.
int set_module_attributes(PyObject* module, PyObject* globals) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  const Py_ssize_t dot = PyUnicode_FindChar(name.get(), '.', 0, PyUnicode_GET_LENGTH(name.get()), -1);
  if (dot == -2) return -1;
  if (dot >= 0) {
    Ref package = Ref::steal(PyUnicode_Substring(name.get(), 0, dot));
    if (!package || PyDict_SetItem(globals, names.dunder_package, package.get()) < 0) return -1;
  }
  PyObject* present = PyDict_GetItemWithError(globals, names.dunder_builtins);
  if (!present) {
    if (PyErr_Occurred()) return -1;
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins || PyDict_SetItem(globals, names.dunder_builtins, PyModule_GetDict(builtins.get())) < 0)
      return -1;
  }
  if (PyDict_SetItem(globals, names.dunder_doc, Py_None) < 0 ||
      PyDict_SetItem(globals, names.dunder_cached, Py_None) < 0)
    return -1;
  return 0;
}

int initialise(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  if (!globals || set_module_attributes(module, globals) < 0) return -1;

  Ref os = Ref::steal(PyImport_Import(names.os));
  if (!os || PyDict_SetItem(globals, names.os, os.get()) < 0) return -1;
  if (import_into(globals, "pathlib", {names.Path}, nullptr) < 0 ||
      import_into(globals, "uuid", {}, names.uuid) < 0 ||
      import_into(globals, "cryptography.fernet", {names.Fernet}, nullptr) < 0 ||
      import_into(globals, "kel_fields", {names.StringField, names.BooleanField}, nullptr) < 0 ||
      import_into(globals, "kel_meta", {names.VirtualWorker}, nullptr) < 0)
    return -1;

  Ref name = lookup_global(globals, names.dunder_name);
  if (!name) return -1;
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations ||
      PyDict_SetItemString(annotations.get(), "key", reinterpret_cast<PyObject*>(&PyUnicode_Type)) < 0)
    return -1;
  Ref get_top_secret = function_new(kGetTopSecret, name.get(), globals, annotations.get());
  if (!get_top_secret || PyDict_SetItem(globals, names.get_top_secret, get_top_secret.get()) < 0)
    return -1;

  Ref secrets = create_secrets_class(globals);
  if (!secrets || PyDict_SetItem(globals, names.Secrets, secrets.get()) < 0) return -1;
  return 0;
}

PyObject* init_module() noexcept {
  if (intern_names() < 0 || function_type_ready() < 0) return nullptr;
  Ref module = Ref::steal(PyModule_Create2(&module_def, PYTHON_API_VERSION));
  if (!module || initialise(module.get()) < 0) return nullptr;
  return module.release();
}

}  // namespace

}  // namespace kel

PyMODINIT_FUNC PyInit_secrets(void) { return kel::init_module(); }
