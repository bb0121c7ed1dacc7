// Texts to Fernet tokens and back, through the module global `Fernet`.
#pragma once

#include "../module/function.hpp"

/// `Secrets.encrypt(data, key)`: the token of `data` under `key`, as text.
PyObject* encrypt_body(Function* f, PyObject* const* bound, PyObject* kwargs);

/// `Secrets.decrypt(data, key)`: the clear text of the token `data`.
PyObject* decrypt_body(Function* f, PyObject* const* bound, PyObject* kwargs);
