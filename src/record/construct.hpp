// Creating a record with its secret stored only as a token, and replacing it.
#pragma once

#include "../module/function.hpp"

/// `Secrets.__init__(self, **kwargs)`
PyObject* init_body(Function* f, PyObject* const* bound, PyObject* kwargs);

/// `Secrets.update_secret(self, new_secret)`
PyObject* update_secret_body(Function* f, PyObject* const* bound, PyObject* kwargs);
