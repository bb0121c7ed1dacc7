// Finding the realm key by name: the environment first, then the Docker
// secret files under /run/secrets/.
#pragma once

#include "../module/function.hpp"

/// `get_top_secret(key)`, a module-level function.
extern const FunctionSpec kGetTopSecretSpec;
