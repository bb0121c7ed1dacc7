// Name resolution as a Python function body does it: module globals first,
// then the built-ins of those globals. Values are never cached.
#pragma once

#include <initializer_list>

#include "ref.hpp"

namespace kel {

/// The built-ins mapping that code running in `globals` sees (borrowed).
PyObject* builtins_of(PyObject* globals);

/// `name` from `globals`, else from its built-ins, else NameError.
Ref lookup_global(PyObject* globals, PyObject* name);

/// `name` from the built-ins of `globals`, else NameError.
Ref lookup_builtin(PyObject* globals, PyObject* name);

/// A global followed by attributes, each resolved now: `os.path.join` is
/// `lookup_global_attribute(globals, names.os, {names.path, names.join})`.
Ref lookup_global_attribute(PyObject* globals, PyObject* name, std::initializer_list<PyObject*> attributes);

/// `getattr(obj, name)` that tells a missing attribute apart from a failure:
/// 1 and `out` set when found, 0 when absent (no exception), -1 on error.
int lookup_attr_optional(PyObject* obj, PyObject* name, Ref& out);

}  // namespace kel
