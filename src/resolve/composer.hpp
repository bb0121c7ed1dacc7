// Expanding ${{ id }} placeholders inside one text.
#pragma once

#include "../module/function.hpp"

/// `Secrets.secret_composer`
PyObject* secret_composer_body(Function* f, PyObject* const* bound, PyObject* kwargs);
