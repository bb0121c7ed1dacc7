// Recursion accounting for code whose depth comes from the data: the
// interpreter's recursion limit, counted as Python calls count against it on
// every version, plus a check of the thread's own C stack, so that deep or
// self-containing structures end in RecursionError instead of a crash even
// when the recursion limit is set very high or the thread's stack is small.
#pragma once

#include "python.hpp"

namespace kel {

/// Enters one level; -1 with RecursionError set when it would go too deep.
/// Pair a success with leave_recursive_call(), or use RecursionGuard.
int enter_recursive_call(const char* where);
void leave_recursive_call();

/// RecursionError when the thread's C stack is nearly used up: -1, else 0.
int check_c_stack(const char* where);

/// One level of recursion for the lifetime of a scope.
class RecursionGuard {
 public:
  RecursionGuard() = default;
  ~RecursionGuard() {
    if (entered_) leave_recursive_call();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  /// -1 with RecursionError set, else 0.
  [[nodiscard]] int enter(const char* where) {
    if (enter_recursive_call(where) < 0) return -1;
    entered_ = true;
    return 0;
  }

 private:
  bool entered_ = false;
};

}  // namespace kel
