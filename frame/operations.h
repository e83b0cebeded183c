// The operations that function bodies are built from.
//
// Every operation here follows the interpreter's convention: an object-making
// operation returns a new reference, or null with an exception pending; a
// status operation returns 0 (or a truth value), or -1 with an exception
// pending. Exceptions of the objects that are called pass through unchanged.
#pragma once

#include "frame/python.h"

#include "frame/ref.h"
#include "frame/loading.h"
#include "frame/traceback.h"

namespace tessaro::frame {

// --- names -------------------------------------------------------------------

// Reads a module global: the namespace first, then the `builtins` module
// itself; NameError when neither has it.
PyObject* get_global(PyObject* name);
// Reads a built-in by name (the `builtins` module only), NameError if absent.
PyObject* get_builtin(PyObject* name);

// --- calls -------------------------------------------------------------------

// The recursion guard's message suffix for calls.
inline constexpr const char kCallGuard[] = " while calling a Python object";

// Calls `callable` with positional arguments only.
PyObject* call(PyObject* callable, PyObject* const* args, size_t nargs);
inline PyObject* call0(PyObject* callable) { return call(callable, nullptr, 0); }
inline PyObject* call1(PyObject* callable, PyObject* arg) { return call(callable, &arg, 1); }

// A cached no-argument method of a built-in type, resolved on its first use
// and afterwards called straight through its C implementation.
struct CachedMethod {
    PyTypeObject* type;
    PyObject* const* name;  // the pooled name
    PyCFunction implementation = nullptr;
};
// Calls the cached method with `self`, whose type is exactly the cache's
// type; for an instance of a subclass, the method that `self` itself has.
PyObject* call_cached_method(CachedMethod& method, PyObject* self);

// --- raising -------------------------------------------------------------

// Raises an exception instance or class, as the `raise` statement does.
// Always returns null.
PyObject* raise_object(PyObject* exception);

// --- fixed-count unpacking ------------------------------------------------

// Unpacks anything but an exact tuple of `count` items; see unpack_exact.
int unpack_other(PyObject* iterable, Ref* out, Py_ssize_t count);

// Unpacks `iterable` into exactly `count` new references in `out` (empty on
// entry). Returns 0, or -1 with nothing left in `out`.
inline int unpack_exact(PyObject* iterable, Ref* out, Py_ssize_t count) {
    if (PyTuple_CheckExact(iterable) && PyTuple_GET_SIZE(iterable) == count) [[likely]] {
        for (Py_ssize_t i = 0; i < count; ++i) {
            out[i] = Ref(Py_NewRef(PyTuple_GET_ITEM(iterable, i)));
        }
        return 0;
    }
    return unpack_other(iterable, out, count);
}

// --- subscripting and slicing ----------------------------------------------

// `object[key]`: mapping subscript, then sequence item, then a class's
// `__class_getitem__`.
PyObject* get_item(PyObject* object, PyObject* key);
// `object[slice]` for a constant slice object; mapping subscript only.
PyObject* get_slice(PyObject* object, PyObject* slice);

// --- text ------------------------------------------------------------------

// `pieces[0] + pieces[1] + ...`: joined at once when every piece is an exact
// str; otherwise added left to right with the `+` operator, so that a str
// subclass's own `__add__` and `__radd__` take part.
PyObject* concatenate(PyObject* const* pieces, Py_ssize_t count);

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

}  // namespace tessaro::frame
