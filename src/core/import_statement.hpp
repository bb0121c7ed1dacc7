// The import statements, for code made in C++: through the built-in
// __import__ that the module's code sees, as IMPORT_NAME and IMPORT_FROM do.
#pragma once

#include <initializer_list>

#include "ref.hpp"

namespace kel {

/// `__import__(module, globals, None, taken or None, 0)`: the module that
/// `import module` binds, or the one the names are taken from.
Ref import_module(PyObject* globals, PyObject* module, std::initializer_list<PyObject*> taken);

/// The from-import rule (import_from in ceval.c): the module's attribute,
/// else its already imported submodule of that name, else ImportError.
Ref import_from(PyObject* module, PyObject* name);

/// `from <module> import <name>`, the value.
Ref import_name(PyObject* globals, PyObject* module, PyObject* name);

}  // namespace kel
