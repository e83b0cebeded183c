// Module definition and loading.
//
// Each extension module built on this frame describes itself with one
// ModuleDescription (`this_module`, defined by the module) and gets its
// PyModuleDef from `module_definition()`. The execute step makes the
// constant pool, fetches the shared types, registers the module and runs the
// module's statements, which import its dependencies and publish its
// functions through the helpers below.
#pragma once

#include "frame/python.h"

#include <span>

#include "frame/failure.h"
#include "frame/function.h"
#include "frame/pool.h"
#include "frame/state.h"

namespace tessaro::frame {

// Everything needed to make the introspection code object of one function.
struct CodeDescription {
    PyObject** slot;        // where the pool keeps it
    PyObject* const* name;  // pooled function name
    int argument_count;
    std::span<PyObject* const* const> variable_names;  // pooled names, in order
    int first_line;
    std::span<const int> step_lines;  // body lines, ascending, after the first line
    int location_table_length;
};

struct ModuleDescription {
    const char* short_name;           // "shape"
    const char* full_name;            // "tessaro.draw.shape"
    const char* source_path;          // "src/tessaro_source/draw/shape"
    const char* init_traceback_name;  // "init tessaro.draw.shape"
    std::span<PooledString> strings;  // the module's own strings
    std::span<const ConstantRecord> numbers;
    // Builtins resolved once, then cached constants, made in this order.
    std::span<const ConstantRecord> constants;
    std::span<const CodeDescription> code_objects;
    // Every numeric and cached slot of the pool, checked once it is made.
    std::span<PyObject*> constant_slots;
    // Runs the module's statements in source order, setting the site's line
    // to the statement being run.
    int (*run_statements)(FailureSite& site);
};

// Defined by each module.
extern const ModuleDescription this_module;

// The module definition's slots.
PyObject* create_module(PyObject* spec, PyModuleDef* definition);
int execute_module(PyObject* module);

// The module's definition: named after `this_module`, no methods (the
// execute step publishes the functions), no per-module state, and exactly
// the create and execute slots. The init entry point returns it through
// PyModuleDef_Init.
PyModuleDef* module_definition();

// --- the module's statements -----------------------------------------------------

// `import name` of a top-level module, bound in the namespace as `alias`.
int import_module_as(PyObject* name, PyObject* alias);
// `from ..dotted import names...` at package level 2: binds each name.
int import_names_from(PyObject* dotted, std::span<PyObject* const> names);

struct Annotation {
    PyObject* const* name;
    PyObject* const* value;
};

// Everything needed to publish one function in the module namespace.
struct FunctionDefinition {
    PyMethodDef* method;
    vectorcallfunc vectorcall;
    PyObject* const* qualified_name;
    PyObject* const* code;
    PyObject* const* defaults;
    std::span<const Annotation> annotations;
};

// Makes the function object and binds it in the namespace under its name.
int define_function(const FunctionDefinition& function);

}  // namespace tessaro::frame
