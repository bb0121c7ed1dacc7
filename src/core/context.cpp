/*
 * Finds a context manager's special methods on its type and runs __exit__ after a failed block.
 * with_context in the header uses them in order: context_methods, then __enter__, then either a
 * clean __exit__ call or exit_with_pending_error.
 */
#include "context.hpp"

#include "compat.hpp"

namespace kel {

int lookup_special(PyObject* obj, PyObject* name, Ref& out) {
  PyObject* attr = kel::type_lookup(Py_TYPE(obj), name);  // borrowed
  if (!attr) return 0;
  Ref hold = Ref::borrow(attr);  // the descriptor call may change the type
  descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
  // An attribute with no __get__ is returned unbound, as it sits in the type; a failing __get__
  // leaves `out` empty, which gives -1.
  out = get ? Ref::steal(get(attr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)))) : std::move(hold);
  return out ? 1 : -1;
}

int context_methods(PyObject* manager, Ref& enter, Ref& exit) {
  int found = lookup_special(manager, names.dunder_enter, enter);
  if (found <= 0) {
    // Only absence is turned into the statement's own error; a lookup that failed keeps its
    // exception.
    if (found == 0) kel::raise_not_a_context_manager(manager, names.dunder_enter, false);
    return -1;
  }
  found = lookup_special(manager, names.dunder_exit, exit);
  if (found <= 0) {
    if (found == 0) kel::raise_not_a_context_manager(manager, names.dunder_exit, true);
    return -1;
  }
  return 0;
}

int exit_with_pending_error(PyObject* exit) {
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  // With no exception pending, all three arguments are None.
  PyObject* type = raised ? reinterpret_cast<PyObject*>(Py_TYPE(raised.get())) : Py_None;
  Ref traceback = raised ? Ref::steal(PyException_GetTraceback(raised.get())) : Ref();
  PyObject* args[] = {type, raised ? raised.get() : Py_None, traceback ? traceback.get() : Py_None};
  Ref exited = Ref::steal(PyObject_Vectorcall(exit, args, 3, nullptr));
  int suppress = exited ? PyObject_IsTrue(exited.get()) : -1;
  if (suppress < 0) {
    // __exit__'s own error, with the one it was handed as its context.
    Ref failure = Ref::steal(PyErr_GetRaisedException());
    // The context is skipped when __exit__ re-raised the exception it was handed, so that it never
    // becomes its own context.
    if (failure && raised && failure.get() != raised.get())
      PyException_SetContext(failure.get(), raised.release());
    PyErr_SetRaisedException(failure.release());
    return -1;
  }
  if (suppress) return 1;
  PyErr_SetRaisedException(raised.release());
  return 0;
}

}  // namespace kel
