// Traceback entries and failure sites: where a failure inside a published
// function, its binding or module execution is reported (frame/traceback.cpp,
// with the module's cache of the entries' code objects). Part of what a
// module author writes (frame/module.h includes it).
#pragma once

#include "frame/python.h"

namespace tessaro::frame {

// Prepends one entry to the pending exception's traceback: `traceback_name`
// as the function, `source_path` as the file and `line` as the line. Code
// objects are cached per module by line and traceback name. Only ever called
// on a failure, so it stays out of the callers' hot paths.
[[gnu::cold, gnu::noinline]] void add_traceback(const char* traceback_name, int line,
                                                const char* source_path);

// Where a failure inside a function body is reported. A body sets `line`
// before each step; on failure the wrapper adds one entry for that line.
struct FailureSite {
    const char* traceback_name;
    const char* source_path;
    int line = 0;

    void at(int step_line) noexcept { line = step_line; }
    PyObject* report() const {
        add_traceback(traceback_name, line, source_path);
        return nullptr;
    }
};

}  // namespace tessaro::frame
