/*
 * Implements a callable type that behaves like a Python function but runs a C++ body. function_new
 * builds an instance from a FunctionDef, and each call goes through fn_vectorcall, which binds the
 * arguments into a fixed-size array with the interpreter's own error messages and then hands them
 * to the body. function_type_ready must run before function_new, because allocation uses the
 * type's tp_alloc. The getters and setters reproduce the attributes of a Python function, and
 * __code__ is a real code object compiled from a stub def, so that introspection sees the
 * parameters.
 */
#include "function.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>

#include "compat.hpp"
#include "names.hpp"
#include "stack_guard.hpp"

namespace kel {

// Zeroed apart from its header; function_type_ready fills in the slots before the first use.
static PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

static PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept;
static PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject* type) noexcept;
static PyObject* fn_repr(PyObject* self) noexcept;
static int fn_traverse(PyObject* self, visitproc visit, void* arg) noexcept;
static int fn_clear(PyObject* self) noexcept;
static void fn_dealloc(PyObject* self) noexcept;

static Function* as_function(PyObject* o) { return reinterpret_cast<Function*>(o); }

/// How the interpreter's own argument errors name a function on this version.
static PyObject* shown_name(Function* f) { return kArgumentErrorsUseQualname ? f->qualname : f->name; }

// ---------------------------------------------------------------------------
// Attributes, as a Python function has them.

static PyObject* fn_get_code(PyObject* self, void*) noexcept {
  // Getters return new references, so each one borrows and then releases ownership to the caller.
  return Ref::borrow(as_function(self)->code).release();
}

static PyObject* fn_get_defaults(PyObject* self, void*) noexcept {
  PyObject* d = as_function(self)->defaults;
  return Ref::borrow(d ? d : Py_None).release();
}

/// Stores `value` in an optional slot: None and deletion empty it, anything
/// else must pass `accepts`, as the interpreter's own functions require.
static int set_optional(PyObject** slot, PyObject* value, int (*accepts)(PyObject*), const char* message) {
  // Setting None and deleting (value NULL) both leave the slot empty, and getters report an empty
  // slot as None.
  if (value == Py_None) value = nullptr;
  if (value && !accepts(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  Py_XINCREF(value);
  // The new value is stored before the old one is released, so code run by the old value's release
  // never sees a dead pointer.
  Py_XSETREF(*slot, value);
  return 0;
}

static int is_tuple(PyObject* o) { return PyTuple_Check(o); }
static int is_dict(PyObject* o) { return PyDict_Check(o); }

static int fn_set_defaults(PyObject* self, PyObject* value, void*) noexcept {
  return set_optional(&as_function(self)->defaults, value, is_tuple, "__defaults__ must be set to a tuple object");
}

static PyObject* fn_get_kwdefaults(PyObject* self, void*) noexcept {
  PyObject* d = as_function(self)->kwdefaults;
  return Ref::borrow(d ? d : Py_None).release();
}

static int fn_set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
  return set_optional(&as_function(self)->kwdefaults, value, is_dict,
                      "__kwdefaults__ must be set to a dict object");
}

// Created empty on first read, so __annotations__ never reads as None even when the function was
// built without annotations or they were deleted.
static PyObject* fn_get_annotations(PyObject* self, void*) noexcept {
  Function* f = as_function(self);
  if (!f->annotations) {
    f->annotations = PyDict_New();
    if (!f->annotations) return nullptr;
  }
  return Ref::borrow(f->annotations).release();
}

static int fn_set_annotations(PyObject* self, PyObject* value, void*) noexcept {
  return set_optional(&as_function(self)->annotations, value, is_dict,
                      "__annotations__ must be set to a dict object");
}

static PyObject* fn_get_name(PyObject* self, void*) noexcept {
  return Ref::borrow(as_function(self)->name).release();
}
static PyObject* fn_get_qualname(PyObject* self, void*) noexcept {
  return Ref::borrow(as_function(self)->qualname).release();
}

static int set_text(PyObject** slot, PyObject* value, const char* what) {
  // Deletion arrives as a NULL value and is rejected with the same message, so name and qualname
  // are never empty.
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(*slot, value);
  return 0;
}

static int fn_set_name(PyObject* self, PyObject* value, void*) noexcept {
  return set_text(&as_function(self)->name, value, "__name__");
}
static int fn_set_qualname(PyObject* self, PyObject* value, void*) noexcept {
  return set_text(&as_function(self)->qualname, value, "__qualname__");
}

static PyGetSetDef fn_getset[] = {
    {"__code__", fn_get_code, nullptr, nullptr, nullptr},
    {"__defaults__", fn_get_defaults, fn_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", fn_get_kwdefaults, fn_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", fn_get_annotations, fn_set_annotations, nullptr, nullptr},
    {"__name__", fn_get_name, fn_set_name, nullptr, nullptr},
    {"__qualname__", fn_get_qualname, fn_set_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/// As the interpreter's built-in functions do: `copy` keeps the object, and
/// `pickle` stores a reference by qualified name.
static PyObject* fn_reduce(PyObject* self, PyObject*) noexcept {
  return Ref::borrow(as_function(self)->qualname).release();
}

static PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// T_OBJECT members read as None while NULL; __doc__ and __module__ can be reassigned, while
// __globals__ is read-only.
static PyMemberDef fn_members[] = {
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Argument binding, with the interpreter's own messages.

/// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
static Ref quoted_list(PyObject* const* items, Py_ssize_t n) {
  // Example: n=3 gives "", then ", ", then ", and ", so "'a', 'b', and 'c'"; n=2 uses " and ". A
  // failed format empties `out` and ends the loop.
  Ref out = Ref::steal(PyUnicode_FromString(""));
  for (Py_ssize_t i = 0; out && i < n; ++i) {
    const char* sep = i == 0 ? "" : (n == 2 ? " and " : (i == n - 1 ? ", and " : ", "));
    out = Ref::steal(PyUnicode_FromFormat("%U%s'%U'", out.get(), sep, items[i]));
  }
  return out;
}

static void raise_missing(Function* f, PyObject* const* missing, Py_ssize_t n) {
  Ref list = quoted_list(missing, n);
  if (!list) return;
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", shown_name(f), n,
               n == 1 ? "" : "s", list.get());
}

static void raise_too_many(Function* f, Py_ssize_t nparams, Py_ssize_t ndefaults, Py_ssize_t given) {
  // Example: 3 parameters, 1 default and 4 given reads "takes from 2 to 3 positional arguments but
  // 4 were given".
  Ref sig = ndefaults ? Ref::steal(PyUnicode_FromFormat("from %zd to %zd", nparams - ndefaults, nparams))
                      : Ref::steal(PyUnicode_FromFormat("%zd", nparams));
  if (!sig) return;
  bool plural = ndefaults || nparams != 1;
  PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", shown_name(f),
               sig.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

/// Index of the parameter called `key`, or -1.
static Py_ssize_t param_index(PyObject* params, Py_ssize_t nparams, PyObject* key) {
  // A first pass by identity matches interned keyword names cheaply; the second pass compares by
  // value and returns -2 when a comparison raised.
  for (Py_ssize_t i = 0; i < nparams; ++i)
    if (PyTuple_GET_ITEM(params, i) == key) return i;
  for (Py_ssize_t i = 0; i < nparams; ++i) {
    int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(params, i), key, Py_EQ);
    if (eq != 0) return eq > 0 ? i : -2;
  }
  return -1;
}

/// Fills `bound` from the call, with the interpreter's own checks and
/// messages (positional_only_passed_as_keyword, missing_arguments and
/// too_many_positional in ceval.c); -1 with an exception set on a bad call.
static int bind(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** bound, PyObject* defaults, Ref& kwargs) {
  // `bound` receives borrowed pointers only: the caller's arguments and the defaults tuple held by
  // fn_vectorcall keep them alive.
  PyObject* params = f->params;
  const Py_ssize_t nparams = PyTuple_GET_SIZE(params);
  const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
  if (nargs > nparams) {
    // The count is clamped because __defaults__ may be replaced by a tuple longer than the
    // parameter list.
    raise_too_many(f, nparams, ndefaults < nparams ? ndefaults : nparams, nargs);
    return -1;
  }
  // Positional arguments come first; slots not filled stay NULL so that keywords and defaults can
  // tell which parameters are still open.
  for (Py_ssize_t i = 0; i < nparams; ++i) bound[i] = i < nargs ? args[i] : nullptr;

  const bool var_keywords = f->var_keywords;
  if (var_keywords) {
    kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return -1;
  }
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // In vectorcall form, keyword values follow the positional arguments in the same array.
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", shown_name(f));
      return -1;
    }
    Py_ssize_t i = param_index(params, nparams, key);
    if (i == -2) return -1;
    // A keyword naming a parameter that is already filled, by position or by an earlier keyword,
    // is the duplicate-value error.
    if (i >= 0 && bound[i]) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", shown_name(f), key);
      return -1;
    }
    if (i >= 0) {
      bound[i] = value;
    } else if (var_keywords) {
      if (PyDict_SetItem(kwargs.get(), key, value) < 0) return -1;
    } else {
      PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", shown_name(f), key);
      return -1;
    }
  }

  // Large enough because function_new rejects more than kMaxParams parameters.
  PyObject* missing[kMaxParams];
  Py_ssize_t nmissing = 0;
  // Defaults line up with the last parameters. Example: 3 parameters and 1 default give
  // first_default 2, so bound[2] = defaults[0]. A longer tuple makes first_default negative, and
  // only its trailing items are used.
  const Py_ssize_t first_default = nparams - ndefaults;
  for (Py_ssize_t i = 0; i < nparams; ++i) {
    if (bound[i]) continue;
    if (i >= first_default) {
      bound[i] = PyTuple_GET_ITEM(defaults, i - first_default);
    } else {
      missing[nmissing++] = PyTuple_GET_ITEM(params, i);
    }
  }
  if (nmissing) {
    raise_missing(f, missing, nmissing);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Slots.

static PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept {
  Function* f = as_function(self);
  return guarded([&]() -> PyObject* {
    // The defaults tuple is held for the call: the body may replace __defaults__.
    Ref defaults = Ref::borrow(f->defaults);
    // Sized by kMaxParams like `missing`, so binding never allocates.
    PyObject* bound[kMaxParams];
    Ref kwargs;
    // PyVectorcall_NARGS strips the offset flag from nargsf. Binding runs before the recursion
    // level is entered, so a bad call is not counted as a frame.
    if (bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound, defaults.get(), kwargs) < 0)
      return nullptr;
    // Counted like a Python frame, so that recursion through these functions
    // ends in RecursionError.
    RecursionGuard level(this_thread_guard());
    if (level.enter(" while calling a Python object") < 0) return nullptr;
    // `kwargs` is NULL unless the function takes **keywords.
    return f->body(f, bound, kwargs.get());
  });
}

static PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
  // Reading through the class, or with None as the instance, gives the function itself; only a
  // real instance gets a bound method.
  if (obj == nullptr || obj == Py_None) return Ref::borrow(self).release();
  return PyMethod_New(self, obj);
}

static PyObject* fn_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Py_VISIT skips NULL slots, so the fields left empty by fn_clear and the optional ones are fine
// to list.
static int fn_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Function* f = as_function(self);
  for (PyObject* o : {f->name, f->qualname, f->code, f->params, f->doc, f->module, f->globals, f->defaults,
                      f->kwdefaults, f->annotations, f->klass, f->dict})
    Py_VISIT(o);
  return 0;
}

static int fn_clear(PyObject* self) noexcept {  // name, qualname and code stay for the getters
  Function* f = as_function(self);
  for (PyObject** p : {&f->doc, &f->module, &f->globals, &f->defaults, &f->kwdefaults,
                       &f->annotations, &f->klass, &f->dict})
    Py_CLEAR(*p);
  return 0;
}

static void fn_dealloc(PyObject* self) noexcept {
  Function* f = as_function(self);
  PyObject_GC_UnTrack(self);  // first, before anything can run Python code
  // Weak references are cleared while every field is still set, before anything is released.
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  // These four slots are left alone by fn_clear and are released only here.
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->code);
  Py_CLEAR(f->params);
  PyObject_GC_Del(self);
}

// An exact type test is enough because the type's flags lack Py_TPFLAGS_BASETYPE, so it cannot be
// subclassed.
bool is_module_function(PyObject* o) { return Py_TYPE(o) == &FunctionType; }

int function_type_ready() {
  PyTypeObject& t = FunctionType;
  // Repeat calls return 0 without touching the slots again.
  if (t.tp_flags & Py_TPFLAGS_READY) return 0;
  t.tp_name = "kel.secrets.function";
  t.tp_doc = "A function of the secrets module, compiled.";
  t.tp_basicsize = sizeof(Function);
  // Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call `obj.method(...)` with `obj` prepended
  // instead of building a bound method first; fn_descr_get is what ordinary attribute reads use.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
               Py_TPFLAGS_METHOD_DESCRIPTOR;
  // Callers read each instance's `vectorcall` field at this offset; tp_call routes ordinary calls
  // through it too.
  t.tp_vectorcall_offset = offsetof(Function, vectorcall);
  t.tp_call = PyVectorcall_Call;
  t.tp_descr_get = fn_descr_get;
  t.tp_repr = fn_repr;
  t.tp_getset = fn_getset;
  t.tp_methods = fn_methods;
  t.tp_members = fn_members;
  // Lets the generic __dict__ getter and setter in fn_getset find the per-instance dictionary.
  t.tp_dictoffset = offsetof(Function, dict);
  t.tp_weaklistoffset = offsetof(Function, weakrefs);
  t.tp_traverse = fn_traverse;
  t.tp_clear = fn_clear;
  t.tp_dealloc = fn_dealloc;
  return PyType_Ready(&t);
}

// ---------------------------------------------------------------------------
// Construction.

/// The code object behind `__code__`, for `inspect` and `help()`: compiled
/// from a `def` with the same parameters whose body only raises, so that a
/// function rebuilt from it says what it is instead of running anything.
static Ref make_code(const FunctionDef& def, PyObject* module_name) {
  std::string source = "def ";
  source += def.name;
  source += "(";
  // Each parameter gets a trailing ", ", which Python accepts before ")". Example: name encrypt,
  // params self and data, **options gives "def encrypt(self, data, **options):" followed by a
  // raising body.
  for (const char* param : def.params) {
    source += param;
    source += ", ";
  }
  if (def.var_keywords) {
    source += "**";
    source += def.var_keywords;
  }
  source += "):\n    raise TypeError('";
  source += def.qualname;
  source += "() is compiled: its __code__ only describes its parameters')\n";
  Ref filename = Ref::steal(PyUnicode_FromFormat("<%U>", module_name));
  if (!filename) return Ref();
  PyObject* bytes_name = nullptr;
  // Py_CompileString takes a char* filename, so the name is converted to filesystem bytes, which
  // the Ref then owns.
  if (!PyUnicode_FSConverter(filename.get(), &bytes_name)) return Ref();
  Ref filename_bytes = Ref::steal(bytes_name);
  Ref module_code = Ref::steal(Py_CompileString(source.c_str(), PyBytes_AS_STRING(bytes_name), Py_file_input));
  if (!module_code) return Ref();
  // Compiling the stub gives module code; the function's own code object is a constant in it, so
  // the first code object found is taken.
  Ref consts = Ref::steal(PyObject_GetAttrString(module_code.get(), "co_consts"));
  if (!consts || !PyTuple_Check(consts.get())) return Ref();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
    PyObject* item = PyTuple_GET_ITEM(consts.get(), i);
    if (PyCode_Check(item)) return Ref::borrow(item);
  }
  PyErr_SetString(PyExc_SystemError, "no code object for a compiled function");
  return Ref();
}

/// The defaults tuple of a definition, or an empty Ref (no error) when it has none.
static int make_defaults(const FunctionDef& def, Ref& out) {
  if (def.defaults.size() == 0) return 0;
  out = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(def.defaults.size())));
  if (!out) return -1;
  Py_ssize_t i = 0;
  for (const Default& d : def.defaults) {
    // A default with no text becomes None; each new value is stolen by the tuple.
    PyObject* value = d.text ? PyUnicode_FromString(d.text) : Ref::borrow(Py_None).release();
    if (!value) return -1;
    PyTuple_SET_ITEM(out.get(), i++, value);
  }
  return 0;
}

Ref function_new(const FunctionDef& def, PyObject* module_name, PyObject* globals, PyObject* annotations) {
  const Py_ssize_t nparams = static_cast<Py_ssize_t>(def.params.size());
  // This check is what keeps the fixed arrays in bind and fn_vectorcall in bounds.
  if (nparams > kMaxParams || def.defaults.size() > def.params.size()) {
    PyErr_SetString(PyExc_SystemError, "bad parameters for a compiled function");
    return Ref();
  }
  // Zeroed and GC-tracked: an early return while filling it is safe.
  Ref self = Ref::steal(FunctionType.tp_alloc(&FunctionType, 0));
  if (!self) return Ref();
  Function* f = as_function(self.get());
  // Set before anything else can fail, so calls on a finished object always reach fn_vectorcall.
  f->vectorcall = fn_vectorcall;
  f->body = def.body;
  f->var_keywords = def.var_keywords != nullptr;
  f->name = PyUnicode_InternFromString(def.name);
  if (!f->name) return Ref();
  f->qualname = PyUnicode_FromString(def.qualname);
  if (!f->qualname) return Ref();
  f->params = PyTuple_New(nparams);
  if (!f->params) return Ref();
  Py_ssize_t i = 0;
  for (const char* param : def.params) {
    // Interned, so that the identity pass of param_index matches keyword names, which are usually
    // interned too.
    PyObject* text = PyUnicode_InternFromString(param);
    if (!text) return Ref();
    PyTuple_SET_ITEM(f->params, i++, text);
  }
  f->code = make_code(def, module_name).release();
  if (!f->code) return Ref();
  f->doc = def.doc ? PyUnicode_FromString(def.doc) : Ref::borrow(Py_None).release();
  if (!f->doc) return Ref();
  Ref defaults;
  if (make_defaults(def, defaults) < 0) return Ref();
  f->defaults = defaults.release();
  f->module = Ref::borrow(module_name).release();
  f->globals = Ref::borrow(globals).release();
  f->annotations = Ref::borrow(annotations).release();
  return self;
}

}  // namespace kel
