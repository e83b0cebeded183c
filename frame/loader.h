// Module definition, loading and the constant pool.
//
// Each extension module built on this frame describes itself with one
// ModuleDescription (`this_module`, defined by the module) and points its
// PyModuleDef slots at `create_module` and `execute_module`. All state lives
// in process-wide statics, one copy per extension module: the frame is linked
// into each module separately and none of its symbols are exported.
#pragma once

#include "frame/python.h"

#include <cstdint>

#include "frame/failure.h"

namespace tessaro::frame {

// Name of the module in `sys.modules` that holds the shared types. It carries
// the layout version of the function object record, so that modules built
// with another layout never share a type.
inline constexpr const char kSharedRuntimeModule[] = "_tessaro_frame_abi1";
// Process-wide support module, fetched (or created empty) at load.
inline constexpr const char kRuntimeSupportModule[] = "_tessaro_support";

// --- string table ----------------------------------------------------------

inline constexpr std::uint32_t kEncodingMask = 0x1f;  // index into kEncodingNames
inline constexpr std::uint32_t kIsText = 1u << 5;     // str, else bytes
inline constexpr std::uint32_t kIntern = 1u << 6;     // interned str

// One pooled string: made at load, hashed at once, stored into `*slot`.
struct StringRecord {
    PyObject** slot;
    const char* text;
    std::uint16_t length;  // bytes, including the terminating NUL
    std::uint32_t flags;
};

// Builds a record from a string literal, so that its length is always right.
template <std::size_t N>
constexpr StringRecord pooled(PyObject** slot, const char (&text)[N], std::uint32_t flags) {
    return StringRecord{slot, text, static_cast<std::uint16_t>(N), flags};
}
template <std::size_t N>
constexpr StringRecord identifier(PyObject** slot, const char (&text)[N]) {
    return pooled(slot, text, kIsText | kIntern);
}
template <std::size_t N>
constexpr StringRecord text(PyObject** slot, const char (&text)[N]) {
    return pooled(slot, text, kIsText);
}

// Pooled names the frame itself uses. Each module's string table fills the
// ones it needs; a module that never needs one leaves it null.
namespace names {
extern PyObject* spec;                // "__spec__"
extern PyObject* initializing;        // "_initializing"
extern PyObject* test;                // "__test__"
extern PyObject* is_coroutine;        // "_is_coroutine"
extern PyObject* asyncio_coroutines;  // "asyncio.coroutines"
extern PyObject* class_getitem;       // "__class_getitem__"
extern PyObject* add_note;            // "add_note"
extern PyObject* full_name;           // the module's full dotted name
extern PyObject* source_path;         // the module's source path
}  // namespace names

// --- module description ------------------------------------------------------

struct ModuleDescription {
    const char* short_name;           // "shape"
    const char* full_name;            // "tessaro.draw.shape"
    const char* source_path;          // "src/tessaro_source/draw/shape"
    const char* init_traceback_name;  // "init tessaro.draw.shape"
    const StringRecord* strings;      // ended by a record whose text is null
    // Makes the module's pooled numbers. 0, or -1 with an exception pending.
    int (*make_numbers)();
    // Looks up builtins and makes cached constants and code objects.
    int (*make_constants)();
    // Runs the module's statements in source order, setting `site.line` to
    // the statement being run.
    int (*run_statements)(FailureSite& site);
};

// Defined by each module.
extern const ModuleDescription this_module;

// --- process-wide state -------------------------------------------------------

struct FrameState {
    std::int64_t interpreter_id = -1;
    PyObject* module = nullptr;           // the one module object, once executing
    PyObject* dict = nullptr;             // its namespace
    PyObject* builtins = nullptr;         // the `builtins` module
    PyObject* runtime_support = nullptr;  // kept for the life of the process
    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    PyObject* empty_str = nullptr;
    PyTypeObject* metatype = nullptr;
    PyTypeObject* function_type = nullptr;
};

extern FrameState state;

// --- module definition slots ---------------------------------------------------

PyObject* create_module(PyObject* spec, PyModuleDef* definition);
int execute_module(PyObject* module);

// The module's definition: named after `this_module`, no methods (the
// execute step publishes the functions), no per-module state, and exactly
// the create and execute slots. The init entry point returns it through
// PyModuleDef_Init.
PyModuleDef* module_definition();

// --- helpers for a module's load steps ------------------------------------------

// Makes `*slot` once per process from `make`, which returns a new reference.
template <class Make>
int make_once(PyObject*& slot, Make&& make) {
    if (slot == nullptr) {
        slot = make();
    }
    return slot == nullptr ? -1 : 0;
}

// `import name` of a top-level module, bound in the namespace as `alias`.
int import_module_as(PyObject* name, PyObject* alias);
// `from ..dotted import names...` at package level 2: binds each name.
int import_names_from(PyObject* dotted, PyObject* const* names, Py_ssize_t count);

// Everything needed to make the introspection code object of one function.
struct CodeDescription {
    int argument_count;
    PyObject* const* const* variable_names;  // pooled names, in order
    int variable_count;
    int first_line;
    PyObject* const* name;  // pooled function name
    int location_table_length;
    const int* step_lines;  // body lines, ascending, after the first line
    int step_count;
};

// Makes the code object; equal variable-name tuples are shared through `share`,
// a temporary dict that the caller makes and releases.
PyObject* make_code_object(const CodeDescription& code, PyObject* share);

struct Annotation {
    PyObject* const* name;
    PyObject* const* value;
};

// Everything needed to publish one function in the module namespace.
struct FunctionDefinition {
    PyMethodDef* method;
    PyObject* const* qualified_name;
    PyObject* const* code;
    PyObject* const* defaults;
    const Annotation* annotations;
    int annotation_count;
};

// Makes the function object and binds it in the namespace under its name.
int define_function(const FunctionDefinition& function);

}  // namespace tessaro::frame
