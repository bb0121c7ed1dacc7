#include "walk.hpp"

PyObject* secret_parser_body(Function*, PyObject* const*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "Secrets.secret_parser is not available yet");
  return nullptr;
}
