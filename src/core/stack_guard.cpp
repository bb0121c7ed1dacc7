#include "stack_guard.hpp"

#include <pthread.h>

#include "compat.hpp"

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

thread_local ThreadGuard guard;

void measure(ThreadGuard& g) {
  g.measured = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > 0) {
    g.low = reinterpret_cast<std::uintptr_t>(low);
    g.high = g.low + size;
    g.floor = g.low + reserve_for(size);
  }
  pthread_attr_destroy(&attr);
}

bool c_stack_low(ThreadGuard& g, std::uintptr_t here) {
  if (!g.measured) measure(g);
  // Outside the thread's own stack we run on a stack of a coroutine library
  // whose size nobody told us: the recursion limit alone guards there.
  if (g.low == 0 || here < g.low || here >= g.high) return false;
  return here < g.floor;
}

int raise_c_stack(const char* where) {
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s (C stack)", where);
  return -1;
}

}  // namespace

ThreadGuard& this_thread_guard() {
  ThreadGuard& g = guard;
  if constexpr (!kRecursionCallCountsAgainstLimit) g.limit = Py_GetRecursionLimit();
  return g;
}

int check_c_stack(ThreadGuard& g, const char* where) {
  char marker;
  if (!c_stack_low(g, reinterpret_cast<std::uintptr_t>(&marker))) return 0;
  return raise_c_stack(where);
}

int enter_recursive_call(ThreadGuard& g, const char* where) {
  char marker;
  if constexpr (kRecursionCallCountsAgainstLimit) {
    if (Py_EnterRecursiveCall(where)) return -1;
    if (c_stack_low(g, reinterpret_cast<std::uintptr_t>(&marker))) {
      Py_LeaveRecursiveCall();
      return raise_c_stack(where);
    }
  } else {
    if (g.depth >= g.limit) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      return -1;
    }
    if (c_stack_low(g, reinterpret_cast<std::uintptr_t>(&marker))) return raise_c_stack(where);
    ++g.depth;
  }
  return 0;
}

void leave_recursive_call(ThreadGuard& g) {
  if constexpr (kRecursionCallCountsAgainstLimit) {
    Py_LeaveRecursiveCall();
  } else {
    --g.depth;
  }
}

}  // namespace kel
