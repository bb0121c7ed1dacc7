// The module's own function type: a compiled body behind the attributes of a
// Python function, so that `inspect.signature`, `help()`, method binding,
// `copy` and `pickle` treat it as one.
//
// Each function is described by a `FunctionDef` that its feature file keeps
// beside the body, with an enum that names the parameters' indices:
//
//   enum EncryptArg { kCls, kData, kKey, kEncryptArgs };
//   PyObject* encrypt_body(Function*, PyObject* const* args, PyObject*) noexcept;
//   constexpr FunctionDef kEncrypt = {"encrypt", "Secrets.encrypt", {"cls", "data", "key"}, ...};
//   static_assert(kEncrypt.params.size() == kEncryptArgs);
#pragma once

#include <initializer_list>

#include "ref.hpp"

namespace kel {

struct Function;

/// A compiled body. `args` holds one borrowed value per parameter (the
/// caller's argument or the default), in the order of the parameter list;
/// `kwargs` is the new dict of extra keywords for a function that takes
/// `**kwargs`, otherwise NULL. NULL with an exception set on failure; a body
/// never throws.
using Body = PyObject* (*)(Function* self, PyObject* const* args, PyObject* kwargs) noexcept;

/// A default value: a text, or None when `text` is nullptr.
struct Default {
  const char* text;
};

/// What a function is made from; every text is static.
struct FunctionDef {
  const char* name;
  const char* qualname;
  std::initializer_list<const char*> params;     // positional-or-keyword, in order
  std::initializer_list<Default> defaults;        // for the last parameters
  std::initializer_list<const char*> annotated;   // annotated `str`, in order; "return" last
  const char* var_keywords;                       // name of a trailing **kwargs, or nullptr
  const char* doc;                                // nullptr: no docstring
  bool is_classmethod;                            // stored wrapped by `classmethod`
  Body body;
};

/// The largest parameter count a `FunctionDef` may have.
constexpr int kMaxParams = 8;

struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;  // tp_vectorcall_offset points here
  Body body;
  PyObject* name;             // str; never cleared
  PyObject* qualname;         // str; never cleared
  PyObject* code;             // code object describing the parameters; never cleared
  PyObject* params;           // tuple of the parameter names (str); never cleared
  PyObject* doc;              // str or NULL
  PyObject* module;           // str
  PyObject* globals;          // module dict, read at call time
  PyObject* defaults;         // tuple or NULL
  PyObject* kwdefaults;       // dict or NULL
  PyObject* annotations;      // dict or NULL (the getter creates one)
  PyObject* klass;            // class that zero-argument super() is relative to, or NULL
  PyObject* dict;
  PyObject* weakrefs;
  bool var_keywords;          // takes **kwargs
};

/// Readies the type; called once from module initialisation.
int function_type_ready();

/// True for the functions of this module.
bool is_module_function(PyObject* o);

/// A new function made from `def`, living in the module whose dict is
/// `globals`; `annotations` (a dict, owned by the function from here on) may
/// be NULL.
Ref function_new(const FunctionDef& def, PyObject* module_name, PyObject* globals, PyObject* annotations);

}  // namespace kel
