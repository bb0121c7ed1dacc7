/*
 * Builds a class the way a class statement does, with the body replaced by a callback. build_class
 * resolves the bases through __mro_entries__, picks the metaclass from the types of those bases,
 * and asks it for a namespace through __prepare__. It then lets `fill` populate that namespace and
 * calls the metaclass with the name, the resolved bases and the namespace. Each step returns an
 * empty Ref with an exception set on failure, and build_class stops at the first such failure.
 */
#include "class_statement.hpp"

#include "lookup.hpp"
#include "names.hpp"

namespace kel {

/// The bases after __mro_entries__ (update_bases in bltinmodule.c);
/// `declared` itself when nothing changed.
static Ref resolve_bases(PyObject* declared) {
  // Stays empty while every base passes through unchanged, so the common case allocates nothing
  // and returns `declared` itself.
  Ref resolved;  // a list, made at the first base that changes
  const Py_ssize_t n = PyTuple_GET_SIZE(declared);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* base = PyTuple_GET_ITEM(declared, i);
    Ref entries_of;
    // Classes are never asked for __mro_entries__: a found value below zero is a lookup error,
    // zero means absent and the base is kept.
    int found = PyType_Check(base) ? 0 : lookup_attr_optional(base, names.dunder_mro_entries, entries_of);
    if (found < 0) return Ref();
    if (found == 0) {
      if (resolved && PyList_Append(resolved.get(), base) < 0) return Ref();
      continue;
    }
    Ref entries = Ref::steal(PyObject_CallOneArg(entries_of.get(), declared));
    if (!entries) return Ref();
    if (!PyTuple_Check(entries.get())) {
      PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
      return Ref();
    }
    if (!resolved) {
      // Example: declared (A, g), where g.__mro_entries__ returns (G,). At i=1 the list starts as
      // [A], the slice before g, then gets G appended, and the result is (A, G).
      resolved = Ref::steal(PyTuple_GetSlice(declared, 0, i));
      if (resolved) resolved = Ref::steal(PySequence_List(resolved.get()));
      if (!resolved) return Ref();
    }
    const Py_ssize_t end = PyList_GET_SIZE(resolved.get());
    // Appending at the end extends the list by all the returned entries; an empty tuple drops the
    // base.
    if (PyList_SetSlice(resolved.get(), end, end, entries.get()) < 0) return Ref();
  }
  if (!resolved) return Ref::borrow(declared);
  return Ref::steal(PyList_AsTuple(resolved.get()));
}

/// The type of the first base, replaced by any more derived metaclass
/// (_PyType_CalculateMetaclass in typeobject.c).
static Ref choose_metaclass(PyObject* bases) {
  const Py_ssize_t n = PyTuple_GET_SIZE(bases);
  // No bases gives plain `type`, since build_class takes no metaclass argument of its own.
  if (n == 0) return Ref::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases, 0)));
  if (!PyType_Check(meta)) return Ref::borrow(meta);
  PyTypeObject* winner = reinterpret_cast<PyTypeObject*>(meta);
  // Example: bases with types (type, M), where M subclasses type. The candidate `type` is kept,
  // then M wins because it is a subtype of the current winner. Two unrelated metaclasses end in
  // the conflict error.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
    if (PyType_IsSubtype(winner, candidate)) continue;
    if (PyType_IsSubtype(candidate, winner)) {
      winner = candidate;
      continue;
    }
    PyErr_SetString(PyExc_TypeError,
                    "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                    "subclass of the metaclasses of all its bases");
    return Ref();
  }
  return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

static Ref prepare_namespace(PyObject* meta, PyObject* name, PyObject* bases) {
  Ref prepare;
  // A metaclass without __prepare__ gets an ordinary empty dict.
  int found = lookup_attr_optional(meta, names.dunder_prepare, prepare);
  if (found < 0) return Ref();
  Ref ns;
  if (found) {
    PyObject* args[] = {name, bases};
    ns = Ref::steal(PyObject_Vectorcall(prepare.get(), args, 2, nullptr));
  } else {
    ns = Ref::steal(PyDict_New());
  }
  if (!ns) return Ref();
  Ref getitem;
  // Only __getitem__ is required of the namespace, so any mapping from __prepare__ is accepted;
  // the error message falls back to a placeholder when the metaclass has no string __name__.
  found = lookup_attr_optional(ns.get(), names.dunder_getitem, getitem);
  if (found < 0) return Ref();
  if (!found) {
    Ref meta_name;
    if (lookup_attr_optional(meta, names.dunder_name, meta_name) < 0) return Ref();
    const char* shown = meta_name && PyUnicode_Check(meta_name.get()) ? PyUnicode_AsUTF8(meta_name.get())
                                                                      : "<metaclass>";
    if (!shown) return Ref();
    PyErr_Format(PyExc_TypeError, "%s.__prepare__() must return a mapping, not %s", shown,
                 Py_TYPE(ns.get())->tp_name);
    return Ref();
  }
  return ns;
}

Ref build_class(PyObject* name, PyObject* declared_bases, FillNamespace fill, void* context) {
  Ref bases = resolve_bases(declared_bases);
  if (!bases) return Ref();
  Ref meta = choose_metaclass(bases.get());
  if (!meta) return Ref();
  Ref ns = prepare_namespace(meta.get(), name, bases.get());
  if (!ns) return Ref();
  if (fill(ns.get(), context) < 0) return Ref();
  // Set after `fill`, so __orig_bases__ always holds the declared bases, and only when
  // __mro_entries__ changed them (an identity test). PyObject_SetItem is used because the
  // namespace need not be a dict.
  if (bases.get() != declared_bases &&
      PyObject_SetItem(ns.get(), names.dunder_orig_bases, declared_bases) < 0)
    return Ref();
  PyObject* args[] = {name, bases.get(), ns.get()};
  return Ref::steal(PyObject_Vectorcall(meta.get(), args, 3, nullptr));
}

Ref class_body_lookup(PyObject* ns, PyObject* globals, PyObject* name) {
  Ref v = Ref::steal(PyObject_GetItem(ns, name));
  // A value, or any error other than KeyError, goes back to the caller as is.
  if (v || !PyErr_ExceptionMatches(PyExc_KeyError)) return v;
  PyErr_Clear();
  return lookup_global(globals, name);
}

}  // namespace kel
