// The body operations: the operations that function bodies are built from:
// global lookup, calls, raising, fixed-count unpacking, subscripting,
// slicing, text joining and equality with a constant (frame/operations.h
// names the rule of each and the CPython function it mirrors). Their error
// builders are cold and out of line, so that the hot paths stay short.
#include "frame/operations.h"
#include "frame/state.h"

#include <algorithm>
#include <cstring>

namespace tessaro::frame {

// ---------------------------------------------------------------------------
// Names

PyObject* get_builtin(PyObject* name) {
    PyObject* value = nullptr;
    int found = PyObject_GetOptionalAttr(state.builtins, name, &value);
    // Only 0 means the attribute is absent without an exception. On -1 the read itself failed,
    // `value` is null and that exception stays pending, so it must not be replaced by a NameError.
    if (found == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

PyObject* get_global(PyObject* name) {
    PyObject* value = nullptr;
    // Gives a new reference, so the value survives a rebinding of the name while the caller still
    // uses it.
    int found = PyDict_GetItemRef(state.dict, name, &value);
    if (found > 0) [[likely]] {
        return value;
    }
    // A namespace lookup that raised counts as a miss. The exception is cleared because the read
    // of `builtins` must not start with one pending.
    if (found < 0) {
        PyErr_Clear();
    }
    return get_builtin(name);
}

// ---------------------------------------------------------------------------
// Calls

namespace {

[[gnu::cold, gnu::noinline]] PyObject* raise_null_result() {
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return nullptr;
}

// Callers take null to mean that an exception is set. Functions and slots called directly skip the
// interpreter's own check of this, so a bare null is turned into a SystemError here.
PyObject* checked_result(PyObject* result) {
    if (result == nullptr && !PyErr_Occurred()) [[unlikely]] {
        return raise_null_result();
    }
    return result;
}

// Calls a C function that takes `self` and at most one argument; `arg` is null for the no-argument
// convention. The direct call bypasses the interpreter's recursion accounting, so the guard is
// entered by hand, and it is left only if entering succeeded.
PyObject* call_c_function(PyCFunction function, PyObject* self, PyObject* arg) {
    if (Py_EnterRecursiveCall(kCallGuard)) {
        return nullptr;
    }
    PyObject* result = function(self, arg);
    Py_LeaveRecursiveCall();
    return checked_result(result);
}

// A slot of `type`, as the function type of that slot.
template <class Slot>
Slot type_slot(PyTypeObject* type, int slot) {
    return reinterpret_cast<Slot>(PyType_GetSlot(type, slot));
}

// The flags that say how a C function takes its arguments. Masking drops the others, such as
// METH_COEXIST, so that a convention can be compared with `==`.
constexpr int kConventionMask =
    METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL | METH_METHOD;

}  // namespace

PyObject* call(PyObject* callable, PyObject* const* args, size_t nargs) {
    if (PyCFunction_Check(callable)) {
        int convention = PyCFunction_GetFlags(callable) & kConventionMask;
        if ((nargs == 0 && convention == METH_NOARGS) || (nargs == 1 && convention == METH_O)) {
            return call_c_function(PyCFunction_GetFunction(callable), PyCFunction_GetSelf(callable),
                                   nargs ? args[0] : nullptr);
        }
    }
    if (nargs == 0 && PyVectorcall_Function(callable) == nullptr) {
        auto call_slot = type_slot<ternaryfunc>(Py_TYPE(callable), Py_tp_call);
        if (call_slot != nullptr) {
            if (Py_EnterRecursiveCall(kCallGuard)) {
                return nullptr;
            }
            PyObject* result = call_slot(callable, state.empty_tuple, nullptr);
            Py_LeaveRecursiveCall();
            return checked_result(result);
        }
    }
    return PyObject_Vectorcall(callable, args, nargs, nullptr);
}

namespace {

// The first call of a cached method: through the type's attribute, called
// generically. The C implementation is then taken from the method bound to
// `self`, a built-in function object, when it takes no arguments.
[[gnu::noinline]] PyObject* resolve_cached_method(CachedMethod& method, PyObject* self) {
    Ref descriptor(PyObject_GetAttr(reinterpret_cast<PyObject*>(method.type), *method.name));
    if (!descriptor) {
        return nullptr;
    }
    // The call is made before anything is cached, so the first call behaves as an ordinary one
    // whatever the lookup below finds.
    Ref result(PyObject_CallOneArg(descriptor.get(), self));
    if (!result) {
        return nullptr;
    }
    // This second lookup serves only the cache. The result is already in hand, so a failure here
    // is cleared and the next call resolves again.
    Ref bound(PyObject_GetAttr(self, *method.name));
    if (!bound) {
        PyErr_Clear();
    } else if (PyCFunction_Check(bound.get()) && PyCFunction_GetSelf(bound.get()) == self &&
               (PyCFunction_GetFlags(bound.get()) & kConventionMask) == METH_NOARGS) {
        // Reached only for a built-in bound to `self` itself that takes no arguments, which is
        // what lets `call_cached_method` later call the pointer with any instance of the exact
        // type and a null argument.
        method.implementation = PyCFunction_GetFunction(bound.get());
    }
    return result.release();
}

}  // namespace

PyObject* call_cached_method(CachedMethod& method, PyObject* self) {
    // A subclass may override the method, so only the exact type uses the cached implementation;
    // other objects get a normal lookup by name.
    if (!Py_IS_TYPE(self, method.type)) [[unlikely]] {
        return PyObject_CallMethodNoArgs(self, *method.name);
    }
    if (method.implementation != nullptr) [[likely]] {
        return call_c_function(method.implementation, self, nullptr);
    }
    return resolve_cached_method(method, self);
}

// ---------------------------------------------------------------------------
// Raising

PyObject* raise_object(PyObject* exception) {
    if (PyExceptionInstance_Check(exception)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
        return nullptr;
    }
    if (PyExceptionClass_Check(exception)) {
        // A class is instantiated without arguments. Its `__new__` may return any object, hence
        // the instance check before raising.
        Ref instance(call0(exception));
        if (!instance) {
            return nullptr;
        }
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R",
                         exception, Py_TYPE(instance.get()));
            return nullptr;
        }
        PyErr_SetObject(exception, instance.get());
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
    return nullptr;
}

// ---------------------------------------------------------------------------
// Fixed-count unpacking

namespace {

[[gnu::cold, gnu::noinline]] void raise_too_many_values(Py_ssize_t expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}

[[gnu::cold, gnu::noinline]] void raise_too_few_values(Py_ssize_t found) {
    // `%.1s` prints the plural ending: 1 gives "more than 1 value", while 0 or 2 gives "values".
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                 found == 1 ? "" : "s");
}

// An ended iteration is fine when nothing, or a StopIteration, is pending.
int check_end_of_iteration() {
    PyObject* pending = PyErr_Occurred();
    if (pending == nullptr) {
        return 0;
    }
    // A StopIteration still pending is the normal end of an iterator and is swallowed; any other
    // exception is a real failure and stays set.
    if (PyErr_GivenExceptionMatches(pending, PyExc_StopIteration)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

void clear_values(Ref* out, Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        out[i].reset();
    }
}

}  // namespace

int unpack_other(PyObject* iterable, Ref* out, Py_ssize_t count) {
    if (PyTuple_CheckExact(iterable) || PyList_CheckExact(iterable)) {
        bool tuple = PyTuple_CheckExact(iterable);
        Py_ssize_t length = tuple ? PyTuple_GET_SIZE(iterable) : PyList_GET_SIZE(iterable);
        if (length != count) {
            length > count ? raise_too_many_values(count) : raise_too_few_values(length);
            return -1;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            out[i] =
                Ref::borrow(tuple ? PyTuple_GET_ITEM(iterable, i) : PyList_GET_ITEM(iterable, i));
        }
        return 0;
    }
    Ref iterator(PyObject_GetIter(iterable));
    if (!iterator) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyIter_Next(iterator.get());
        if (item == nullptr) {
            clear_values(out, i);
            if (check_end_of_iteration() == 0) {
                raise_too_few_values(i);
            }
            return -1;
        }
        out[i].reset(item);
    }
    PyObject* extra = PyIter_Next(iterator.get());
    if (extra != nullptr) {
        Py_DECREF(extra);
        clear_values(out, count);
        raise_too_many_values(count);
        return -1;
    }
    if (check_end_of_iteration() < 0) {
        clear_values(out, count);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Subscripting and slicing

namespace {

PyObject* get_sequence_item(PyObject* object, ssizeargfunc item, PyObject* key) {
    Py_ssize_t index;
    if (PyLong_CheckExact(key)) {
        index = PyLong_AsSsize_t(key);
    } else {
        Ref converted(PyNumber_Index(key));
        if (!converted) {
            return nullptr;
        }
        index = PyLong_AsSsize_t(converted.get());
    }
    // -1 is both a valid index and the error marker, so only a pending exception tells them apart.
    // An int too large for an index becomes an IndexError naming the key's type.
    if (index == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_IndexError, "cannot fit '%.200s' into an index-sized integer",
                         Py_TYPE(key)->tp_name);
        }
        return nullptr;
    }
    auto length_slot = type_slot<lenfunc>(Py_TYPE(object), Py_sq_length);
    // The item slot does not count from the end itself, so the length is added first: -1 on five
    // items becomes 4. -7 becomes -2 and is left for the slot to judge.
    if (index < 0 && length_slot != nullptr) {
        Py_ssize_t length = length_slot(object);
        if (length >= 0) {
            index += length;
        } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            // A length too large to represent leaves the index negative and unadjusted; any other
            // failure of the length slot ends the lookup.
            PyErr_Clear();
        } else {
            return nullptr;
        }
    }
    return item(object, index);
}

PyObject* get_class_item(PyObject* type, PyObject* key) {
    PyObject* method = nullptr;
    // Reading the attribute from the class binds a class method to it, so only the key is passed
    // below. Null without an exception tells `get_item` that there is no such method.
    int found = PyObject_GetOptionalAttr(type, names.class_getitem, &method);
    if (found < 0) {
        PyErr_Clear();
    }
    if (found <= 0) {
        return nullptr;
    }
    Ref owned(method);
    return call1(owned.get(), key);
}

}  // namespace

PyObject* get_item(PyObject* object, PyObject* key) {
    PyTypeObject* type = Py_TYPE(object);
    // The mapping slot comes first: types with both slots, such as list, handle negative indexes
    // and slices there. For a class object this is its metaclass's slot, which thus wins over
    // `__class_getitem__`.
    if (auto subscript = type_slot<binaryfunc>(type, Py_mp_subscript)) {
        return subscript(object, key);
    }
    if (auto item = type_slot<ssizeargfunc>(type, Py_sq_item)) {
        return get_sequence_item(object, item, key);
    }
    if (PyType_Check(object)) {
        PyObject* result = get_class_item(object, key);
        if (result != nullptr || PyErr_Occurred()) {
            return result;
        }
    }
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", type->tp_name);
    return nullptr;
}

PyObject* get_slice(PyObject* object, PyObject* slice) {
    // Only the mapping slot can receive a slice object; the sequence item slot takes a plain
    // integer.
    if (auto subscript = type_slot<binaryfunc>(Py_TYPE(object), Py_mp_subscript)) {
        return subscript(object, slice);
    }
    PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(object)->tp_name);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Text

namespace {

// Upper bound of the characters of an exact str.
Py_UCS4 max_char_bound(PyObject* text) {
    if (PyUnicode_IS_ASCII(text)) {
        return 127;
    }
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return 255;
        case PyUnicode_2BYTE_KIND: return 65535;
        default: return 1114111;
    }
}

Py_ssize_t length_limit(int kind) {
    return PY_SSIZE_T_MAX >> (kind == PyUnicode_1BYTE_KIND   ? 0
                              : kind == PyUnicode_2BYTE_KIND ? 1
                                                             : 2);
}

[[gnu::cold, gnu::noinline]] PyObject* raise_too_long() {
    PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
    return nullptr;
}

// Joins exact str pieces whose lengths add up to `total_length` and whose
// characters are at most `max_char`.
PyObject* join_text(PyObject* const* pieces, Py_ssize_t count, Py_ssize_t total_length,
                    Py_UCS4 max_char) {
    if (max_char > 1114111) {
        max_char = 1114111;
    }
    int kind = max_char <= 255     ? PyUnicode_1BYTE_KIND
               : max_char <= 65535 ? PyUnicode_2BYTE_KIND
                                   : PyUnicode_4BYTE_KIND;
    Py_ssize_t limit = length_limit(kind);
    if (total_length > limit) {
        return raise_too_long();
    }
    Ref result(PyUnicode_New(total_length, max_char));
    if (!result) {
        return nullptr;
    }
    void* target = PyUnicode_DATA(result.get());
    Py_ssize_t position = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* piece = pieces[i];
        Py_ssize_t length = PyUnicode_GET_LENGTH(piece);
        if (length == 0) {
            continue;
        }
        if (position > limit - length) {
            return raise_too_long();
        }
        int piece_kind = PyUnicode_KIND(piece);
        const void* source = PyUnicode_DATA(piece);
        if (piece_kind == kind) {
            std::memcpy(static_cast<char*>(target) + position * kind, source,
                        static_cast<size_t>(length) * static_cast<size_t>(kind));
        } else {
            for (Py_ssize_t j = 0; j < length; ++j) {
                PyUnicode_WRITE(kind, target, position + j, PyUnicode_READ(piece_kind, source, j));
            }
        }
        position += length;
    }
    return result.release();
}

}  // namespace

PyObject* concatenate(PyObject* const* pieces, Py_ssize_t count) {
    Py_ssize_t total_length = 0;
    Py_UCS4 max_char = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // One piece that is not an exact str sends the whole join through `+`, left to right from
        // the first piece, so that overridden operators run and unsupported types raise. A failed
        // addition leaves `sum` null, which ends the loop and is returned.
        if (!PyUnicode_CheckExact(pieces[i])) [[unlikely]] {
            Ref sum = Ref::borrow(pieces[0]);
            for (Py_ssize_t j = 1; j < count && sum; ++j) {
                sum.reset(PyNumber_Add(sum.get(), pieces[j]));
            }
            return sum.release();
        }
        total_length += PyUnicode_GET_LENGTH(pieces[i]);
        max_char = std::max(max_char, max_char_bound(pieces[i]));
    }
    return join_text(pieces, count, total_length, max_char);
}

// ---------------------------------------------------------------------------
// Equality

int equals_int_constant(PyObject* value, const PooledValue& constant) {
    const long number = static_cast<long>(constant.value.integer);
    if (value == constant.object) {
        return 1;
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long actual = PyLong_AsLongAndOverflow(value, &overflow);
        if (actual == -1 && PyErr_Occurred()) {
            return -1;
        }
        return overflow == 0 && actual == number;
    }
    if (PyFloat_CheckExact(value)) {
        return PyFloat_AS_DOUBLE(value) == static_cast<double>(number);
    }
    Ref result(PyObject_RichCompare(value, constant.object, Py_EQ));
    if (!result) {
        return -1;
    }
    return truth(result.get());
}

}  // namespace tessaro::frame
