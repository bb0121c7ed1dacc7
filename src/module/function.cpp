/*
 * Defines a garbage-collected type whose instances run a C body but expose the attributes of a
 * Python function. Each instance carries a code object with no instructions, so tools that inspect
 * parameters can read the signature. function_type_ready must run before function_new. A call goes
 * through fn_vectorcall, which holds the defaults, binds arguments to parameter slots with the
 * interpreter's messages, counts a recursion level and passes the borrowed slots to the body.
 * fn_descr_get turns an instance access into a bound method, and fn_dealloc releases name,
 * qualname and code last.
 */
#include "function.hpp"

#include <cstddef>
#include <initializer_list>

#include "names.hpp"

// The type is filled in once by function_type_ready; is_module_function compares against its
// address, so it is an exact type check.
static PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

static PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames);
static PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject* type);
static PyObject* fn_repr(PyObject* self);
static int fn_traverse(PyObject* self, visitproc visit, void* arg);
static int fn_clear(PyObject* self);
static void fn_dealloc(PyObject* self);

// These casts do no checking; they are used only on objects reached through this type's slots or
// created by function_new.
static Function* as_function(PyObject* o) { return reinterpret_cast<Function*>(o); }
static PyCodeObject* code_of(Function* f) { return reinterpret_cast<PyCodeObject*>(f->code); }

// ---------------------------------------------------------------------------
// Attributes, as a Python function has them.

static PyObject* fn_get_code(PyObject* self, void*) { return Ref::borrow(as_function(self)->code).release(); }

// An empty slot reads as None; a new reference is returned either way.
static PyObject* fn_get_defaults(PyObject* self, void*) {
  PyObject* d = as_function(self)->defaults;
  return Ref::borrow(d ? d : Py_None).release();
}

/// Stores `value` in an optional slot: None and deletion empty it, anything
/// else must pass `accepts`, as the interpreter's own functions require.
static int set_optional(PyObject** slot, PyObject* value, int (*accepts)(PyObject*), const char* message) {
  if (value == Py_None) value = nullptr;
  if (value && !accepts(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  // The new reference is taken before Py_XSETREF drops the old one, so assigning the value already
  // held keeps it alive.
  Py_XINCREF(value);
  Py_XSETREF(*slot, value);
  return 0;
}

static int is_tuple(PyObject* o) { return PyTuple_Check(o); }
static int is_dict(PyObject* o) { return PyDict_Check(o); }

static int fn_set_defaults(PyObject* self, PyObject* value, void*) {
  return set_optional(&as_function(self)->defaults, value, is_tuple, "__defaults__ must be set to a tuple object");
}

static PyObject* fn_get_kwdefaults(PyObject* self, void*) {
  PyObject* d = as_function(self)->kwdefaults;
  return Ref::borrow(d ? d : Py_None).release();
}

static int fn_set_kwdefaults(PyObject* self, PyObject* value, void*) {
  return set_optional(&as_function(self)->kwdefaults, value, is_dict,
                      "__kwdefaults__ must be set to a dict object");
}

// The dict is created on first read, so __annotations__ never reads as None; if PyDict_New fails,
// the slot stays NULL and the error propagates.
static PyObject* fn_get_annotations(PyObject* self, void*) {
  Function* f = as_function(self);
  if (!f->annotations) {
    f->annotations = PyDict_New();
    if (!f->annotations) return nullptr;
  }
  return Ref::borrow(f->annotations).release();
}

static int fn_set_annotations(PyObject* self, PyObject* value, void*) {
  return set_optional(&as_function(self)->annotations, value, is_dict,
                      "__annotations__ must be set to a dict object");
}

static PyObject* fn_get_name(PyObject* self, void*) { return Ref::borrow(as_function(self)->name).release(); }
static PyObject* fn_get_qualname(PyObject* self, void*) {
  return Ref::borrow(as_function(self)->qualname).release();
}

// Unlike set_optional, this rejects both deletion and None, because repr and every binding error
// format name or qualname with %U, which needs a str.
static int set_text(PyObject** slot, PyObject* value, const char* what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(*slot, value);
  return 0;
}

static int fn_set_name(PyObject* self, PyObject* value, void*) {
  return set_text(&as_function(self)->name, value, "__name__");
}
static int fn_set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&as_function(self)->qualname, value, "__qualname__");
}

// __code__ has no setter, so assigning to it fails; __dict__ uses the generic accessors over
// tp_dictoffset.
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

// A T_OBJECT member reads as None when its slot is NULL; __globals__ is read-only.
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
  Ref out = Ref::steal(PyUnicode_FromString(""));
  // Each step builds a new string from the previous one. If formatting fails, out becomes NULL,
  // the loop stops, and the NULL is returned with the error set.
  for (Py_ssize_t i = 0; out && i < n; ++i) {
    const char* sep = i == 0 ? "" : (n == 2 ? " and " : (i == n - 1 ? ", and " : ", "));
    out = Ref::steal(PyUnicode_FromFormat("%U%s'%U'", out.get(), sep, items[i]));
  }
  return out;
}

static void raise_missing(Function* f, PyObject* const* missing, Py_ssize_t n) {
  Ref list = quoted_list(missing, n);
  // A failure to build the list has already set its own error, which is left in place instead of
  // the TypeError.
  if (!list) return;
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->name, n,
               n == 1 ? "" : "s", list.get());
}

static void raise_too_many(Function* f, Py_ssize_t nparams, Py_ssize_t ndefaults, Py_ssize_t given) {
  Ref sig = ndefaults ? Ref::steal(PyUnicode_FromFormat("from %zd to %zd", nparams - ndefaults, nparams))
                      : Ref::steal(PyUnicode_FromFormat("%zd", nparams));
  if (!sig) return;
  // Example: one parameter and no defaults, called with 2, gives "f() takes 1 positional argument
  // but 2 were given"; 3 parameters with 1 default gives "from 2 to 3 positional arguments".
  bool plural = ndefaults || nparams != 1;
  PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f->name,
               sig.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

/// Index of the parameter called `key`, or -1.
static Py_ssize_t param_index(PyObject* varnames, Py_ssize_t nparams, PyObject* key) {
  // The identity pass comes first because make_code interns the parameter names, so an interned
  // keyword matches without a comparison. The equality pass catches equal strings that are not
  // interned; -2 means the comparison raised.
  for (Py_ssize_t i = 0; i < nparams; ++i)
    if (PyTuple_GET_ITEM(varnames, i) == key) return i;
  for (Py_ssize_t i = 0; i < nparams; ++i) {
    int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(varnames, i), key, Py_EQ);
    if (eq != 0) return eq > 0 ? i : -2;
  }
  return -1;
}

/// Fills `bound` from the call; -1 with an exception set on a bad call.
static int bind(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** bound, PyObject* defaults, Ref& kwargs) {
  PyCodeObject* code = code_of(f);
  const Py_ssize_t nparams = code->co_argcount;
  const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
  // ndefaults is capped at nparams so the range never starts below zero; for example, 2 parameters
  // with 3 defaults reports "from 0 to 2".
  if (nargs > nparams) {
    raise_too_many(f, nparams, ndefaults < nparams ? ndefaults : nparams, nargs);
    return -1;
  }
  // A NULL slot means "not bound yet", for both the duplicate-keyword check and the defaults pass.
  // bound holds kMaxParams entries, and make_code refuses larger specs.
  for (Py_ssize_t i = 0; i < nparams; ++i) bound[i] = i < nargs ? args[i] : nullptr;

  const bool var_keywords = code->co_flags & CO_VARKEYWORDS;
  // Each call gets a fresh dict for keywords that match no parameter. The body receives that dict
  // and may modify it.
  if (var_keywords) {
    kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return -1;
  }
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // Keyword values follow the positional values in args, in the same order as kwnames.
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->name);
      return -1;
    }
    Py_ssize_t i = param_index(code->co_varnames, nparams, key);
    if (i == -2) return -1;
    // For example, in f(1, a=2) where a is the first parameter, a already holds 1, so the call
    // fails.
    if (i >= 0 && bound[i]) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->name, key);
      return -1;
    }
    if (i >= 0) {
      bound[i] = value;
    } else if (var_keywords) {
      if (PyDict_SetItem(kwargs.get(), key, value) < 0) return -1;
    } else {
      PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->name, key);
      return -1;
    }
  }

  PyObject* missing[kMaxParams];
  Py_ssize_t nmissing = 0;
  // Defaults fill the last parameters. With 3 parameters and 1 default, first_default is 2:
  // parameter 2 takes defaults[0], and parameters 0 and 1 must already be bound.
  const Py_ssize_t first_default = nparams - ndefaults;
  for (Py_ssize_t i = 0; i < nparams; ++i) {
    if (bound[i]) continue;
    if (i >= first_default) {
      // The default is borrowed from the tuple that fn_vectorcall holds for the whole call.
      bound[i] = PyTuple_GET_ITEM(defaults, i - first_default);
    } else {
      missing[nmissing++] = PyTuple_GET_ITEM(code->co_varnames, i);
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
                               PyObject* kwnames) {
  Function* f = as_function(self);
  return guarded([&]() -> PyObject* {
    // The defaults tuple is held for the call: the body may replace __defaults__.
    Ref defaults = Ref::borrow(f->defaults);
    PyObject* bound[kMaxParams];
    Ref kwargs;
    // PyVectorcall_NARGS strips the offset flag from nargsf. Binding happens before the recursion
    // count, so a binding error needs no matching leave.
    if (bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound, defaults.get(), kwargs) < 0)
      return nullptr;
    // Counted like a Python frame, so that recursion through these functions
    // ends in RecursionError.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    // The body returns a new reference, or NULL with an error set. Py_LeaveRecursiveCall runs in
    // both cases, which keeps the depth counter balanced.
    PyObject* result = f->body(f, bound, kwargs.get());
    Py_LeaveRecursiveCall();
    return result;
  });
}

static PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Access through the class, or with None as the instance, yields the function itself; an
  // instance yields a bound method.
  if (obj == nullptr || obj == Py_None) return Ref::borrow(self).release();
  return PyMethod_New(self, obj);
}

static PyObject* fn_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Every object slot is visited, including the three that fn_clear keeps; Py_VISIT skips NULL.
static int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  Function* f = as_function(self);
  for (PyObject* o : {f->name, f->qualname, f->code, f->doc, f->module, f->globals, f->defaults,
                      f->kwdefaults, f->annotations, f->klass, f->dict})
    Py_VISIT(o);
  return 0;
}

// Keeping these three also lets repr and the binding error messages work on a function that the
// collector has partly cleared. Py_CLEAR empties each slot before it drops the reference.
static int fn_clear(PyObject* self) {  // name, qualname and code stay for the getters
  Function* f = as_function(self);
  for (PyObject** p : {&f->doc, &f->module, &f->globals, &f->defaults, &f->kwdefaults,
                       &f->annotations, &f->klass, &f->dict})
    Py_CLEAR(*p);
  return 0;
}

static void fn_dealloc(PyObject* self) {
  Function* f = as_function(self);
  PyObject_GC_UnTrack(self);  // first, before anything can run Python code
  // Weak references are cleared while every slot is still filled, because their callbacks can run
  // Python code.
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  // These three are released last because fn_clear leaves them in place.
  Py_CLEAR(f->code);
  PyObject_GC_Del(self);
}

bool is_module_function(PyObject* o) { return Py_TYPE(o) == &FunctionType; }

// A second call sees Py_TPFLAGS_READY and returns 0 without changing the type. tp_call forwards
// ordinary calls to the per-instance vectorcall pointer at tp_vectorcall_offset.
// Py_TPFLAGS_BASETYPE is not set, so the type cannot be subclassed.
int function_type_ready() {
  PyTypeObject& t = FunctionType;
  if (t.tp_flags & Py_TPFLAGS_READY) return 0;
  t.tp_name = "kel.secrets.function";
  t.tp_doc = "A function of the secrets module, compiled.";
  t.tp_basicsize = sizeof(Function);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
               Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_vectorcall_offset = offsetof(Function, vectorcall);
  t.tp_call = PyVectorcall_Call;
  t.tp_descr_get = fn_descr_get;
  t.tp_repr = fn_repr;
  t.tp_getset = fn_getset;
  t.tp_members = fn_members;
  t.tp_dictoffset = offsetof(Function, dict);
  t.tp_weaklistoffset = offsetof(Function, weakrefs);
  t.tp_traverse = fn_traverse;
  t.tp_clear = fn_clear;
  t.tp_dealloc = fn_dealloc;
  return PyType_Ready(&t);
}

// ---------------------------------------------------------------------------
// Construction.

/// A code object with no instructions whose parameters are those of `spec`.
static Ref make_code(const FunctionSpec& spec, PyObject* module_name, PyObject* name) {
  // Example: params {"self"} with var_keywords "kwargs" gives nparams 1, nlocals 2 and varnames
  // ("self", "kwargs").
  int nparams = 0;
  while (spec.params[nparams]) ++nparams;
  const int nlocals = nparams + (spec.var_keywords ? 1 : 0);
  // kMaxParams also sizes the stack arrays in bind and fn_vectorcall, so a larger spec is refused
  // here.
  if (nlocals > kMaxParams) {
    PyErr_SetString(PyExc_SystemError, "too many parameters for a compiled function");
    return Ref();
  }
  Ref varnames = Ref::steal(PyTuple_New(nlocals));
  if (!varnames) return Ref();
  for (int i = 0; i < nlocals; ++i) {
    // The names are interned so that the identity pass in param_index matches interned keywords.
    PyObject* v = PyUnicode_InternFromString(i < nparams ? spec.params[i] : spec.var_keywords);
    if (!v) return Ref();
    PyTuple_SET_ITEM(varnames.get(), i, v);
  }
  Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
  Ref empty_tuple = Ref::steal(PyTuple_New(0));
  Ref filename = Ref::steal(PyUnicode_FromFormat("<%U>", module_name));
  if (!empty_bytes || !empty_tuple || !filename) return Ref();
  // CO_VARKEYWORDS makes the signature show **kwargs and tells bind to collect extra keywords.
  const int flags = CO_OPTIMIZED | CO_NEWLOCALS | (spec.var_keywords ? CO_VARKEYWORDS : 0);
  return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
      nparams, 0, 0, nlocals, 0, flags, empty_bytes.get(), empty_tuple.get(), empty_tuple.get(),
      varnames.get(), empty_tuple.get(), empty_tuple.get(), filename.get(), name, 1,
      empty_bytes.get())));
}

Ref function_new(const FunctionSpec& spec, PyObject* module_name, PyObject* globals,
                 PyObject* defaults, PyObject* annotations) {
  // Zeroed and GC-tracked: an early return while filling it is safe.
  Ref self = Ref::steal(FunctionType.tp_alloc(&FunctionType, 0));
  if (!self) return Ref();
  Function* f = as_function(self.get());
  // Each instance stores its own vectorcall pointer, which tp_vectorcall_offset points to.
  f->vectorcall = fn_vectorcall;
  f->body = spec.body;
  f->name = PyUnicode_InternFromString(spec.name);
  if (!f->name) return Ref();
  f->qualname = PyUnicode_FromString(spec.qualname);
  if (!f->qualname) return Ref();
  f->code = make_code(spec, module_name, f->name).release();
  if (!f->code) return Ref();
  if (spec.doc) {
    f->doc = PyUnicode_FromString(spec.doc);
    if (!f->doc) return Ref();
  } else {
    // With no docstring, __doc__ holds None.
    f->doc = Ref::borrow(Py_None).release();
  }
  f->module = Ref::borrow(module_name).release();
  f->globals = Ref::borrow(globals).release();
  // If defaults is NULL, __defaults__ reads as None and bind treats every parameter as required.
  f->defaults = Ref::borrow(defaults).release();
  f->annotations = Ref::borrow(annotations).release();
  // kwdefaults and klass stay zero from allocation. init_body raises RuntimeError while klass is
  // NULL.
  return self;
}
