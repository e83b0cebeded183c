// Call binding: how a call of a published function reaches its body.
//
// A call arrives through vectorcall at the function's entry, which enters the
// recursion guards and runs the argument wrapper: it binds the arguments to
// the function's parameter table (its Signature), runs the type tests and
// calls the body with one bound value per parameter.
#pragma once

#include "frame/python.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "frame/function_type.h"
#include "frame/monitoring.h"
#include "frame/operations.h"
#include "frame/traceback.h"

namespace tessaro::frame {

// An argument that must be of one built-in type.
struct TypeTest {
    std::size_t parameter;
    PyTypeObject* expected;
    PyObject* const* note;  // pooled note for instances of subclasses
};

// Everything the argument wrapper needs to bind one function's calls.
struct Signature {
    const char* name;            // bare name shown in binding errors
    const char* traceback_name;  // module name and qualified name
    const char* source_path;
    int def_line;
    std::span<PyObject* const* const> parameter_names;  // pooled interned names
    std::span<PyObject* const* const> defaults;         // of the trailing optional ones
    std::span<const TypeTest> type_tests;

    constexpr std::size_t required() const { return parameter_names.size() - defaults.size(); }
};

// Binds a call into `values` (one slot per parameter, all null on entry).
// The values are borrowed: positional and keyword values from the caller,
// which holds them for the whole call (the generic call slot holds those it
// takes from a keyword dict), defaults from the constant pool. Returns 0, or
// -1 with the binding error pending.
int bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** values);
// Raises the error of a failing type test of `value`: TypeError, with the
// note attached for an instance of a subclass, or SystemError for a missing
// expected type. Always -1.
[[gnu::cold, gnu::noinline]] int raise_argument_type(const Signature& signature,
                                                     const TypeTest& test, PyObject* value);

// Whether `type` passes a test that expects `expected`.
inline bool passes_type_test(PyTypeObject* type, PyTypeObject* expected) {
#if TESSARO_EXACT_ARG_TYPES
    return type == expected;
#else
    return expected != nullptr && PyType_IsSubtype(type, expected);
#endif
}

// The argument wrapper of every published function, its method record's
// implementation: binds the call to `signature`, runs its type tests, then
// calls `body` with one bound value per parameter, in order, and the failure
// site. The body returns a new reference, or null after setting the site's
// line; the wrapper then adds the traceback entry.
template <const Signature& signature, auto body>
PyObject* argument_wrapper(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    constexpr std::size_t total = signature.parameter_names.size();
    constexpr Py_ssize_t required = static_cast<Py_ssize_t>(signature.required());
    PyObject* values[total];
    if (kwnames == nullptr && nargs >= required && nargs <= static_cast<Py_ssize_t>(total))
        [[likely]] {
        for (std::size_t i = 0; i < total; ++i) {
            values[i] = static_cast<Py_ssize_t>(i) < nargs
                            ? args[i]
                            : *signature.defaults[i - static_cast<std::size_t>(required)];
        }
    } else {
        std::fill(values, values + total, nullptr);
        if (bind_arguments(signature, args, nargs, kwnames, values) < 0) {
            add_traceback(signature.traceback_name, signature.def_line, signature.source_path);
            return nullptr;
        }
    }
    for (const TypeTest& test : signature.type_tests) {
        if (!passes_type_test(Py_TYPE(values[test.parameter]), test.expected)) [[unlikely]] {
            raise_argument_type(signature, test, values[test.parameter]);
            return nullptr;
        }
    }
    FailureSite site{signature.traceback_name, signature.source_path};
    PyObject* result = [&]<std::size_t... index>(std::index_sequence<index...>) {
        return body(values[index]..., site);
    }(std::make_index_sequence<total>{});
    if (result == nullptr) [[unlikely]] {
        return site.report();
    }
    return result;
}

// The calls of published functions under way on this thread. A function
// that reaches itself again through C code only (a property or a partial
// object calling it) nests without any Python frame in between, so the
// interpreter's recursion limit would not bound it: their count is held to
// that limit, as the frames of the same function written in Python are. The
// thread's stack is checked too, since a thread may have a stack too small
// for that many levels (threading.stack_size), and a sanitizer build's
// frames are several times the size of a release build's.
struct NativeCalls {
    int depth = 0;
    std::uintptr_t stack_bottom = 0;  // the stack's lowest address; 0 until the first call
    std::uintptr_t stack_margin = 0;  // what a call must leave of the stack above that
};
inline constinit thread_local NativeCalls native_calls{};

// What a call still has of the thread's stack, at least: room for what a
// body calls. A small stack (threading.stack_size, or the 128 KiB default
// threads of musl-based systems) keeps a share of itself instead, so that
// the levels above the margin still have room.
inline constexpr std::uintptr_t kStackMargin = 64 * 1024;
inline constexpr std::uintptr_t kSmallStackShare = 2;  // a half of a small stack

// RecursionError at the limit of native calls. Always -1.
[[gnu::cold, gnu::noinline]] int raise_native_recursion();
// Finds this thread's stack bottom; when the stack cannot be found, the
// highest address, which no call comes within the margin of.
[[gnu::cold, gnu::noinline]] std::uintptr_t find_stack_bottom();

// Enters one native call: this thread's count and stack, then the
// interpreter's recursion guard. 0, or -1 with RecursionError pending. A
// call on a stack other than the thread's own (a coroutine library's) lies
// outside the margin, below or above, and is not refused for it.
inline int enter_native_call() {
    NativeCalls& calls = native_calls;
    std::uintptr_t bottom = calls.stack_bottom != 0 ? calls.stack_bottom : find_stack_bottom();
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (calls.depth >= Py_GetRecursionLimit() || here - bottom < calls.stack_margin) [[unlikely]] {
        return raise_native_recursion();
    }
    if (Py_EnterRecursiveCall(kCallGuard)) [[unlikely]] {
        return -1;
    }
    ++calls.depth;
    return 0;
}
inline void leave_native_call() {
    --native_calls.depth;
    Py_LeaveRecursiveCall();
}

// The vectorcall entry of a published function: the argument wrapper inside
// the recursion guards, as built-in functions are called. The call fires
// the function's start and return or unwind events for the sys.monitoring
// tools that listen (frame/monitoring.h).
template <const Signature& signature, auto body>
PyObject* vectorcall_entry(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (enter_native_call() < 0) [[unlikely]] {
        return nullptr;
    }
    PyObject** code = &reinterpret_cast<NativeFunction*>(self)->code;
    PyObject* result = with_call_events<signature>(code, [&] {
        return argument_wrapper<signature, body>(nullptr, args, PyVectorcall_NARGS(nargsf), kwnames);
    });
    leave_native_call();
    return result;
}

}  // namespace tessaro::frame
