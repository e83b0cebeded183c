// Making the introspection code objects that a module's pool holds.
#pragma once

#include "frame/python.h"

#include <span>

namespace tessaro::frame {

// Everything needed to make the introspection code object of one function.
struct CodeDescription {
    PyObject** slot;        // where the pool keeps it
    PyObject* const* name;  // pooled function name
    std::span<PyObject* const* const> parameters;  // pooled names, in order
    std::span<PyObject* const* const> locals;      // the body's other locals, in order
    int first_line;
    std::span<const int> step_lines;  // body lines, ascending, after the first line
    int location_table_length;
};

// Makes the described code object into its slot, unless it is made already.
// Equal variable-name tuples are shared through `shared_names`, a dict that
// the caller makes for one module's code objects and releases afterwards.
int make_code_object(const CodeDescription& code, PyObject* shared_names);

}  // namespace tessaro::frame
