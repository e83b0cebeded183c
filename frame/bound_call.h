// `f.__call__` of a function object: its call operation bound to it.
//
// For a Python function, `f.__call__` is the interpreter's method-wrapper of
// the type's call slot. Tools that take a callable object's signature from
// its `__call__` (unittest.mock's autospec, IPython's inspector) then see a
// catch-all `(*args, **kwargs)`. The bound call here behaves like that
// method-wrapper (same doc, `__self__`, `__name__`, equality, pickling) but
// names the function as its `__wrapped__`, so signature inspection reports
// the function's own parameters.
#pragma once

#include "frame/python.h"

namespace tessaro::frame {

// Full name of the bound-call type. It is a type of the shared metatype, like
// the function type, made on the first `f.__call__` and kept in `state`; it is
// not registered in the shared runtime module, which holds only the types
// that modules must share.
inline constexpr const char kBoundCallTypeName[] = "_tessaro_frame_abi1.bound_call";

// A new bound call of `function`, or null with an exception pending.
PyObject* new_bound_call(PyObject* function);

}  // namespace tessaro::frame
