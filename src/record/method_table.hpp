// The methods of `Secrets`, in the order the class namespace receives them.
#pragma once

#include "../module/function.hpp"

enum class Defaults { none, scope, manager_and_scope };

struct MethodEntry {
  FunctionSpec spec;
  bool is_classmethod;
  const char* const* annotated;  // parameters annotated `str`, in order; "return" last; nullptr-terminated
  Defaults defaults;
};

extern const MethodEntry kSecretsMethods[];
extern const int kSecretsMethodCount;

/// The class docstring.
extern const char* const kSecretsDoc;
