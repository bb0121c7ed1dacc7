// Attribute lookups on a class that the walk may shortcut, because doing them
// the long way would have no effect that anyone could observe:
// - `cls.<name>` is this module's own class method bound to `cls`: the walk
//   calls the compiled body directly instead of making a bound method;
// - `cls.<name>` is a plain class method over a function: binding it has no
//   side effect, so it can wait until a placeholder needs it.
#pragma once

#include "../module/ref.hpp"

struct OwnClassMethods {
  PyObject* secret_parser = nullptr;  // strong references, kept for the process
  PyObject* secret_composer = nullptr;
};

extern OwnClassMethods own_class_methods;

/// Remembers `method` when `name` is one of the methods above.
void remember_own_class_method(PyObject* name, PyObject* method);

/// True when `cls.<name>` would give `own` bound to `cls`. Runs no Python code.
bool resolves_to_own(PyObject* cls, PyObject* name, PyObject* own);

/// The class method that `cls.<name>` would bind, when it is a plain
/// `classmethod` over a Python function or one of this module's functions;
/// NULL otherwise (then look the attribute up the ordinary way). Borrowed.
/// Runs no Python code.
PyObject* plain_class_method(PyObject* cls, PyObject* name);
