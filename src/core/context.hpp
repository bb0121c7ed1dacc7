// The `with` statement: a context manager's __enter__ and __exit__ run around
// a block exactly as the interpreter runs them, so every way out closes files.
#pragma once

#include "names.hpp"
#include "ref.hpp"

namespace kel {

/// Looks `name` up on the type of `obj` and binds it, as the interpreter does
/// for special methods (_PyObject_LookupSpecial in typeobject.c): 1 and `out` set when found, 0 when absent (no
/// exception), -1 when the lookup itself failed.
int lookup_special(PyObject* obj, PyObject* name, Ref& out);

/// __enter__ and then __exit__ of `manager`, as the `with` statement finds
/// them (SETUP_WITH, from 3.11 BEFORE_WITH, in ceval.c); -1 with the statement's own error when one is
/// missing.
int context_methods(PyObject* manager, Ref& enter, Ref& exit);

/// Calls `exit(type, value, traceback)` for the pending exception. Returns 1
/// when __exit__ suppressed it, 0 when it is pending again, -1 when __exit__
/// itself failed (its error pending, chained to the first one).
int exit_with_pending_error(PyObject* exit);

/// Runs `body(entered)` inside `manager`. `body` returns a Ref, empty on
/// failure with an exception set. The result is the body's value; when
/// __exit__ suppresses an exception, `*suppressed` is set and None returned.
template <class Body>
Ref with_context(PyObject* manager, bool* suppressed, Body&& body) {
  *suppressed = false;
  Ref enter, exit;
  if (context_methods(manager, enter, exit) < 0) return Ref();
  Ref entered = Ref::steal(PyObject_CallNoArgs(enter.get()));
  if (!entered) return Ref();
  Ref result = body(entered.get());
  if (result) {
    PyObject* none_args[] = {Py_None, Py_None, Py_None};
    Ref exited = Ref::steal(PyObject_Vectorcall(exit.get(), none_args, 3, nullptr));
    if (!exited) return Ref();
    return result;
  }
  int r = exit_with_pending_error(exit.get());
  if (r <= 0) return Ref();
  *suppressed = true;
  return Ref::borrow(Py_None);
}

}  // namespace kel
