// Private to frame/: the making of the constant pool (frame/pool.cpp).
//
// Strings, values and constants, each published function's pool entries
// and its introspection code object, made by the execute step
// (frame/loading.cpp), once per process; and the check that the pool is
// complete.
#pragma once

#include "frame/constants.h"
#include "frame/publication.h"

#include <span>

namespace tessaro::frame {

// Makes and hashes every string that an earlier load attempt has not made.
int make_strings(std::span<PooledString> strings);
// Makes every value that an earlier load attempt has not made, in order.
int make_values(std::span<PooledValue> values);
// Makes every constant of `records` that is still empty, in order.
int make_constants(std::span<const ConstantRecord> records);
// Fails with SystemError naming the first empty slot, if there is one.
int check_filled(std::span<PooledString> strings, std::span<PooledValue> values,
                 std::span<PyObject*> constants, const char* module_name);

// The pool's str of `text` (borrowed): interned when it reads as an
// identifier, else the module's own string of that text or one the frame
// made; made and hashed the first time. Null with an exception pending on
// failure. The pool consults `strings`, the module's table, first.
PyObject* pooled_text(const char* text, std::span<PooledString> strings);
// The pool's object for `value` (borrowed), equal values being one object:
// one of `numbers` when one has the value, else one the frame made.
PyObject* pooled_value(const Value& value, std::span<PooledValue> numbers,
                       std::span<PooledString> strings);

// A published function's names: its bare name and its variable names.
int make_function_names(Published& function);
// A published function's defaults tuple, of pooled values.
int make_defaults(Published& function, std::span<PooledValue> numbers,
                  std::span<PooledString> strings);
// A published function's introspection code object. Equal variable-name
// tuples are shared through `shared_names`, a dict that the caller makes for
// one module's code objects and releases afterwards.
int make_code_object(Published& function, PyObject* shared_names);

}  // namespace tessaro::frame
