// Finding the realm key by name: the environment first, then the Docker
// secret files under /run/secrets/.
#pragma once

#include "../core/function.hpp"

namespace kel {

/// `get_top_secret(key)`, a module-level function.
extern const FunctionDef kGetTopSecret;

}  // namespace kel
