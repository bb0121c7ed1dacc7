// Expanding placeholders throughout dicts, lists and texts of any depth.
#pragma once

#include "../core/function.hpp"

namespace kel {

/// `Secrets.secret_parser(source, owner_name="", prefix="")`
extern const FunctionDef kSecretParser;

}  // namespace kel
