/*
 * Carries out Python's import statements from C++ by calling the `__import__` found in the
 * built-ins of the given globals, so a replaced `__import__` is honoured. `import_module` builds
 * the fromlist and calls it with level 0. `import_from` then resolves one name on the returned
 * module, falling back to an already imported submodule, else raising ImportError with the
 * module's name and file. `import_name` chains the two for `from module import name`.
 */
#include "import_statement.hpp"

#include "lookup.hpp"
#include "names.hpp"

namespace kel {

// Looked up on every call and never cached; when it is missing, lookup_builtin has already set
// NameError.
Ref import_module(PyObject* globals, PyObject* module, std::initializer_list<PyObject*> taken) {
  Ref import = lookup_builtin(globals, names.dunder_import);
  if (!import) return Ref();
  Ref fromlist;
  // An empty `taken` passes None as the fromlist, as plain `import a.b` does, so `__import__`
  // returns the top package `a` rather than `a.b`.
  if (taken.size()) {
    fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(taken.size())));
    if (!fromlist) return Ref();
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so each name gets its own through borrow and then
    // release.
    for (PyObject* name : taken) PyTuple_SET_ITEM(fromlist.get(), i++, Ref::borrow(name).release());
  }
  // Level 0 asks for an absolute import.
  Ref level = Ref::steal(PyLong_FromLong(0));
  if (!level) return Ref();
  PyObject* args[] = {module, globals, Py_None, fromlist ? fromlist.get() : Py_None, level.get()};
  // The order is `__import__(name, globals, locals, fromlist, level)`, with None for locals.
  return Ref::steal(PyObject_Vectorcall(import.get(), args, 5, nullptr));
}

Ref import_from(PyObject* module, PyObject* name) {
  Ref value;
  // An error other than AttributeError returns at once; only a missing attribute goes on to the
  // submodule fallback.
  int found = lookup_attr_optional(module, name, value);
  if (found) return value;  // found, or failed with the error set
  Ref package;
  // A missing `__name__` is not an error here; it only leaves `package` empty.
  found = lookup_attr_optional(module, names.dunder_name, package);
  if (found < 0) return Ref();
  // A `__name__` that is not a str is dropped, so neither the fallback nor ImportError's `name`
  // uses it.
  if (package && PyUnicode_Check(package.get())) {
    Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
    if (!full_name) return Ref();
    // For package "pkg" and name "sub", this asks for "pkg.sub" only among modules already
    // imported; PyImport_GetModule does not import and returns NULL with no error when the module
    // is absent.
    value = Ref::steal(PyImport_GetModule(full_name.get()));
    if (value || PyErr_Occurred()) return value;
  } else {
    package = Ref();
  }
  // The path only decorates the message: a failure or a non-str value is cleared, and the message
  // then says unknown location.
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
  // Either `package` or `path` may be NULL here, and PyErr_SetImportError accepts NULL for both.
  PyErr_SetImportError(message.get(), package.get(), path.get());
  return Ref();
}

// With `name` in the fromlist, `__import__` also loads a submodule of that name, which import_from
// can then find as an attribute.
Ref import_name(PyObject* globals, PyObject* module, PyObject* name) {
  Ref imported = import_module(globals, module, {name});
  if (!imported) return Ref();
  return import_from(imported.get(), name);
}

}  // namespace kel
