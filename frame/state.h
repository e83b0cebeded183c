// Private to frame/: the process-wide state of this copy of the frame.
//
// Each extension module built on the frame links in its own copy, so each
// has one FrameState and one set of frame names for the whole process
// (defined in frame/state.cpp). The execute step (frame/loading.cpp) fills
// them; the rest of the frame reads them, under the interpreter's global
// lock, but for the bound-call type, which the first `f.__call__` makes.
#pragma once

#include "frame/constants.h"
#include "frame/ref.h"

#include <cstdint>

namespace tessaro::frame {

// Name of the module in `sys.modules` that holds the shared types. It carries
// the layout version of the function object record, so that modules built
// with another layout never share a type.
inline constexpr const char kSharedRuntimeModule[] = "_tessaro_frame_abi1";
// Process-wide support module, fetched (or created empty) at load.
inline constexpr const char kRuntimeSupportModule[] = "_tessaro_support";

// The object registered under `key` in the shared runtime module, as a new
// reference: the one found there, or else the one that `make(runtime)`
// returns (a new reference, or null with an exception pending), registered
// now. Whichever module registers first, every module uses its object; the
// caller checks that it is what it expects. Null with an exception pending
// on failure.
template <class Make>
PyObject* fetch_shared(const char* key, Make make) {
    Ref runtime(PyImport_AddModuleRef(kSharedRuntimeModule));
    if (!runtime) {
        return nullptr;
    }
    PyObject* registry = PyModule_GetDict(runtime.get());
    Ref name(PyUnicode_InternFromString(key));
    if (!name) {
        return nullptr;
    }
    PyObject* found = nullptr;
    int present = PyDict_GetItemRef(registry, name.get(), &found);
    if (present != 0) {
        return present < 0 ? nullptr : found;
    }
    Ref made(make(runtime.get()));
    if (!made || PyDict_SetDefaultRef(registry, name.get(), made.get(), &found) < 0) {
        return nullptr;
    }
    return found;
}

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
    PooledString return_annotation{"return"};
    // Attached to the TypeError of a type test that an instance of a
    // subclass fails.
    PooledString subclass_note{
        "Argument type checks are stricter than standard type-hint semantics: instances of "
        "subclasses of built-in types are rejected. Subclasses can be allowed by turning off "
        "annotation-based typing in the module's build settings "
        "(TESSARO_ANNOTATION_TYPING=OFF).",
        kText};
    PooledString full_name{nullptr};
    PooledString source_path{nullptr, kText};
};

extern FrameNames names;

// Makes `slot` once per process from `make`, which returns a new reference.
template <class Make>
int make_once(PyObject*& slot, Make&& make) {
    if (slot == nullptr) {
        slot = make();
    }
    return slot == nullptr ? -1 : 0;
}

}  // namespace tessaro::frame
