// Creating a record with its secret stored only as a token, and replacing it.
#pragma once

#include "../core/function.hpp"

namespace kel {

/// `Secrets.__init__(self, **kwargs)`
extern const FunctionDef kInit;

/// `Secrets.update_secret(self, new_secret)`
extern const FunctionDef kUpdateSecret;

}  // namespace kel
