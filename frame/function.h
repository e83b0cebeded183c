// The shared function type and call binding.
//
// Every public function is an instance of one type, `function_or_method`,
// shared by all modules built on this frame through the shared runtime
// module. A call arrives through vectorcall at the function's argument
// wrapper, which binds the arguments to the function's parameter table and
// runs its body.
#pragma once

#include "frame/python.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "frame/failure.h"
#include "frame/ref.h"
#include "frame/state.h"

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

// PyType_Spec records of the shared metatype and of `function_or_method`.
PyType_Spec* metatype_spec();
PyType_Spec* function_type_spec();
// Adds to a newly created function type what its PyType_Spec cannot carry.
int complete_function_type(PyTypeObject* type);

// Whether a type found in the shared runtime module has the layout that this
// build relies on (another build of the frame with the same layout passes; a
// class of the same instance size made some other way does not).
bool has_metatype_layout(PyTypeObject* type);
bool has_function_type_layout(PyTypeObject* type, PyTypeObject* metatype);

// The interpreter accepts a metaclass for PyType_FromMetaclass only while its
// instance constructor is empty, but a metatype with an empty constructor
// crashes `type(name, (function_type,), {})`. So the constructor that refuses
// instances is put in place once the function type exists, and taken out
// while a function type is being made.
newfunc take_metatype_constructor(PyTypeObject* metatype);
void restore_metatype_constructor(PyTypeObject* metatype, newfunc constructor);

// Makes a function object of the shared function type. `qualified_name`,
// `module_name`, `globals`, `code`, `defaults` and `annotations` are borrowed
// and referenced by the new object.
PyObject* new_native_function(PyMethodDef* method, PyObject* qualified_name,
                              PyObject* module_name, PyObject* globals, PyObject* code,
                              PyObject* defaults, PyObject* annotations);

// --- parameter tables and binding ----------------------------------------------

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
// Returns 0, or -1 with the binding error pending and `values` released.
int bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, Ref* values);
// Runs the signature's argument type tests. 0, or -1 with TypeError pending.
int check_argument_types(const Signature& signature, const Ref* values);

// The argument wrapper of every published function: binds the call to
// `signature`, runs its type tests, then calls `body` with one bound value
// per parameter, in order, and the failure site. The body returns a new
// reference, or null after setting the site's line; the wrapper then adds
// the traceback entry.
template <const Signature& signature, auto body>
PyObject* argument_wrapper(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    constexpr std::size_t total = signature.parameter_names.size();
    Ref values[total];
    if (bind_arguments(signature, args, nargs, kwnames, values) < 0) [[unlikely]] {
        add_traceback(signature.traceback_name, signature.def_line, signature.source_path);
        return nullptr;
    }
    if constexpr (!signature.type_tests.empty()) {
        if (check_argument_types(signature, values) < 0) [[unlikely]] {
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

// The method record of a published function whose argument wrapper is
// `wrapper`: fast call with keywords, and its docstring.
template <auto wrapper>
PyMethodDef method_definition(const char* name, const char* doc) {
    return {
        .ml_name = name,
        .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper)),
        .ml_flags = METH_FASTCALL | METH_KEYWORDS,
        .ml_doc = doc,
    };
}

}  // namespace tessaro::frame
