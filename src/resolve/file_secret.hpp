// Delivering a file secret: the clear value is published once at its path,
// and a file already there is only ever compared, never replaced.
#pragma once

#include "../core/ref.hpp"

namespace kel {

/// The file at `full_path` holds `value`: 0 when it already did or now does,
/// -1 with an exception set otherwise. `directory` is created first (with its
/// parents) when nothing stands at the path yet.
int deliver_file_secret(PyObject* globals, PyObject* full_path, PyObject* value, PyObject* record);

}  // namespace kel
