// The class-method objects that this module put into the namespace of
// `Secrets`. The walk recognises them where `cls.<name>` would resolve to one,
// so that it can call the compiled body directly instead of making a bound
// method for every value; an override anywhere takes the ordinary path.
#pragma once

#include "../module/ref.hpp"

struct OwnClassMethods {
  PyObject* secret_parser = nullptr;  // strong references, kept for the process
  PyObject* secret_composer = nullptr;
  PyObject* get_secret_from_id = nullptr;
  PyObject* get_secret_from_id_function = nullptr;  // what the class method wraps
};

extern OwnClassMethods own_class_methods;

/// Remembers `method`, which wraps `function`, when `name` is one of the above.
void remember_own_class_method(PyObject* name, PyObject* method, PyObject* function);

/// True when `cls.<name>` would give `own` bound to `cls` through the
/// ordinary type attribute lookup: `cls` is a class whose metaclass neither
/// customises attribute access nor defines `name`, and `own` is what its MRO
/// holds under `name`. Runs no Python code.
bool resolves_to_own(PyObject* cls, PyObject* name, PyObject* own);
