// The interpreter's recursion-depth guard, with the thread state at hand.
//
// Py_EnterRecursiveCall looks the thread state up on every use, and its
// counterpart Py_LeaveRecursiveCall again. A published function looks it up
// once, at its vectorcall entry, and passes it to everything its body does,
// which keeps the same count in the same field.
#pragma once

#include "frame/python.h"

namespace tessaro::frame {

// The interpreter's recursion-depth guard with the thread state at hand: the
// same count as Py_EnterRecursiveCall, without looking the thread state up
// again. When the limit is reached, the interpreter's own guard runs, so the
// RecursionError (or the headroom it allows while one is being handled) is
// exactly its own.
inline int enter_recursive_call(PyThreadState* thread, const char* where) {
    if (thread->c_recursion_remaining > 0) [[likely]] {
        --thread->c_recursion_remaining;
        return 0;
    }
    return Py_EnterRecursiveCall(where);
}
inline void leave_recursive_call(PyThreadState* thread) { ++thread->c_recursion_remaining; }

// Whether the guard would let one more level in without raising.
inline bool below_recursion_limit(PyThreadState* thread) {
    return thread->c_recursion_remaining > 0;
}

// The guard's message suffix for calls.
inline constexpr const char kCallGuard[] = " while calling a Python object";

}  // namespace tessaro::frame
