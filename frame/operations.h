// The body operations: what function bodies are built from (defined in
// frame/operations.cpp). Part of what a module author writes (frame/module.h
// includes it).
#pragma once

#include "frame/constants.h"
#include "frame/ref.h"

#include <cstddef>

namespace tessaro::frame {

// What function bodies are built from. Each follows the interpreter's
// convention: an object-making operation returns a new reference, or null
// with an exception pending; a status operation returns 0 (or a truth
// value), or -1 with an exception pending. Exceptions of the objects that
// are called pass through unchanged. Each names below the rule it follows
// and the CPython function it mirrors; tests/test_body_operations.py
// compares each with that function wherever the two agree.

// Reads a module global. Rule: the namespace dict with the name's stored
// hash, then the `builtins` module itself (not the namespace's
// `__builtins__` entry), else NameError "name '%U' is not defined". Mirrors
// the evaluation loop's LOAD_GLOBAL instruction (Python/ceval.c).
PyObject* get_global(PyObject* name);
// Reads a built-in by name, the `builtins` module only, with the same
// NameError; the builtins that a module resolves once at load.
PyObject* get_builtin(PyObject* name);

// Reads an attribute of a module global: `name.attribute`, as in
// `cv2.imencode`. Rule: the global is read as get_global reads it (the
// namespace dict with the name's stored hash, then the `builtins` module,
// else NameError "name '%U' is not defined"), then its attribute by
// PyObject_GetAttr, whose error passes through unchanged; both reads are
// made at every use, nothing is kept between uses or calls, and the global
// is released once its attribute is read. Mirrors LOAD_GLOBAL followed by
// LOAD_ATTR (Python/ceval.c), without their inline caches.
inline PyObject* get_global_attribute(PyObject* name, PyObject* attribute) {
    Ref global(get_global(name));
    if (!global) {
        return nullptr;
    }
    return PyObject_GetAttr(global.get(), attribute);
}

// The recursion guard's message suffix for calls, that of the interpreter's
// generic call path (Objects/call.c).
inline constexpr const char kCallGuard[] = " while calling a Python object";

// Calls `callable` with positional arguments only. Rule: a built-in function
// of the no-argument convention called with no arguments, or of the
// one-argument convention with one, is called straight through its C
// implementation, and so is an object without vectorcall called with no
// arguments, through its call slot and the empty tuple; each such direct
// call runs inside the recursion guard, and a callee that returns null
// without an error raises SystemError "NULL result without error in
// PyObject_Call". Everything else goes through PyObject_Vectorcall. Mirrors
// `cfunction_vectorcall_NOARGS` and `cfunction_vectorcall_O`
// (Objects/methodobject.c), and the interpreter's call through the call
// slot with its check of the result (Objects/call.c).
PyObject* call(PyObject* callable, PyObject* const* args, size_t nargs);
inline PyObject* call0(PyObject* callable) { return call(callable, nullptr, 0); }
inline PyObject* call1(PyObject* callable, PyObject* arg) { return call(callable, &arg, 1); }

// A cached no-argument method of a built-in type (framepack's `str.lower`).
// Rule: on its first use the method is looked up as the type's attribute
// and called generically; its C implementation is then kept, and later uses
// call it directly with the value as self, inside the recursion guard. An
// instance of a subclass calls the method that it has itself. Mirrors the
// call of a method descriptor, `method_vectorcall_NOARGS`
// (Objects/descrobject.c).
struct CachedMethod {
    PyTypeObject* type;
    PyObject* const* name;  // the pooled name
    PyCFunction implementation = nullptr;
};
PyObject* call_cached_method(CachedMethod& method, PyObject* self);

// Raises an exception instance, or an instance of an exception class made
// by calling it with no arguments; anything else raises TypeError "raise:
// exception class must be a subclass of BaseException". Always returns null.
// Mirrors `do_raise` (Python/ceval.c) without cause or traceback.
PyObject* raise_object(PyObject* exception);

// Unpacks into exactly `count` values. Rule: an exact tuple or list is read
// without an iterator; anything else is iterated, at most `count` + 1 times,
// an ended iteration passing only with nothing or a StopIteration pending.
// Too many raise ValueError "too many values to unpack (expected %zd)", too
// few "need more than %zd value%.1s to unpack". Mirrors `unpack_iterable`
// (Python/ceval.c), whose messages differ.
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

// `object[key]`. Rule: the mapping subscript, then the sequence item with
// the key converted to an index (IndexError "cannot fit '%.200s' into an
// index-sized integer"; a negative index gets the length added), then a
// class's `__class_getitem__`, else TypeError "'%.200s' object is not
// subscriptable". Mirrors PyObject_GetItem and PySequence_GetItem
// (Objects/abstract.c).
PyObject* get_item(PyObject* object, PyObject* key);
// `object[:2]` with the pool's constant slice. Rule: the mapping subscript
// only, else TypeError "'%.200s' object is unsliceable". Mirrors
// PyObject_GetItem with a slice key, without the sequence fallback.
PyObject* get_slice(PyObject* object, PyObject* slice);

// `pieces[0] + pieces[1] + ...`. Rule: exact str pieces are joined into one
// string allocated once at its final size and width, with OverflowError
// "join() result is too long for a Python string" past the largest length;
// otherwise they are added left to right with `+`, so that a str subclass's
// own `__add__` and `__radd__` take part. Mirrors the array join behind
// `str.join` (Objects/unicodeobject.c) with an empty separator.
PyObject* concatenate(PyObject* const* pieces, Py_ssize_t count);

// Truth value: 1, 0, or -1 with an exception pending. Rule: True, False and
// None by identity, anything else by the truth protocol. Mirrors
// PyObject_IsTrue (Objects/object.c).
inline int truth(PyObject* value) {
    if (value == Py_True) {
        return 1;
    }
    if (value == Py_False || value == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(value);
}

// `value == constant` for the pooled int `constant`: 1, 0, or -1 with an
// exception pending. Rule: the constant itself is equal; an exact int or
// float is compared by value; anything else through `==` and the truth of
// its result. Mirrors PyObject_RichCompareBool(value, constant, Py_EQ)
// (Objects/object.c).
int equals_int_constant(PyObject* value, const PooledValue& constant);

}  // namespace tessaro::frame
