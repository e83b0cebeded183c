// A module's statements, run in source order by the execute step: imports of
// its dependencies and the `def` of each published function.
#pragma once

#include "frame/python.h"

#include <span>

#include "frame/code_objects.h"

namespace tessaro::frame {

struct Annotation {
    PyObject* const* name;
    PyObject* const* value;
};

// Everything needed to make one published function's pool entries and its
// function object (frame/module.h derives it from the function's record).
struct FunctionDefinition {
    PyMethodDef* method;
    vectorcallfunc vectorcall;
    PyObject* const* name;  // pooled; also the qualified name
    CodeDescription code;
    std::span<PyObject* const* const> defaults;  // pooled values, made into...
    PyObject** defaults_tuple;                   // ...this pool slot at load
    std::span<const Annotation> annotations;
};

// One statement at one source line: `import module as alias`,
// `from ..module import names...`, or the `def` of `function`.
struct Statement {
    int line;
    PyObject* const* module = nullptr;
    PyObject* const* alias = nullptr;
    std::span<PyObject* const* const> names = {};
    const FunctionDefinition* function = nullptr;
};

constexpr Statement import_as(int line, PyObject* const* module, PyObject* const* alias) {
    return {.line = line, .module = module, .alias = alias};
}
constexpr Statement import_from(int line, PyObject* const* module,
                                std::span<PyObject* const* const> names) {
    return {.line = line, .module = module, .names = names};
}

// Runs one statement; the publication of a function binds it in the
// namespace under its name. 0, or -1 with an exception pending.
int run_statement(const Statement& statement);

}  // namespace tessaro::frame
