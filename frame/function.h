// Private to frame/: the function type and binding.
//
// The record of a function object and the shared function type
// `function_or_method` that every published function is an instance of
// (shared by all modules built on this frame through the shared runtime
// module), with its metatype and the type of `f.__call__`
// (frame/function_type.cpp); and the entries through which calls reach a
// function (frame/call.cpp): the vectorcall entry with the recursion
// guards and the monitoring events, the generic call slot, and binding.
#pragma once

#include "frame/publication.h"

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

inline NativeFunction* as_function(PyObject* object) {
    return reinterpret_cast<NativeFunction*>(object);
}

// The Published record of a function object made by this copy of the frame:
// its method record is the record's first field.
inline const Published& published_of(const NativeFunction* function) {
    return *reinterpret_cast<const Published*>(function->head.func.m_ml);
}

// Full names of the shared function type and of the bound-call type.
inline constexpr const char kFunctionTypeName[] = "_tessaro_frame_abi1.function_or_method";
inline constexpr const char kBoundCallTypeName[] = "_tessaro_frame_abi1.bound_call";

// --- function_type.cpp ------------------------------------------------------

// PyType_Spec record of the shared metatype.
PyType_Spec* metatype_spec();
// Adds to a newly created function type what its PyType_Spec cannot carry.
int complete_function_type(PyTypeObject* type);

// Whether a type found in the shared runtime module has the layout that this
// build relies on (another build of the frame with the same layout passes; a
// class of the same instance size made some other way does not).
bool has_metatype_layout(PyTypeObject* type);
bool has_function_type_layout(PyTypeObject* type, PyTypeObject* metatype);

// Makes the function type with the shared metatype.
PyObject* new_function_type(PyTypeObject* metatype, PyObject* module);

// Makes the function object of `function`, of the shared function type,
// called through this frame's vectorcall entry. `module_name`, `globals`
// and `annotations` are borrowed and referenced by the new object.
PyObject* new_native_function(Published& function, PyObject* module_name, PyObject* globals,
                              PyObject* annotations);

// --- call.cpp ---------------------------------------------------------------

// The vectorcall entry of every function object that this frame makes.
PyObject* vectorcall_entry(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);
// The function type's generic call slot: an argument tuple and a keyword
// dict, converted to a vectorcall of the object's own entry.
PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs);
// Gives `function` its monitoring scope, once per process. 0, or -1 with
// MemoryError pending.
int attach_call_events(Published& function);
// Fetches the mark of threads that run monitoring callbacks, which every
// module shares, from the shared runtime module, registering this copy's
// when there is none. 0, or -1 with an exception pending.
int share_callback_mark();

}  // namespace tessaro::frame
