// Expanding placeholders throughout dicts, lists and texts of any depth.
#pragma once

#include "../module/function.hpp"

/// `Secrets.secret_parser`
PyObject* secret_parser_body(Function* f, PyObject* const* bound, PyObject* kwargs);
