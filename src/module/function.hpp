// The module's own function type: a compiled body behind the attributes of a
// Python function, so that `inspect.signature`, `help()` and method binding
// treat it as one.
#pragma once

#include "ref.hpp"

struct Function;

/// A compiled body. `bound` holds one borrowed value per parameter (caller's
/// argument or default); `kwargs` is the new dict of extra keywords for a
/// function that takes `**kwargs`, otherwise NULL.
using Body = PyObject* (*)(Function* self, PyObject* const* bound, PyObject* kwargs);

struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;  // tp_vectorcall_offset points here
  Body body;
  PyObject* name;             // str; never cleared
  PyObject* qualname;         // str; never cleared
  PyObject* code;             // code object describing the parameters; never cleared
  PyObject* doc;              // str or NULL
  PyObject* module;           // str
  PyObject* globals;          // module dict, read at call time
  PyObject* defaults;         // tuple or NULL
  PyObject* kwdefaults;       // dict or NULL
  PyObject* annotations;      // dict or NULL (the getter creates one)
  PyObject* klass;            // class that zero-argument super() is relative to, or NULL
  PyObject* dict;
  PyObject* weakrefs;
};

/// What a function is made from; the texts are static.
struct FunctionSpec {
  const char* name;
  const char* qualname;
  const char* doc;                 // nullptr: no docstring
  const char* const* params;       // positional-or-keyword parameters, nullptr-terminated
  const char* var_keywords;        // name of a trailing **kwargs, or nullptr
  Body body;
};

/// Readies the type; called once from module initialisation.
int function_type_ready();

/// True for the functions of this module.
bool is_module_function(PyObject* o);

/// A new function. `defaults` (tuple) may be NULL; `annotations` (dict) is
/// owned by the function from here on.
Ref function_new(const FunctionSpec& spec, PyObject* module_name, PyObject* globals,
                 PyObject* defaults, PyObject* annotations);

/// The largest parameter count a `FunctionSpec` may have.
constexpr int kMaxParams = 8;
