// Attribute lookups on a class that a caller may shortcut, because doing
// them the long way would have no effect that anyone could observe:
// - `cls.<name>` is this module's own class method with a given body: the
//   caller runs the body directly instead of making a bound method;
// - `cls.<name>` is a plain class method over a function: binding it has no
//   side effect, so it can wait until it is needed.
// Neither runs Python code.
#pragma once

#include "function.hpp"

namespace kel {

/// True when `cls.<name>` would give this module's classmethod over a
/// function whose body is `body`, bound to `cls`.
bool is_own_class_method(PyObject* cls, PyObject* name, Body body);

/// The class method that `cls.<name>` would bind, when it is a plain
/// `classmethod` over a Python function or one of this module's functions;
/// NULL otherwise (then look the attribute up the ordinary way). Borrowed.
PyObject* plain_class_method(PyObject* cls, PyObject* name);

}  // namespace kel
