// The constant pool: strings, numbers and cached constants made once at load.
//
// A module lists each pooled string once, as a field of a struct of
// PooledString that holds its text beside its object; the struct is the
// string table. Numbers and cached constants are PyObject* fields of a
// second struct, each made by one row of a table of makers. After loading,
// one pass over both structs fails the load if any slot stayed empty, so a
// field that no row makes cannot go unnoticed.
#pragma once

#include "frame/python.h"

#include <cstddef>
#include <span>
#include <type_traits>

namespace tessaro::frame {

// One pooled string: interned unless it is a message text, hashed at load.
struct PooledString {
    const char* text;
    bool intern = true;
    PyObject* object = nullptr;

    operator PyObject*() const noexcept { return object; }
};

inline constexpr bool kText = false;  // `PooledString{"...", kText}`: not interned

// The PooledString fields of `strings`, in declaration order.
template <class Strings>
std::span<PooledString> string_table(Strings& strings) {
    static_assert(std::is_standard_layout_v<Strings> &&
                  sizeof(Strings) % sizeof(PooledString) == 0);
    return {reinterpret_cast<PooledString*>(&strings), sizeof(Strings) / sizeof(PooledString)};
}

// The PyObject* fields of `constants`, in declaration order.
template <class Constants>
std::span<PyObject*> constant_slots(Constants& constants) {
    static_assert(std::is_standard_layout_v<Constants> &&
                  sizeof(Constants) % sizeof(PyObject*) == 0);
    return {reinterpret_cast<PyObject**>(&constants), sizeof(Constants) / sizeof(PyObject*)};
}

// One number or cached constant: `make` returns a new reference, stored in
// `*slot` once per process.
struct ConstantRecord {
    PyObject** slot;
    PyObject* (*make)();
};

// A new tuple of pooled objects, each read through its slot.
PyObject* new_pooled_tuple(std::span<PyObject* const* const> items);

// Makes and hashes every string that an earlier load attempt has not made.
int make_strings(std::span<PooledString> strings);
// Makes every constant of `records` that is still empty, in order.
int make_constants(std::span<const ConstantRecord> records);
// Fails with SystemError naming the first empty slot, if there is one.
int check_filled(std::span<PooledString> strings, std::span<PyObject*> constants,
                 const char* module_name);

// Makes `slot` once per process from `make`, which returns a new reference.
template <class Make>
int make_once(PyObject*& slot, Make&& make) {
    if (slot == nullptr) {
        slot = make();
    }
    return slot == nullptr ? -1 : 0;
}

}  // namespace tessaro::frame
