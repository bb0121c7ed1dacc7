// The record class `Secrets`, made at import as its class statement would make it.
#pragma once

#include "../core/ref.hpp"

namespace kel {

/// Makes the class in the module whose dict is `globals`; the caller binds it.
Ref create_secrets_class(PyObject* globals);

}  // namespace kel
