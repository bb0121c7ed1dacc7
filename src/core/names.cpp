/*
 * Defines the interned-name table and fills it from the name list.
 */
#include "names.hpp"

namespace kel {

InternedNames names;

int intern_names() {
// Fields already set are skipped, so a retry after a failure creates only the rest.
#define KEL_INTERN_NAME(field, text)                      \
  if (!names.field) {                                     \
    names.field = PyUnicode_InternFromString(text);       \
    if (!names.field) return -1;                          \
  }
  KEL_INTERNED_NAMES(KEL_INTERN_NAME)
#undef KEL_INTERN_NAME
  return 0;
}

}  // namespace kel
