// Recursion accounting for the walk, whose depth comes from the data: the
// interpreter's recursion limit, plus a check of the thread's own C stack, so
// that deep or self-containing structures end in RecursionError instead of a
// crash even when the recursion limit is set very high.
#pragma once

#include "python.hpp"

/// Like Py_EnterRecursiveCall; pair a success with Py_LeaveRecursiveCall().
int enter_recursive_call(const char* where);

/// RecursionError when the thread's C stack is nearly used up: -1, else 0.
int check_c_stack(const char* where);
