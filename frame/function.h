// The shared function type and call binding.
//
// Every public function is an instance of one type, `function_or_method`,
// shared by all modules built on this frame through the shared runtime
// module. A call arrives through vectorcall at the function's argument
// wrapper, which binds the arguments to the function's parameter table and
// runs its body.
#pragma once

#include "frame/python.h"

#include <cstdint>

#include "frame/failure.h"
#include "frame/ref.h"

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

// Makes a function object of the shared function type. `qualified_name`,
// `module_name`, `globals`, `code`, `defaults` and `annotations` are borrowed
// and referenced by the new object.
PyObject* new_native_function(PyMethodDef* method, PyObject* qualified_name,
                              PyObject* module_name, PyObject* globals, PyObject* code,
                              PyObject* defaults, PyObject* annotations);

// --- parameter tables ---------------------------------------------------------

// An argument that must be of one built-in type.
struct TypeTest {
    int parameter;
    PyTypeObject* expected;
    PyObject* const* note;  // pooled note for instances of subclasses
};

struct Signature {
    const char* name;            // bare name shown in binding errors
    const char* traceback_name;  // module name and qualified name
    int def_line;
    Py_ssize_t required;
    Py_ssize_t total;
    PyObject* const* const* parameter_names;  // `total` pooled interned names
    PyObject* const* const* defaults;         // `total - required` pooled values
    const TypeTest* type_tests;
    int type_test_count;
};

// Binds a call into `values` (`signature.total` slots, all null on entry).
// Returns 0, or -1 with the binding error pending and `values` released.
int bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, Ref* values);
// Runs the signature's argument type tests. 0, or -1 with TypeError pending.
int check_argument_types(const Signature& signature, const Ref* values);

// The argument wrapper: binds, tests, then runs `body(values, site)` which
// returns a new reference or null after setting `site.line`.
template <Py_ssize_t Total, class Body>
PyObject* call_with_bound_arguments(const Signature& signature, PyObject* const* args,
                                    Py_ssize_t nargs, PyObject* kwnames, const char* source_path,
                                    Body body) {
    Ref values[Total];
    if (bind_arguments(signature, args, nargs, kwnames, values) < 0) [[unlikely]] {
        add_traceback(signature.traceback_name, signature.def_line, source_path);
        return nullptr;
    }
    if (signature.type_test_count != 0 && check_argument_types(signature, values) < 0)
        [[unlikely]] {
        return nullptr;
    }
    FailureSite site{signature.traceback_name, source_path};
    PyObject* result = body(values, site);
    if (result == nullptr) [[unlikely]] {
        return site.report();
    }
    return result;
}

}  // namespace tessaro::frame
