// The constant pool's records: pooled strings, pooled values with their
// builders, and cached constants, as a module lists them. The pool is made
// at load (frame/pool.cpp, declared in the private frame/pool.h). Part of
// what a module author writes (frame/module.h includes it).
#pragma once

#include "frame/python.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace tessaro::frame {

// A module lists each string that its bodies and statements use once, as a
// field of a struct of PooledString that holds its text beside its object;
// its numbers likewise, as PooledValue fields of a second struct; and its
// other cached constants as PyObject* fields of a third, each made by one
// row of a table of makers. The texts and values that the function records
// carry (names, annotations, defaults) are pooled by the frame itself: equal
// ones are one object, shared with the module's own strings and numbers of
// the same text or value. After loading, one pass fails the load if any slot
// stayed empty, so a field that no row makes cannot go unnoticed.

// One pooled string: interned unless it is a message text, hashed at load.
struct PooledString {
    const char* text;
    bool intern = true;
    PyObject* object = nullptr;

    operator PyObject*() const noexcept { return object; }
};

inline constexpr bool kText = false;  // `PooledString{"...", kText}`: not interned

// A value that the pool makes into an object: None, a bool, an int, a float,
// a str, or a tuple of such (not nested).
enum class ValueKind : std::uint8_t { absent, none, boolean, integer, real, text, tuple };

struct ScalarValue {
    ValueKind kind = ValueKind::absent;
    long long integer = 0;  // also a bool's 0 or 1
    double real = 0;
    const char* text = nullptr;  // interned when it reads as an identifier
};

struct Value {
    static constexpr std::size_t kMaxItems = 4;
    ValueKind kind = ValueKind::absent;
    long long integer = 0;
    double real = 0;
    const char* text = nullptr;
    std::array<ScalarValue, kMaxItems> items{};  // of a tuple
    std::size_t count = 0;

    constexpr bool present() const { return kind != ValueKind::absent; }
    constexpr ScalarValue scalar() const { return {kind, integer, real, text}; }
    static constexpr Value of(const ScalarValue& scalar) {
        Value value;
        value.kind = scalar.kind;
        value.integer = scalar.integer;
        value.real = scalar.real;
        value.text = scalar.text;
        return value;
    }
};

constexpr Value none() {
    Value value;
    value.kind = ValueKind::none;
    return value;
}
constexpr Value boolean(bool truth_value) {
    Value value;
    value.kind = ValueKind::boolean;
    value.integer = truth_value ? 1 : 0;
    return value;
}
constexpr Value integer(long long number) {
    Value value;
    value.kind = ValueKind::integer;
    value.integer = number;
    return value;
}
constexpr Value real(double number) {
    Value value;
    value.kind = ValueKind::real;
    value.real = number;
    return value;
}
constexpr Value text(const char* characters) {
    Value value;
    value.kind = ValueKind::text;
    value.text = characters;
    return value;
}
template <class... Items>
constexpr Value tuple(const Items&... items) {
    static_assert(sizeof...(Items) <= Value::kMaxItems, "a pooled tuple holds at most 4 items");
    Value value;
    value.kind = ValueKind::tuple;
    value.count = sizeof...(Items);
    std::size_t index = 0;
    ((value.items[index++] = items.scalar()), ...);
    return value;
}

// Whether `text` reads as an identifier: the texts that the pool interns,
// as the interpreter interns such constants of a code object.
constexpr bool is_identifier(const char* text) {
    if (text == nullptr || *text == '\0' || (*text >= '0' && *text <= '9')) {
        return false;
    }
    for (const char* c = text; *c != '\0'; ++c) {
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              *c == '_')) {
            return false;
        }
    }
    return true;
}

// One pooled number (or other value) that a body uses by name.
struct PooledValue {
    Value value;
    PyObject* object = nullptr;

    operator PyObject*() const noexcept { return object; }
};

// The PooledString fields of `strings`, in declaration order.
template <class Strings>
std::span<PooledString> string_table(Strings& strings) {
    static_assert(std::is_standard_layout_v<Strings> &&
                  sizeof(Strings) % sizeof(PooledString) == 0);
    return {reinterpret_cast<PooledString*>(&strings), sizeof(Strings) / sizeof(PooledString)};
}

// The PooledValue fields of `values`, in declaration order.
template <class Values>
std::span<PooledValue> value_table(Values& values) {
    static_assert(std::is_standard_layout_v<Values> && sizeof(Values) % sizeof(PooledValue) == 0);
    return {reinterpret_cast<PooledValue*>(&values), sizeof(Values) / sizeof(PooledValue)};
}

// The PyObject* fields of `constants`, in declaration order.
template <class Constants>
std::span<PyObject*> constant_slots(Constants& constants) {
    static_assert(std::is_standard_layout_v<Constants> &&
                  sizeof(Constants) % sizeof(PyObject*) == 0);
    return {reinterpret_cast<PyObject**>(&constants), sizeof(Constants) / sizeof(PyObject*)};
}

// One cached constant: `make` returns a new reference, stored in `*slot`
// once per process.
struct ConstantRecord {
    PyObject** slot;
    PyObject* (*make)();
};

}  // namespace tessaro::frame
