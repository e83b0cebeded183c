// Failure reporting and the operations that function bodies are built from.
//
// Every operation here follows the interpreter's convention: an object-making
// operation returns a new reference, or null with an exception pending; a
// status operation returns 0 (or a truth value), or -1 with an exception
// pending. Exceptions of the objects that are called pass through unchanged.
#pragma once

#include <Python.h>

#include "frame/ref.h"
#include "frame/state.h"

namespace tessaro::frame {

// Prepends one entry to the pending exception's traceback: `traceback_name`
// as the function, `source_path` as the file and `line` as the line. Code
// objects are cached per module by line and traceback name. Only ever called
// on a failure, so it stays out of the callers' hot paths.
[[gnu::cold, gnu::noinline]] void add_traceback(const char* traceback_name, int line,
                                                const char* source_path);

// Where a failure inside a function body is reported. A body sets `line`
// before each step; on failure the wrapper adds one entry for that line.
struct FailureSite {
    const char* traceback_name;
    const char* source_path;
    int line = 0;

    void at(int step_line) noexcept { line = step_line; }
    PyObject* report() const {
        add_traceback(traceback_name, line, source_path);
        return nullptr;
    }
};

// --- the recursion guard and calls ------------------------------------------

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

inline constexpr const char kCallGuard[] = " while calling a Python object";

// Calls `callable` with positional arguments only. `thread` is the calling
// thread's state.
PyObject* call(PyThreadState* thread, PyObject* callable, PyObject* const* args, size_t nargs);
inline PyObject* call0(PyThreadState* thread, PyObject* callable) {
    return call(thread, callable, nullptr, 0);
}
inline PyObject* call1(PyThreadState* thread, PyObject* callable, PyObject* arg) {
    return call(thread, callable, &arg, 1);
}

// A cached unbound method of a built-in type, resolved on its first use and
// afterwards called straight through its C implementation.
struct CachedMethod {
    PyTypeObject* type;
    PyObject* const* name;  // the pooled name
    PyCFunction implementation = nullptr;
};
// Calls the cached no-argument method with `self` (whose type is exactly the
// cache's type).
PyObject* call_cached_method(PyThreadState* thread, CachedMethod& method, PyObject* self);

// --- raising -------------------------------------------------------------

// Raises an exception instance or class, as the `raise` statement does.
// Always returns null.
PyObject* raise_object(PyThreadState* thread, PyObject* exception);

// --- fixed-count unpacking ------------------------------------------------

// Unpacks `iterable` into exactly `count` new references in `out`.
// Returns 0, or -1 with nothing left in `out`.
int unpack_exact(PyObject* iterable, Ref* out, Py_ssize_t count);

// --- subscripting and slicing ----------------------------------------------

// `object[key]`: mapping subscript, then sequence item, then a class's
// `__class_getitem__`.
PyObject* get_item(PyObject* object, PyObject* key);
// `object[slice]` for a constant slice object; mapping subscript only.
PyObject* get_slice(PyObject* object, PyObject* slice);

// --- text ------------------------------------------------------------------

// Upper bound of the characters of an exact str, for join_text.
Py_UCS4 max_char_bound(PyObject* text);
// Joins exact str pieces whose lengths add up to `total_length` and whose
// characters are at most `max_char`.
PyObject* join_text(PyObject* const* pieces, Py_ssize_t count, Py_ssize_t total_length,
                    Py_UCS4 max_char);

// --- truth and equality ------------------------------------------------------

// Truth value: 1, 0, or -1 with an exception pending.
inline int truth(PyObject* value) {
    if (value == Py_True) {
        return 1;
    }
    if (value == Py_False || value == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(value);
}

// `value == constant` for an int constant whose value is `number`.
int equals_int_constant(PyObject* value, PyObject* constant, long number);

// --- number operations and comparisons ---------------------------------------
//
// Each gives what the number protocol or the rich comparison gives. For two
// exact ints (or two bools for `&`) that is the int type's own slot, called
// here directly: the protocol would pick that slot and nothing else, since
// neither operand's type is a subclass of the other's. A comparison of two
// exact ints also keeps the comparison's recursion guard: at the limit the
// generic comparison runs and raises.

inline bool both_exact_ints(PyObject* a, PyObject* b) {
    return PyLong_CheckExact(a) && PyLong_CheckExact(b);
}

inline PyObject* subtract(PyObject* a, PyObject* b) {
    return both_exact_ints(a, b) ? PyLong_Type.tp_as_number->nb_subtract(a, b)
                                 : PyNumber_Subtract(a, b);
}

inline PyObject* add(PyObject* a, PyObject* b) {
    return both_exact_ints(a, b) ? PyLong_Type.tp_as_number->nb_add(a, b) : PyNumber_Add(a, b);
}

// `a ** b` through the three-argument power with modulus None.
inline PyObject* power(PyObject* a, PyObject* b) {
    return both_exact_ints(a, b) ? PyLong_Type.tp_as_number->nb_power(a, b, Py_None)
                                 : PyNumber_Power(a, b, Py_None);
}

inline PyObject* bit_and(PyObject* a, PyObject* b) {
    if (PyBool_Check(a) && PyBool_Check(b)) {
        return Py_NewRef(a == Py_True && b == Py_True ? Py_True : Py_False);
    }
    return both_exact_ints(a, b) ? PyLong_Type.tp_as_number->nb_and(a, b) : PyNumber_And(a, b);
}

inline PyObject* rich_compare(PyThreadState* thread, PyObject* a, PyObject* b, int op) {
    if (both_exact_ints(a, b) && below_recursion_limit(thread)) {
        return PyLong_Type.tp_richcompare(a, b, op);
    }
    return PyObject_RichCompare(a, b, op);
}

}  // namespace tessaro::frame
