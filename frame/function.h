// The shared function type: the record of a function object, the type that
// every published function is an instance of (`function_or_method`, shared
// by all modules built on this frame through the shared runtime module) and
// its metatype.
#pragma once

#include "frame/python.h"

#include <cstdint>

namespace tessaro::frame {

// Function flag of a coroutine function.
inline constexpr std::uint32_t kCoroutineFlag = 0x08;

// The function object record. The head is laid out as the interpreter's
// C-method object, so the method definition, module value, weak-reference list
// and vectorcall entry sit where the interpreter expects them.
struct NativeFunction {
    PyCMethodObject head;  // head.func.m_self is the function itself (not owned)
    PyObject* dict;
    PyObject* name;
    PyObject* qualified_name;
    PyObject* doc;
    PyObject* globals;
    PyObject* code;
    PyObject* closure;
    std::uint32_t flags;
    PyObject* defaults;
    PyObject* keyword_defaults;
    PyObject* annotations;
    PyObject* is_coroutine;
};

// Full name of the shared function type.
inline constexpr const char kFunctionTypeName[] = "_tessaro_frame_abi1.function_or_method";

// PyType_Spec record of the shared metatype.
PyType_Spec* metatype_spec();
// Adds to a newly created function type what its PyType_Spec cannot carry.
int complete_function_type(PyTypeObject* type);

// Whether a type found in the shared runtime module has the layout that this
// build relies on (another build of the frame with the same layout passes; a
// class of the same instance size made some other way does not).
bool has_metatype_layout(PyTypeObject* type);
bool has_function_type_layout(PyTypeObject* type, PyTypeObject* metatype);

// Makes a type of the shared metatype from `spec`. The interpreter accepts
// a metaclass for PyType_FromMetaclass only while its instance constructor
// is empty, but a metatype with an empty constructor crashes
// `type(name, (function_type,), {})`. So the metatype has a constructor that
// refuses instances, and this takes it out only for the type creation
// itself, which runs no Python code: nothing else can see the empty one.
PyObject* new_type_of_metatype(PyTypeObject* metatype, PyObject* module, PyType_Spec* spec);
// Makes the function type with the shared metatype.
PyObject* new_function_type(PyTypeObject* metatype, PyObject* module);

// Makes a function object of the shared function type, called through
// `vectorcall`. `qualified_name`, `module_name`, `globals`, `code`,
// `defaults` and `annotations` are borrowed and referenced by the new object.
PyObject* new_native_function(PyMethodDef* method, vectorcallfunc vectorcall,
                              PyObject* qualified_name,
                              PyObject* module_name, PyObject* globals, PyObject* code,
                              PyObject* defaults, PyObject* annotations);

}  // namespace tessaro::frame
