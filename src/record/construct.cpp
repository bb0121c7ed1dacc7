#include "construct.hpp"

PyObject* init_body(Function*, PyObject* const*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "Secrets.__init__ is not available yet");
  return nullptr;
}

PyObject* update_secret_body(Function*, PyObject* const*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "Secrets.update_secret is not available yet");
  return nullptr;
}
