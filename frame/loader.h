// Module definition and loading.
//
// Each extension module built on this frame describes itself with one
// ModuleDescription and hands it to `module_definition()`, whose PyModuleDef
// its init entry point returns. The execute step makes the constant pool
// (with each published function's defaults tuple and code object), fetches
// the shared types, registers the module and runs the module's statements,
// which import its dependencies and publish its functions.
#pragma once

#include "frame/python.h"

#include <span>

#include "frame/pool.h"
#include "frame/statements.h"

namespace tessaro::frame {

struct ModuleDescription {
    const char* short_name;           // "shape"
    const char* full_name;            // "tessaro.draw.shape"
    const char* source_path;          // "src/tessaro_source/draw/shape"
    const char* init_traceback_name;  // "init tessaro.draw.shape"
    std::span<PooledString> strings;  // the module's own strings
    std::span<const ConstantRecord> numbers;
    // Builtins resolved once, then cached constants, made in this order;
    // the functions' defaults tuples and code objects follow them.
    std::span<const ConstantRecord> constants;
    // Every numeric and cached slot of the pool, checked once it is made.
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
