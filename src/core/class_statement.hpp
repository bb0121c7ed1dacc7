// What the interpreter's class statement does (builtin___build_class__ in
// bltinmodule.c), for a class made in C++:
// bases resolved through __mro_entries__, the most derived metaclass,
// __prepare__, the namespace filled by item assignment, then meta(name, bases, ns).
#pragma once

#include "ref.hpp"

namespace kel {

/// Fills the prepared namespace; -1 with an exception set on failure.
using FillNamespace = int (*)(PyObject* ns, void* context);

Ref build_class(PyObject* name, PyObject* declared_bases, FillNamespace fill, void* context);

/// A name as a class body sees it while the namespace is filled: the
/// namespace first (a KeyError falls through), then the module globals, then
/// the built-ins. Any other error from the namespace ends the lookup.
Ref class_body_lookup(PyObject* ns, PyObject* globals, PyObject* name);

}  // namespace kel
