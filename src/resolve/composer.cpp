#include "composer.hpp"

PyObject* secret_composer_body(Function*, PyObject* const*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "Secrets.secret_composer is not available yet");
  return nullptr;
}
