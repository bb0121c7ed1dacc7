// Resolving a secret id to its clear value, or to the path of its file.
#pragma once

#include "../module/function.hpp"

/// `Secrets.get_secret_from_id`
PyObject* get_secret_from_id_body(Function* f, PyObject* const* bound, PyObject* kwargs);
