// The interpreter's C API as the frame uses it, on CPython 3.12 and 3.13.
//
// The frame is written against the 3.13 API. Six of the names it uses are
// new in 3.13; on 3.12 this header defines them here, each with the
// behaviour that 3.13 documents, built from API calls that 3.12 has. On 3.13
// it only includes <Python.h>. Every frame header includes this one in
// place of <Python.h>, and a module's source includes it first, so no other
// source needs to know which version it is compiled for.
//
// Everything else in the frame goes through the interpreter's documented C
// API, and through functions rather than fields wherever a function exists
// (PyType_GetSlot, PyCFunction_GetFunction, PyIter_Next, ...). These are the
// places that reach further, each because no public call does the job:
//
// - The function object record's head (NativeFunction in function.h) is
//   laid out as the interpreter's C-method object, PyCMethodObject, and
//   new_native_function and the attribute getters (function_type.cpp) and
//   the entries (call.cpp) fill and read its fields (method record, self,
//   module value, weak-reference list, vectorcall entry): the interpreter's
//   method-descriptor calls and `inspect` rely on that layout, and no public
//   constructor makes an instance of another type with it. The method
//   record that the head points to is the first field of the function's
//   Published record (publication.h), which the vectorcall entry reads through
//   that pointer.
// - has_metatype_layout and has_function_type_layout (function_type.cpp)
//   and verify_shared_type (loading.cpp) read the fields of a type found in
//   the shared runtime module (base, sizes, flags, offsets, constructor),
//   only to check that it has the layout above before using it.
// - new_type_of_metatype (function_type.cpp) empties the shared metatype's
//   constructor, tp_new, for the one PyType_FromMetaclass call that makes
//   the function type (or the bound-call type), and puts the refusing one
//   back: that call refuses a metaclass with a constructor of its own, and
//   no public call sets one.
//   The call runs no Python code, so nothing can see the empty constructor.
// - The introspection code objects (pool.cpp) are made with
//   PyUnstable_Code_NewWithPosOnlyArgs, from instruction bytes that use the
//   opcode numbers of <opcode.h>: they carry argument counts, variable names
//   and a location table that PyCode_NewEmpty cannot give, and the
//   interpreter has no stable constructor for them.
// - The monitoring scope (call.cpp, CPython 3.13 only) reads the `active`
//   mask of the PyMonitoringState records that PyMonitoring_EnterScope
//   fills, to fire nothing when no tool listens, and clears in it the bits
//   of the interpreter's own tools behind sys.setprofile and sys.settrace
//   (ids 6 and 7), so that those hooks see nothing of the calls: the fire
//   calls deliver to every tool in that mask, and no public call asks or
//   chooses per tool.
// - The create step (loading.cpp) frees, with PyMem_Free, the state block
//   that the import system allocated for the existing module it is about to
//   get back (PyModule_GetState): the import system forgets that block when
//   the create step returns an existing module and allocates a new one, even
//   for a zero-size state, and no public call releases it.
// - Error messages name a type by its tp_name, as the interpreter's own
//   messages do ("numpy.int64"); the public calls that give that name
//   (PyType_GetFullyQualifiedName, the %T format) are new in 3.13.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030D0000

// Looks up attribute `name` of `object`. Returns 1 and sets `*result` to a
// new reference when the attribute exists; returns 0 and sets `*result` to
// null when the lookup raises AttributeError, which is cleared; returns -1
// with the exception pending and `*result` null on any other failure.
static inline int PyObject_GetOptionalAttr(PyObject* object, PyObject* name, PyObject** result) {
    *result = PyObject_GetAttr(object, name);
    if (*result != nullptr) {
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return -1;
    }
    PyErr_Clear();
    return 0;
}

// As PyObject_GetOptionalAttr, with the name given as UTF-8 text.
static inline int PyObject_GetOptionalAttrString(PyObject* object, const char* name,
                                                 PyObject** result) {
    PyObject* name_object = PyUnicode_FromString(name);
    if (name_object == nullptr) {
        *result = nullptr;
        return -1;
    }
    int found = PyObject_GetOptionalAttr(object, name_object, result);
    Py_DECREF(name_object);
    return found;
}

// Looks up `key` in the dict `dict`. Returns 1 and sets `*result` to a new
// reference to the value when the key is present; returns 0 and sets
// `*result` to null when it is absent; returns -1 with an exception pending
// and `*result` null when hashing or comparing fails, or when `dict` is not
// a dict (SystemError).
static inline int PyDict_GetItemRef(PyObject* dict, PyObject* key, PyObject** result) {
    if (!PyDict_Check(dict)) {
        PyErr_BadInternalCall();
        *result = nullptr;
        return -1;
    }
    PyObject* value = PyDict_GetItemWithError(dict, key);  // borrowed
    if (value == nullptr) {
        *result = nullptr;
        return PyErr_Occurred() != nullptr ? -1 : 0;
    }
    *result = Py_NewRef(value);
    return 1;
}

// Inserts `default_value` under `key` unless the key is already present.
// Returns 0 when it inserted the value, 1 when the key was present (the dict
// is left unchanged), -1 with an exception pending on failure. When `result`
// is not null, `*result` is set to a new reference to the value now stored
// under the key (null on failure).
static inline int PyDict_SetDefaultRef(PyObject* dict, PyObject* key, PyObject* default_value,
                                       PyObject** result) {
    PyObject* existing = nullptr;
    int present = PyDict_GetItemRef(dict, key, &existing);
    if (present == 0 && PyDict_SetItem(dict, key, default_value) == 0) {
        existing = Py_NewRef(default_value);
    } else if (present == 0) {
        present = -1;
    }
    if (result != nullptr) {
        *result = existing;
    } else {
        Py_XDECREF(existing);
    }
    return present;
}

// Returns a new reference to the module named `name` in `sys.modules`,
// first creating an empty module there when there is none; null with an
// exception pending on failure.
static inline PyObject* PyImport_AddModuleRef(const char* name) {
    return Py_XNewRef(PyImport_AddModule(name));  // PyImport_AddModule: borrowed
}

// The C signature of a method that takes its arguments the vectorcall way:
// positional values, their count, then the keyword values after them with
// their names in `kwnames` (a tuple, or null when there are none).
typedef PyObject* (*PyCFunctionFastWithKeywords)(PyObject* self, PyObject* const* args,
                                                 Py_ssize_t nargs, PyObject* kwnames);

#endif
