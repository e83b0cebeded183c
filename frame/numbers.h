// Number operations and comparisons of function bodies.
//
// Each gives what the number protocol or the rich comparison gives. For two
// exact ints (or two bools for `&`) that is the int type's own slot, called
// here directly: the protocol would pick that slot and nothing else, since
// neither operand's type is a subclass of the other's, and int's slots never
// decline two ints. A comparison of two exact ints also keeps the
// comparison's recursion guard: at the limit the generic comparison runs and
// raises its RecursionError. Anything else, int subclasses and bools in
// arithmetic included, goes through the protocol.
#pragma once

#include "frame/python.h"

#include "frame/recursion_guard.h"

namespace tessaro::frame {

inline bool both_exact_ints(PyObject* a, PyObject* b) {
    return PyLong_CheckExact(a) && PyLong_CheckExact(b);
}

// An exact int of one digit holds its value inline, and that value is
// below 2**30 in magnitude, so sums, differences and squares of two of them
// fit a machine integer; the int made from the result has the value that
// int's own slot would give.
inline bool is_compact(PyObject* value) {
    return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value));
}
inline Py_ssize_t compact_value(PyObject* value) {
    return PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value));
}

inline PyObject* subtract(PyObject* a, PyObject* b) {
    if (!both_exact_ints(a, b)) {
        return PyNumber_Subtract(a, b);
    }
    if (is_compact(a) && is_compact(b)) {
        return PyLong_FromSsize_t(compact_value(a) - compact_value(b));
    }
    return PyLong_Type.tp_as_number->nb_subtract(a, b);
}

inline PyObject* add(PyObject* a, PyObject* b) {
    if (!both_exact_ints(a, b)) {
        return PyNumber_Add(a, b);
    }
    if (is_compact(a) && is_compact(b)) {
        return PyLong_FromSsize_t(compact_value(a) + compact_value(b));
    }
    return PyLong_Type.tp_as_number->nb_add(a, b);
}

// `a ** b` through the three-argument power with modulus None.
inline PyObject* power(PyObject* a, PyObject* b) {
    if (!both_exact_ints(a, b)) {
        return PyNumber_Power(a, b, Py_None);
    }
    if (is_compact(a) && is_compact(b) && compact_value(b) == 2) {
        Py_ssize_t base = compact_value(a);
        return PyLong_FromSsize_t(base * base);
    }
    return PyLong_Type.tp_as_number->nb_power(a, b, Py_None);
}

inline PyObject* bit_and(PyObject* a, PyObject* b) {
    if (PyBool_Check(a) && PyBool_Check(b)) {
        return Py_NewRef(a == Py_True && b == Py_True ? Py_True : Py_False);
    }
    return both_exact_ints(a, b) ? PyLong_Type.tp_as_number->nb_and(a, b) : PyNumber_And(a, b);
}

// The truth of `x op y` for a rich-comparison operation code.
inline bool compare_values(Py_ssize_t x, Py_ssize_t y, int op) {
    switch (op) {
        case Py_LT:
            return x < y;
        case Py_LE:
            return x <= y;
        case Py_EQ:
            return x == y;
        case Py_NE:
            return x != y;
        case Py_GT:
            return x > y;
        default:
            return x >= y;
    }
}

inline PyObject* rich_compare(PyThreadState* thread, PyObject* a, PyObject* b, int op) {
    if (both_exact_ints(a, b) && below_recursion_limit(thread)) {
        // Int's own comparison compares the inline values, as this does.
        if (is_compact(a) && is_compact(b)) {
            bool result = compare_values(compact_value(a), compact_value(b), op);
            return Py_NewRef(result ? Py_True : Py_False);
        }
        return PyLong_Type.tp_richcompare(a, b, op);
    }
    return PyObject_RichCompare(a, b, op);
}

}  // namespace tessaro::frame
