/*
 * Adds a check of the C stack to the interpreter's recursion counter. Each thread reads its stack
 * bounds once and caches a floor near the low end; later checks compare a local's address against
 * that floor. enter_recursive_call undoes its increment when the stack check fails.
 */
#include "stack_guard.hpp"

#include <pthread.h>

#include <cstdint>

namespace {

// What the interpreter itself may still need below us once we stop: a
// quarter of the stack, at most 256 KiB.
constexpr std::uintptr_t kMaxReserve = std::uintptr_t{256} * 1024;

thread_local std::uintptr_t stack_floor = 0;  // 0: not measured yet
thread_local bool stack_unknown = false;

bool c_stack_low(std::uintptr_t here) {
  if (stack_floor == 0 && !stack_unknown) {
    pthread_attr_t attr;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > 0) {
        // Example: an 8 MiB stack gives 2 MiB, which is capped to 256 KiB; a 512 KiB stack
        // reserves 128 KiB.
        const std::uintptr_t reserve = size / 4 < kMaxReserve ? size / 4 : kMaxReserve;
        stack_floor = reinterpret_cast<std::uintptr_t>(low) + reserve;
      }
      pthread_attr_destroy(&attr);
    }
    // A failed read is recorded and not retried, and the check then always passes.
    stack_unknown = stack_floor == 0;
  }
  return stack_floor != 0 && here < stack_floor;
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
  if (check_c_stack(where) < 0) {
    Py_LeaveRecursiveCall();
    return -1;
  }
  return 0;
}
