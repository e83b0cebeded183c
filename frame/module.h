// A published function, described once.
//
// A module writes one `Function` record per function: its names, its
// parameters and other locals, its defaults, type tests and annotations, its
// lines, its docstring and its body. The frame derives from the record the
// parameter table that binding uses (`signature_of`), the static method
// record (`method_record`), and what the execute step needs to make the
// function's pool entries and its function object (`definition_of`). The
// module lists the `def` among its statements with `define<record>`.
#pragma once

#include "frame/python.h"

#include <span>

#include "frame/binding.h"
#include "frame/statements.h"

namespace tessaro::frame {

template <class Body>
struct Function {
    const char* name;            // bare name, as the method record and binding errors show it
    const char* traceback_name;  // module name and qualified name
    const char* source_path;
    PyObject* const* pooled_name;  // `__name__`, `__qualname__` and the code object's name
    std::span<PyObject* const* const> parameters;  // pooled interned names, in order
    std::span<PyObject* const* const> locals;      // the body's other locals, in order
    std::span<PyObject* const* const> defaults;    // of the trailing optional parameters
    PyObject** defaults_tuple;                     // pool slot, made from `defaults`
    std::span<const TypeTest> type_tests;
    std::span<const Annotation> annotations;  // in `__annotations__` order, `return` last
    int def_line;
    std::span<const int> step_lines;  // the body's lines, ascending
    int location_table_length;        // of the code object
    PyObject** code;                  // pool slot of the code object
    const char* doc;
    // Called with one bound value per parameter, in order, and the failure
    // site; returns a new reference, or null after setting the site's line.
    Body body;
};

template <const auto& function>
inline constexpr Signature signature_of = {
    .name = function.name,
    .traceback_name = function.traceback_name,
    .source_path = function.source_path,
    .def_line = function.def_line,
    .parameter_names = function.parameters,
    .defaults = function.defaults,
    .type_tests = function.type_tests,
};

// Fast call with keywords into the argument wrapper, and the docstring.
template <const auto& function>
inline PyMethodDef method_record = {
    .ml_name = function.name,
    .ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(argument_wrapper<signature_of<function>, function.body>)),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = function.doc,
};

template <const auto& function>
inline const FunctionDefinition definition_of = {
    .method = &method_record<function>,
    .vectorcall = vectorcall_entry<signature_of<function>, function.body>,
    .name = function.pooled_name,
    .code =
        {
            .slot = function.code,
            .name = function.pooled_name,
            .parameters = function.parameters,
            .locals = function.locals,
            .first_line = function.def_line,
            .step_lines = function.step_lines,
            .location_table_length = function.location_table_length,
        },
    .defaults = function.defaults,
    .defaults_tuple = function.defaults_tuple,
    .annotations = function.annotations,
};

// The `def` statement of `function`, at its line.
template <const auto& function>
inline constexpr Statement define = {.line = function.def_line,
                                     .function = &definition_of<function>};

}  // namespace tessaro::frame
