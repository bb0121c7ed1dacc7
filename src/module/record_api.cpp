/*
 * Makes each record-library call through the Python C API and returns -1 or an empty Ref when that
 * call raised. record_base_init calls super's __init__ with no positional arguments and the given
 * keyword dict, and drops the result.
 */
#include "record_api.hpp"

#include "../core/names.hpp"

namespace kel {

int record_base_init(PyObject* klass, PyObject* self, PyObject* kwargs) {
  PyObject* super_args[] = {klass, self};
  // Calling the super type with (klass, self) is the two-argument super() form, so no __class__
  // cell is needed.
  Ref sup = Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), super_args, 2,
                                           nullptr));
  if (!sup) return -1;
  Ref init = Ref::steal(PyObject_GetAttr(sup.get(), names.dunder_init));
  if (!init) return -1;
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!no_args) return -1;
  Ref result = Ref::steal(PyObject_Call(init.get(), no_args.get(), kwargs));
  return result ? 0 : -1;
}

Ref record_load(PyObject* cls, PyObject* record_id) {
  PyObject* args[] = {cls, record_id};
  return Ref::steal(PyObject_VectorcallMethod(names.load, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              nullptr));
}

int record_save(PyObject* record) {
  Ref result = Ref::steal(PyObject_CallMethodNoArgs(record, names.save));
  return result ? 0 : -1;
}

Ref record_field(PyObject* record, PyObject* field) {
  return Ref::steal(PyObject_GetAttr(record, field));
}

int record_set_field(PyObject* record, PyObject* field, PyObject* value) {
  return PyObject_SetAttr(record, field, value);
}

}  // namespace kel
