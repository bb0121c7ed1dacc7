#include "stack_guard.hpp"

#include "compat.hpp"

#include <pthread.h>

#include <cstdint>

namespace kel {

namespace {

// What must stay free below the deepest level of a walk: the lookup that runs
// there (the record library through sqlite3, the cipher, Python frames in
// between) needs about 12 KiB on a release build. A quarter of the stack, at
// least 16 KiB and at most 256 KiB, but never more than half of it, so that
// shallow work still runs on the smallest stack a thread may have (32 KiB).
// Sanitizers make every frame several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uintptr_t kScale = 4;
#else
constexpr std::uintptr_t kScale = 1;
#endif
constexpr std::uintptr_t kMinReserve = kScale * 16 * 1024;
constexpr std::uintptr_t kMaxReserve = kScale * 256 * 1024;

std::uintptr_t reserve_for(std::uintptr_t size) {
  std::uintptr_t reserve = size / 4;
  if (reserve < kMinReserve) reserve = kMinReserve;
  if (reserve > kMaxReserve) reserve = kMaxReserve;
  if (reserve > size / 2) reserve = size / 2;
  return reserve;
}

/// The thread's own stack as the thread library knows it; low == 0 when unknown.
struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  std::uintptr_t floor = 0;  // below this, refuse to go deeper
  bool measured = false;
};

thread_local StackBounds bounds;

// Levels entered on this thread, where the interpreter no longer counts them.
thread_local int depth = 0;

void measure() {
  bounds.measured = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > 0) {
    bounds.low = reinterpret_cast<std::uintptr_t>(low);
    bounds.high = bounds.low + size;
    bounds.floor = bounds.low + reserve_for(size);
  }
  pthread_attr_destroy(&attr);
}

bool c_stack_low(std::uintptr_t here) {
  if (!bounds.measured) measure();
  // Outside the thread's own stack we run on a stack of a coroutine library
  // whose size nobody told us: the recursion limit alone guards there.
  if (bounds.low == 0 || here < bounds.low || here >= bounds.high) return false;
  return here < bounds.floor;
}

}  // namespace

int check_c_stack(const char* where) {
  char marker;
  if (!c_stack_low(reinterpret_cast<std::uintptr_t>(&marker))) return 0;
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s (C stack)", where);
  return -1;
}

int enter_recursive_call(const char* where) {
  if (Py_EnterRecursiveCall(where)) return -1;
  if (!kel::kRecursionCallCountsAgainstLimit && depth >= Py_GetRecursionLimit()) {
    Py_LeaveRecursiveCall();
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return -1;
  }
  if (check_c_stack(where) < 0) {
    Py_LeaveRecursiveCall();
    return -1;
  }
  if constexpr (!kel::kRecursionCallCountsAgainstLimit) ++depth;
  return 0;
}

void leave_recursive_call() {
  if constexpr (!kel::kRecursionCallCountsAgainstLimit) --depth;
  Py_LeaveRecursiveCall();
}

}  // namespace kel
