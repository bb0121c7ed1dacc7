// The entry point: makes the module, imports what it needs in a fixed order,
// binds get_top_secret and creates the class Secrets. The first failure ends
// the import with that step's exception, and no module is left behind.
#include "../core/function.hpp"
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

/// The from-import rule (import_from in ceval.c): the module's attribute,
/// else its already imported submodule of that name, else ImportError.
Ref import_from(PyObject* module, PyObject* name) {
  Ref value;
  int found = lookup_attr_optional(module, name, value);
  if (found) return value;  // found, or failed with the error set
  Ref package;
  found = lookup_attr_optional(module, names.dunder_name, package);
  if (found < 0) return Ref();
  if (package && PyUnicode_Check(package.get())) {
    Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
    if (!full_name) return Ref();
    value = Ref::steal(PyImport_GetModule(full_name.get()));
    if (value || PyErr_Occurred()) return value;
  } else {
    package = Ref();
  }
  Ref path = Ref::steal(PyModule_GetFilenameObject(module));
  if (!path || !PyUnicode_Check(path.get())) {
    PyErr_Clear();
    path = Ref();
  }
  Ref shown = package ? Ref::borrow(package.get()) : Ref::steal(PyUnicode_FromString("<unknown module name>"));
  if (!shown) return Ref();
  Ref message = path ? Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                                       shown.get(), path.get()))
                     : Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                       name, shown.get()));
  if (!message) return Ref();
  PyErr_SetImportError(message.get(), package.get(), path.get());
  return Ref();
}

/// `import <module>` or `from <module> import <taken...>`, through the
/// built-in __import__ that the module's code sees (IMPORT_NAME in ceval.c).
int import_into(PyObject* globals, const char* module, std::initializer_list<PyObject*> taken,
                PyObject* bind_as) {
  Ref import = lookup_builtin(globals, names.dunder_import);
  if (!import) return -1;
  Ref module_text = Ref::steal(PyUnicode_FromString(module));
  if (!module_text) return -1;
  Ref fromlist;
  if (taken.size()) {
    fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(taken.size())));
    if (!fromlist) return -1;
    Py_ssize_t i = 0;
    for (PyObject* name : taken) PyTuple_SET_ITEM(fromlist.get(), i++, Ref::borrow(name).release());
  }
  Ref level = Ref::steal(PyLong_FromLong(0));
  if (!level) return -1;
  PyObject* args[] = {module_text.get(), globals, Py_None, fromlist ? fromlist.get() : Py_None,
                      level.get()};
  Ref imported = Ref::steal(PyObject_Vectorcall(import.get(), args, 5, nullptr));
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
