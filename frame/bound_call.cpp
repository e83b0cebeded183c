// The bound call operation of a function object, `f.__call__`.
#include "frame/bound_call.h"

#include <cstddef>

#include "frame/ref.h"

namespace tessaro::frame {

namespace {

// Forwards each call on a small garbage-collected object to the function it holds, and answers
// naming, comparison, hashing and pickling from that function or its type. new_bound_call fills
// both fields before the collector learns of the object; calls then run through the per-object
// vectorcall pointer, found by the offset in the member table. The slot table ties these static
// functions to the type made from bound_call_spec.
struct BoundCall {
    PyObject_HEAD
    PyObject* function;
    vectorcallfunc vectorcall;
};

BoundCall* as_bound_call(PyObject* object) { return reinterpret_cast<BoundCall*>(object); }

PyObject* bound_call_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
    // nargsf goes on whole, flag bit included: nothing is prepended here, so the callee may borrow
    // the slot before args exactly as in a direct call.
    return PyObject_Vectorcall(as_bound_call(self)->function, args, nargsf, kwnames);
}

PyObject* get_function(PyObject* self, void*) { return Py_NewRef(as_bound_call(self)->function); }

PyObject* get_name(PyObject*, void*) { return PyUnicode_FromString("__call__"); }

PyObject* get_qualified_name(PyObject* self, void*) {
    Ref type_name(PyType_GetQualName(Py_TYPE(as_bound_call(self)->function)));
    return type_name ? PyUnicode_FromFormat("%U.__call__", type_name.get()) : nullptr;
}

PyObject* bound_call_repr(PyObject* self) {
    PyObject* function = as_bound_call(self)->function;
    Ref type_name(PyType_GetName(Py_TYPE(function)));
    // The address is the function's, not the bound call's, so two bound calls of one function
    // print alike.
    return type_name ? PyUnicode_FromFormat("<method-wrapper '__call__' of %U object at %p>",
                                            type_name.get(), function)
                     : nullptr;
}

// Two bound calls are equal when they call the same function, as two
// method-wrappers of one object are.
PyObject* bound_call_richcompare(PyObject* self, PyObject* other, int op) {
    // The exact type match is what permits casting `other` below.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    bool same = as_bound_call(self)->function == as_bound_call(other)->function;
    // Under Py_NE the inner test is false, so the same function gives true == false, hence False,
    // and different functions give True.
    return PyBool_FromLong(same == (op == Py_EQ));
}

Py_hash_t bound_call_hash(PyObject* self) {
    // Equality compares only the function, so hashing only the function keeps equal bound calls at
    // equal hashes.
    return PyObject_Hash(as_bound_call(self)->function);
}

// Pickled as `getattr(function, "__call__")`, as a method-wrapper is.
PyObject* bound_call_reduce(PyObject* self, PyObject*) {
    Ref builtins(PyImport_ImportModule("builtins"));
    // A failed import skips the lookup, so the single check below covers both failures.
    Ref getattr_function(builtins ? PyObject_GetAttrString(builtins.get(), "getattr") : nullptr);
    if (!getattr_function) {
        return nullptr;
    }
    return Py_BuildValue("O(Os)", getattr_function.get(), as_bound_call(self)->function,
                         "__call__");
}

int bound_call_traverse(PyObject* self, visitproc visit, void* arg) {
    // Each instance owns a reference to its heap type, which the collector must see to free cycles
    // through the type.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_bound_call(self)->function);
    return 0;
}

int bound_call_clear(PyObject* self) {
    Py_CLEAR(as_bound_call(self)->function);
    return 0;
}

void bound_call_dealloc(PyObject* self) {
    // Untracking comes first, so a collection started by the release below cannot traverse a
    // half-dismantled object.
    PyObject_GC_UnTrack(self);
    bound_call_clear(self);
    // The type is read before the memory goes and released last, since this may be its final
    // reference.
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyGetSetDef bound_call_getset[] = {
    {.name = "__self__", .get = get_function, .set = nullptr, .doc = nullptr, .closure = nullptr},
    {.name = "__wrapped__", .get = get_function, .set = nullptr, .doc = nullptr,
     .closure = nullptr},
    {.name = "__name__", .get = get_name, .set = nullptr, .doc = nullptr, .closure = nullptr},
    {.name = "__qualname__", .get = get_qualified_name, .set = nullptr, .doc = nullptr,
     .closure = nullptr},
    {.name = nullptr, .get = nullptr, .set = nullptr, .doc = nullptr, .closure = nullptr},
};

PyMethodDef bound_call_methods[] = {
    {.ml_name = "__reduce__", .ml_meth = bound_call_reduce, .ml_flags = METH_NOARGS,
     .ml_doc = nullptr},
    {.ml_name = nullptr, .ml_meth = nullptr, .ml_flags = 0, .ml_doc = nullptr},
};

PyMemberDef bound_call_members[] = {
    {.name = "__vectorcalloffset__",
     .type = Py_T_PYSSIZET,
     .offset = offsetof(BoundCall, vectorcall),
     .flags = Py_READONLY,
     .doc = nullptr},
    {.name = nullptr, .type = 0, .offset = 0, .flags = 0, .doc = nullptr},
};

// Py_tp_call unpacks tuple and dict calls into the same vectorcall pointer, so both call routes
// end in bound_call_vectorcall.
PyType_Slot bound_call_slots[] = {
    {Py_tp_doc, const_cast<char*>("Call self as a function.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(bound_call_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(bound_call_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(bound_call_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(bound_call_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(bound_call_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(bound_call_hash)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, bound_call_getset},
    {Py_tp_methods, bound_call_methods},
    {Py_tp_members, bound_call_members},
    {0, nullptr},
};

PyType_Spec bound_call_spec_record = {
    .name = kBoundCallTypeName,
    .basicsize = static_cast<int>(sizeof(BoundCall)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_VECTORCALL,
    .slots = bound_call_slots,
};

}  // namespace

PyType_Spec* bound_call_spec() { return &bound_call_spec_record; }

PyObject* new_bound_call(PyObject* function, PyTypeObject* type) {
    if (type == nullptr) {
        return nullptr;
    }
    auto* bound = PyObject_GC_New(BoundCall, type);
    if (bound == nullptr) {
        return nullptr;
    }
    bound->function = Py_NewRef(function);
    bound->vectorcall = bound_call_vectorcall;
    // The allocation leaves the fields unset, so tracking waits until traverse can read a valid
    // function.
    PyObject_GC_Track(bound);
    return reinterpret_cast<PyObject*>(bound);
}

}  // namespace tessaro::frame
