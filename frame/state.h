// The frame's bottom layer: process-wide state and the names the frame owns.
//
// Each extension module built on the frame links in its own copy, so each
// has one FrameState and one set of frame names for the whole process.
// The execute step fills them; every other part of the frame only reads
// them, under the interpreter's global lock.
#pragma once

#include "frame/python.h"

#include <cstdint>

#include "frame/pool.h"

namespace tessaro::frame {

// Name of the module in `sys.modules` that holds the shared types. It carries
// the layout version of the function object record, so that modules built
// with another layout never share a type.
inline constexpr const char kSharedRuntimeModule[] = "_tessaro_frame_abi1";
// Process-wide support module, fetched (or created empty) at load.
inline constexpr const char kRuntimeSupportModule[] = "_tessaro_support";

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
    PyTypeObject* bound_call_type = nullptr;  // of `f.__call__`
};

extern FrameState state;

// The pooled strings that the frame itself uses. Every module's pool holds
// them; the loader makes them before the module's own strings, and fills in
// the texts of the last two from the module's description first.
struct FrameNames {
    PooledString spec{"__spec__"};
    PooledString initializing{"_initializing"};
    PooledString test{"__test__"};
    PooledString is_coroutine{"_is_coroutine"};
    PooledString asyncio_coroutines{"asyncio.coroutines"};
    PooledString class_getitem{"__class_getitem__"};
    PooledString add_note{"add_note"};
    PooledString running_callbacks{"_tessaro_frame_abi1.running_callbacks"};
    PooledString full_name{nullptr};
    PooledString source_path{nullptr, kText};
};

extern FrameNames names;

}  // namespace tessaro::frame
