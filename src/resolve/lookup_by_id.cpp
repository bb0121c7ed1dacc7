#include "lookup_by_id.hpp"

PyObject* get_secret_from_id_body(Function*, PyObject* const*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "Secrets.get_secret_from_id is not available yet");
  return nullptr;
}
