// Texts to Fernet tokens and back, through the module global `Fernet`.
#pragma once

#include "../core/function.hpp"

namespace kel {

/// `Secrets.encrypt(data, key)`: the token of `data` under `key`, as text.
extern const FunctionDef kEncrypt;

/// `Secrets.decrypt(data, key)`: the clear text of the token `data`.
extern const FunctionDef kDecrypt;

}  // namespace kel
