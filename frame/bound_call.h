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

// Full name of the bound-call type, which the function type makes with the
// shared metatype (frame/function_type.cpp).
inline constexpr const char kBoundCallTypeName[] = "_tessaro_frame_abi1.bound_call";

// PyType_Spec record of the bound-call type.
PyType_Spec* bound_call_spec();

// A new bound call of `function`, of `type` (made from bound_call_spec()),
// or null with an exception pending; null for a type that could not be made.
PyObject* new_bound_call(PyObject* function, PyTypeObject* type);

}  // namespace tessaro::frame
