// Resolving a secret id to its clear value, or to the path of its file.
#pragma once

#include "../core/function.hpp"

namespace kel {

/// `Secrets.get_secret_from_id(secret_id, owner_name="", prefix="")`
extern const FunctionDef kGetSecretFromId;

}  // namespace kel
