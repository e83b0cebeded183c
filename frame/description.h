// The module's description: its statements (imports and the `def` of each
// published function) and its pool tables, and the module definition that
// the frame makes from it (frame/loading.cpp). Part of what a module author
// writes (frame/module.h includes it).
#pragma once

#include "frame/constants.h"
#include "frame/publication.h"

#include <span>

namespace tessaro::frame {

// One statement at one source line: `import module as alias`,
// `from ..module import names...`, or the `def` of `function`.
struct Statement {
    int line;
    PyObject* const* module = nullptr;
    PyObject* const* alias = nullptr;
    std::span<PyObject* const* const> names = {};
    Published* function = nullptr;
};

constexpr Statement import_as(int line, PyObject* const* module, PyObject* const* alias) {
    return {.line = line, .module = module, .alias = alias};
}
constexpr Statement import_from(int line, PyObject* const* module,
                                std::span<PyObject* const* const> names) {
    return {.line = line, .module = module, .names = names};
}

// The `def` statement of `function`, at its line.
template <const auto& function>
inline constexpr Statement define = {.line = function.def_line,
                                     .function = &Publication<function>::record};

struct ModuleDescription {
    const char* short_name;           // "shape"
    const char* full_name;            // "tessaro.draw.shape"
    const char* source_path;          // "src/tessaro_source/draw/shape"
    const char* init_traceback_name;  // "init tessaro.draw.shape"
    std::span<PooledString> strings;  // the strings that its bodies and statements use
    std::span<PooledValue> numbers;   // the numbers that its bodies use
    // Builtins resolved once, then cached constants, made in this order;
    // the functions' defaults tuples and code objects follow them.
    std::span<const ConstantRecord> constants;
    // The slots of `constants`, checked once the pool is made.
    std::span<PyObject*> constant_slots;
    // The module's statements in source order; its functions are the ones
    // that the `def` statements publish.
    std::span<const Statement> statements;
};

// The module's definition, for the module that `module` describes (one per
// extension module, each with its own copy of the frame): named after it, no
// methods (the execute step publishes the functions), no per-module state,
// and exactly the create and execute slots. The init entry point returns it
// through PyModuleDef_Init.
PyModuleDef* module_definition(const ModuleDescription& module);

}  // namespace tessaro::frame
