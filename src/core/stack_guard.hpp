// Recursion accounting for code whose depth comes from the data: the
// interpreter's recursion limit, counted as Python calls count against it on
// every version, plus a check of the thread's own C stack, so that deep or
// self-containing structures end in RecursionError instead of a crash even
// when the recursion limit is set very high or the thread's stack is small.
#pragma once

#include <cstdint>

#include "python.hpp"

namespace kel {

/// The calling thread's stack bounds and depth. Reach it once per call of a
/// method (`this_thread_guard`) and hand it down, since every reach of a
/// thread-local object costs a call into the dynamic loader.
struct ThreadGuard {
  std::uintptr_t low = 0;    // the thread's own stack; 0 when unknown
  std::uintptr_t high = 0;
  std::uintptr_t floor = 0;  // below this, refuse to go deeper
  bool measured = false;
  int depth = 0;             // levels entered, where the interpreter no longer counts them
  int limit = 0;             // sys.getrecursionlimit(), as read by this_thread_guard
};

/// The calling thread's guard, with the recursion limit read now.
ThreadGuard& this_thread_guard();

/// Enters one level; -1 with RecursionError set when it would go too deep.
/// Pair a success with leave_recursive_call(), or use RecursionGuard.
int enter_recursive_call(ThreadGuard& guard, const char* where);
void leave_recursive_call(ThreadGuard& guard);

/// RecursionError when the thread's C stack is nearly used up: -1, else 0.
int check_c_stack(ThreadGuard& guard, const char* where);

/// One level of recursion for the lifetime of a scope.
class RecursionGuard {
 public:
  explicit RecursionGuard(ThreadGuard& guard) : guard_(guard) {}
  ~RecursionGuard() {
    if (entered_) leave_recursive_call(guard_);
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  /// -1 with RecursionError set, else 0.
  [[nodiscard]] int enter(const char* where) {
    if (enter_recursive_call(guard_, where) < 0) return -1;
    entered_ = true;
    return 0;
  }

 private:
  ThreadGuard& guard_;
  bool entered_ = false;
};

}  // namespace kel
