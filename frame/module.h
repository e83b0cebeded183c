// The frame for module authors: the one frame header that an extension
// module built on the frame includes, right after frame/python.h.
//
// It holds what a module's source uses, and nothing of the frame's own
// state:
//
// - owned references (Ref, Local);
// - the failure site of a function body and the traceback entries it adds;
// - the operations that function bodies are built from;
// - the constant pool's records: pooled strings, pooled values, cached
//   constants;
// - the description of a published function (one Parameter record per
//   parameter, one Function record per function) and the argument wrapper
//   that the frame derives from it at compile time;
// - the module description, with its statements.
//
// Everything else is private to frame/: loading.h (the process-wide state,
// the making of the pool, loading) and function.h (the function type, the
// entries of its objects and binding).
#pragma once

#include "frame/python.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace tessaro::frame {

// ===========================================================================
// Owned references
//
// Every object that module code creates or receives as a new reference is
// held in a Ref, so that each path out of a function, successful or failing,
// releases exactly what it took.

class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (or null, which marks a failure).
    explicit Ref(PyObject* owned) noexcept : ptr_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.ptr_, nullptr));
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // A new strong reference to a borrowed object.
    static Ref borrow(PyObject* borrowed) noexcept { return Ref(Py_XNewRef(borrowed)); }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Hands the reference to the caller.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

    // Replaces the held reference, releasing the old one after the new one is in place.
    void reset(PyObject* owned = nullptr) noexcept {
        PyObject* old = std::exchange(ptr_, owned);
        Py_XDECREF(old);
    }

private:
    PyObject* ptr_ = nullptr;
};

// A local variable of a function body that starts out as one of the call's
// arguments, borrowed (the caller holds it for the whole call), and may be
// rebound to values that the body owns.
class Local {
public:
    explicit Local(PyObject* argument) noexcept : value_(argument) {}
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;

    PyObject* get() const noexcept { return value_; }

    // Binds a new reference; the value bound before is released after.
    void rebind(Ref owned) noexcept {
        value_ = owned.get();
        owned_ = std::move(owned);
    }

private:
    PyObject* value_;
    Ref owned_;
};

// ===========================================================================
// Failure sites and traceback entries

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

// ===========================================================================
// Body operations
//
// What function bodies are built from. Each follows the interpreter's
// convention: an object-making operation returns a new reference, or null
// with an exception pending; a status operation returns 0 (or a truth
// value), or -1 with an exception pending. Exceptions of the objects that
// are called pass through unchanged. Each names below the rule it follows
// and the CPython function it mirrors; tests/test_body_operations.py
// compares each with that function wherever the two agree.

// Reads a module global. Rule: the namespace dict with the name's stored
// hash, then the `builtins` module itself (not the namespace's
// `__builtins__` entry), else NameError "name '%U' is not defined". Mirrors
// the evaluation loop's LOAD_GLOBAL instruction (Python/ceval.c).
PyObject* get_global(PyObject* name);
// Reads a built-in by name, the `builtins` module only, with the same
// NameError; the builtins that a module resolves once at load.
PyObject* get_builtin(PyObject* name);

// The recursion guard's message suffix for calls, that of the interpreter's
// generic call path (Objects/call.c).
inline constexpr const char kCallGuard[] = " while calling a Python object";

// Calls `callable` with positional arguments only. Rule: a built-in function
// of the no-argument convention called with no arguments, or of the
// one-argument convention with one, is called straight through its C
// implementation, and so is an object without vectorcall called with no
// arguments, through its call slot and the empty tuple; each such direct
// call runs inside the recursion guard, and a callee that returns null
// without an error raises SystemError "NULL result without error in
// PyObject_Call". Everything else goes through PyObject_Vectorcall. Mirrors
// `cfunction_vectorcall_NOARGS` and `cfunction_vectorcall_O`
// (Objects/methodobject.c), and the interpreter's call through the call
// slot with its check of the result (Objects/call.c).
PyObject* call(PyObject* callable, PyObject* const* args, size_t nargs);
inline PyObject* call0(PyObject* callable) { return call(callable, nullptr, 0); }
inline PyObject* call1(PyObject* callable, PyObject* arg) { return call(callable, &arg, 1); }

// A cached no-argument method of a built-in type (framepack's `str.lower`).
// Rule: on its first use the method is looked up as the type's attribute
// and called generically; its C implementation is then kept, and later uses
// call it directly with the value as self, inside the recursion guard. An
// instance of a subclass calls the method that it has itself. Mirrors the
// call of a method descriptor, `method_vectorcall_NOARGS`
// (Objects/descrobject.c).
struct CachedMethod {
    PyTypeObject* type;
    PyObject* const* name;  // the pooled name
    PyCFunction implementation = nullptr;
};
PyObject* call_cached_method(CachedMethod& method, PyObject* self);

// Raises an exception instance, or an instance of an exception class made
// by calling it with no arguments; anything else raises TypeError "raise:
// exception class must be a subclass of BaseException". Always returns null.
// Mirrors `do_raise` (Python/ceval.c) without cause or traceback.
PyObject* raise_object(PyObject* exception);

// Unpacks into exactly `count` values. Rule: an exact tuple or list is read
// without an iterator; anything else is iterated, at most `count` + 1 times,
// an ended iteration passing only with nothing or a StopIteration pending.
// Too many raise ValueError "too many values to unpack (expected %zd)", too
// few "need more than %zd value%.1s to unpack". Mirrors `unpack_iterable`
// (Python/ceval.c), whose messages differ.
int unpack_other(PyObject* iterable, Ref* out, Py_ssize_t count);

// Unpacks `iterable` into exactly `count` new references in `out` (empty on
// entry). Returns 0, or -1 with nothing left in `out`.
inline int unpack_exact(PyObject* iterable, Ref* out, Py_ssize_t count) {
    if (PyTuple_CheckExact(iterable) && PyTuple_GET_SIZE(iterable) == count) [[likely]] {
        for (Py_ssize_t i = 0; i < count; ++i) {
            out[i] = Ref(Py_NewRef(PyTuple_GET_ITEM(iterable, i)));
        }
        return 0;
    }
    return unpack_other(iterable, out, count);
}

// `object[key]`. Rule: the mapping subscript, then the sequence item with
// the key converted to an index (IndexError "cannot fit '%.200s' into an
// index-sized integer"; a negative index gets the length added), then a
// class's `__class_getitem__`, else TypeError "'%.200s' object is not
// subscriptable". Mirrors PyObject_GetItem and PySequence_GetItem
// (Objects/abstract.c).
PyObject* get_item(PyObject* object, PyObject* key);
// `object[:2]` with the pool's constant slice. Rule: the mapping subscript
// only, else TypeError "'%.200s' object is unsliceable". Mirrors
// PyObject_GetItem with a slice key, without the sequence fallback.
PyObject* get_slice(PyObject* object, PyObject* slice);

// `pieces[0] + pieces[1] + ...`. Rule: exact str pieces are joined into one
// string allocated once at its final size and width, with OverflowError
// "join() result is too long for a Python string" past the largest length;
// otherwise they are added left to right with `+`, so that a str subclass's
// own `__add__` and `__radd__` take part. Mirrors the array join behind
// `str.join` (Objects/unicodeobject.c) with an empty separator.
PyObject* concatenate(PyObject* const* pieces, Py_ssize_t count);

// Truth value: 1, 0, or -1 with an exception pending. Rule: True, False and
// None by identity, anything else by the truth protocol. Mirrors
// PyObject_IsTrue (Objects/object.c).
inline int truth(PyObject* value) {
    if (value == Py_True) {
        return 1;
    }
    if (value == Py_False || value == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(value);
}

struct PooledValue;

// `value == constant` for the pooled int `constant`: 1, 0, or -1 with an
// exception pending. Rule: the constant itself is equal; an exact int or
// float is compared by value; anything else through `==` and the truth of
// its result. Mirrors PyObject_RichCompareBool(value, constant, Py_EQ)
// (Objects/object.c).
int equals_int_constant(PyObject* value, const PooledValue& constant);

// ===========================================================================
// The constant pool
//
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
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
              (*c >= '0' && *c <= '9') || *c == '_')) {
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

// ===========================================================================
// Published functions
//
// A module describes each function once, in one Function record, with one
// Parameter record per parameter; `define<record>` among its statements
// publishes it. From the record the frame derives, at compile time, the
// parameter table that binding uses, the static method record, the
// argument wrapper, the variable names of the code object and the defaults
// tuple; the texts and values are made into pool objects at load.

// The built-in type that an argument must be of, if any. (Whether there is
// one is a flag of its own, since the address of a type from the
// interpreter is not a constant that every build can compare with null.)
struct TypeTest {
    PyTypeObject* type = nullptr;
    bool present = false;

    constexpr TypeTest() = default;
    constexpr TypeTest(PyTypeObject* expected) : type(expected), present(true) {}
};

// One parameter: its name, its default (none: a required parameter), the
// built-in type that its argument must be of (none: no test), and its
// `__annotations__` entry (none: not annotated).
struct Parameter {
    const char* name;
    Value default_value = {};
    TypeTest type_test = {};
    const char* annotation = nullptr;
};

template <class Body>
struct Function {
    const char* name;            // bare name, as the method record and binding errors show it
    const char* traceback_name;  // module name and qualified name
    const char* source_path;
    std::span<const Parameter> parameters;  // in order; the ones with defaults last
    std::span<const char* const> locals;    // the body's other locals, in order
    const char* return_annotation;          // `__annotations__["return"]`, or null
    int def_line;
    std::span<const int> step_lines;  // the body's lines, ascending
    int location_table_length;        // of the code object
    const char* doc;
    // Called with one bound value per parameter, in order, and the failure
    // site; returns a new reference, or null after setting the site's line.
    Body body;
};

struct CallEvents;  // a function's monitoring scope, private to the frame

// What the frame keeps of one published function: derived from its Function
// record at compile time, completed with pool objects at load. Every part
// of the frame reads the function through it: binding, the code object, the
// function object (whose method record is `method`) and its entries.
struct Published {
    PyMethodDef method;  // first: a function object's method record points here
    const char* traceback_name;
    const char* source_path;
    int def_line;
    std::span<const Parameter> parameters;
    std::size_t required;  // the leading parameters without a default
    std::span<const char* const> locals;
    const char* return_annotation;
    std::span<const int> step_lines;
    int location_table_length;
    // Made at load, once per process.
    std::span<PyObject*> variable_names;  // interned: the parameters, then the other locals
    PyObject* name = nullptr;             // interned bare name, also the qualified name
    PyObject* defaults = nullptr;         // the defaults tuple, of pooled values
    PyObject* code = nullptr;             // the introspection code object
    CallEvents* events = nullptr;

    // The pooled default of parameter `index`, one of the trailing optional ones.
    PyObject* default_at(std::size_t index) const {
        return PyTuple_GET_ITEM(defaults, static_cast<Py_ssize_t>(index - required));
    }
};
static_assert(std::is_standard_layout_v<Published> && offsetof(Published, method) == 0,
              "a function object's method record pointer leads to its Published record");

// Binds a call into `values` (one slot per parameter, all null on entry).
// The values are borrowed: positional and keyword values from the caller,
// which holds them for the whole call (the generic call slot holds those it
// takes from a keyword dict), defaults from the pool. Returns 0, or -1 with
// the binding error pending.
int bind_arguments(const Published& function, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** values);
// Raises the error of a failing type test of parameter `index`: TypeError,
// with the subclass note attached for an instance of a subclass. Always -1.
[[gnu::cold, gnu::noinline]] int raise_argument_type(const Published& function,
                                                     std::size_t index, PyObject* value);

// Whether `type` passes a test that expects `expected`.
inline bool passes_type_test(PyTypeObject* type, PyTypeObject* expected) {
#if TESSARO_EXACT_ARG_TYPES
    return type == expected;
#else
    return PyType_IsSubtype(type, expected);
#endif
}

namespace description {

constexpr bool same_text(const char* a, const char* b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

constexpr std::size_t required_count(std::span<const Parameter> parameters) {
    std::size_t count = 0;
    while (count < parameters.size() && !parameters[count].default_value.present()) {
        ++count;
    }
    return count;
}

constexpr bool defaults_last(std::span<const Parameter> parameters) {
    for (std::size_t i = required_count(parameters); i < parameters.size(); ++i) {
        if (!parameters[i].default_value.present()) {
            return false;
        }
    }
    return true;
}

constexpr bool names_are_identifiers(std::span<const Parameter> parameters,
                                     std::span<const char* const> locals) {
    for (const Parameter& parameter : parameters) {
        if (!is_identifier(parameter.name)) {
            return false;
        }
    }
    for (const char* local : locals) {
        if (!is_identifier(local)) {
            return false;
        }
    }
    return true;
}

constexpr bool names_unique(std::span<const Parameter> parameters,
                            std::span<const char* const> locals) {
    auto name = [&](std::size_t i) {
        return i < parameters.size() ? parameters[i].name : locals[i - parameters.size()];
    };
    std::size_t count = parameters.size() + locals.size();
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = i + 1; j < count; ++j) {
            if (same_text(name(i), name(j))) {
                return false;
            }
        }
    }
    return true;
}

constexpr bool values_poolable(std::span<const Parameter> parameters) {
    for (const Parameter& parameter : parameters) {
        const Value& value = parameter.default_value;
        if (value.kind == ValueKind::text && value.text == nullptr) {
            return false;
        }
        for (std::size_t i = 0; i < value.count; ++i) {
            if (value.items[i].kind == ValueKind::absent || value.items[i].kind == ValueKind::tuple ||
                (value.items[i].kind == ValueKind::text && value.items[i].text == nullptr)) {
                return false;
            }
        }
    }
    return true;
}

// The indices of the parameters that have a type test, in order.
template <const auto& function>
constexpr auto type_tested() {
    constexpr std::size_t count = [] {
        std::size_t n = 0;
        for (const Parameter& parameter : function.parameters) {
            n += parameter.type_test.present ? 1 : 0;
        }
        return n;
    }();
    std::array<std::size_t, count> tested{};
    std::size_t next = 0;
    for (std::size_t i = 0; i < function.parameters.size(); ++i) {
        if (function.parameters[i].type_test.present) {
            tested[next++] = i;
        }
    }
    return tested;
}

}  // namespace description

// The frame's part of one published function, derived from `function`.
template <const auto& function>
struct Publication {
    static constexpr std::size_t kParameters = function.parameters.size();
    static constexpr std::size_t kRequired = description::required_count(function.parameters);

    static_assert(kParameters > 0, "a published function has parameters");
    static_assert(description::defaults_last(function.parameters),
                  "the parameters with a default come after every one without");
    static_assert(description::names_unique(function.parameters, function.locals),
                  "the names of the parameters and the other locals are unique");
    static_assert(description::names_are_identifiers(function.parameters, function.locals),
                  "parameter and local names are identifiers");
    static_assert(description::values_poolable(function.parameters),
                  "a default is a value the pool can make: a tuple holds scalars only");

    static inline PyObject* variable_names[kParameters + function.locals.size()] = {};

    // The argument wrapper, the method record's implementation: binds the
    // call to the parameters, runs their type tests, then calls the body
    // with one bound value per parameter, in order, and the failure site.
    // The body returns a new reference, or null after setting the site's
    // line; the wrapper then adds the traceback entry. The function object's
    // vectorcall entry (frame/call.cpp) runs it inside the recursion guards
    // and the monitoring events.
    static PyObject* argument_wrapper(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
        PyObject* values[kParameters];
        if (kwnames == nullptr && nargs >= static_cast<Py_ssize_t>(kRequired) &&
            nargs <= static_cast<Py_ssize_t>(kParameters)) [[likely]] {
            for (std::size_t i = 0; i < kParameters; ++i) {
                values[i] = static_cast<Py_ssize_t>(i) < nargs
                                ? args[i]
                                : PyTuple_GET_ITEM(record.defaults,
                                                   static_cast<Py_ssize_t>(i - kRequired));
            }
        } else {
            std::fill(values, values + kParameters, nullptr);
            if (bind_arguments(record, args, nargs, kwnames, values) < 0) {
                add_traceback(function.traceback_name, function.def_line, function.source_path);
                return nullptr;
            }
        }
        static constexpr auto kTested = description::type_tested<function>();
        for (std::size_t i : kTested) {
            if (!passes_type_test(Py_TYPE(values[i]), function.parameters[i].type_test.type))
                [[unlikely]] {
                raise_argument_type(record, i, values[i]);
                return nullptr;
            }
        }
        FailureSite site{function.traceback_name, function.source_path};
        PyObject* result = [&]<std::size_t... index>(std::index_sequence<index...>) {
            return function.body(values[index]..., site);
        }(std::make_index_sequence<kParameters>{});
        if (result == nullptr) [[unlikely]] {
            return site.report();
        }
        return result;
    }

    static inline Published record = {
        .method =
            {
                .ml_name = function.name,
                .ml_meth = reinterpret_cast<PyCFunction>(
                    reinterpret_cast<void (*)()>(&argument_wrapper)),
                .ml_flags = METH_FASTCALL | METH_KEYWORDS,
                .ml_doc = function.doc,
            },
        .traceback_name = function.traceback_name,
        .source_path = function.source_path,
        .def_line = function.def_line,
        .parameters = function.parameters,
        .required = kRequired,
        .locals = function.locals,
        .return_annotation = function.return_annotation,
        .step_lines = function.step_lines,
        .location_table_length = function.location_table_length,
        .variable_names = variable_names,
    };
};

// ===========================================================================
// Modules

// One statement at one source line: `import module as alias`,
// `from ..module import names...`, or the `def` of `function`.
struct Statement {
    int line;
    PyObject* const* module = nullptr;
    PyObject* const* alias = nullptr;
    std::span<PyObject* const* const> names = {};
    Published* function = nullptr;
};

constexpr Statement import_as(int line, PyObject* const* module, PyObject* const* alias) {
    return {.line = line, .module = module, .alias = alias};
}
constexpr Statement import_from(int line, PyObject* const* module,
                                std::span<PyObject* const* const> names) {
    return {.line = line, .module = module, .names = names};
}

// The `def` statement of `function`, at its line.
template <const auto& function>
inline constexpr Statement define = {.line = function.def_line,
                                 .function = &Publication<function>::record};

struct ModuleDescription {
    const char* short_name;           // "shape"
    const char* full_name;            // "tessaro.draw.shape"
    const char* source_path;          // "src/tessaro_source/draw/shape"
    const char* init_traceback_name;  // "init tessaro.draw.shape"
    std::span<PooledString> strings;  // the strings that its bodies and statements use
    std::span<PooledValue> numbers;   // the numbers that its bodies use
    // Builtins resolved once, then cached constants, made in this order;
    // the functions' defaults tuples and code objects follow them.
    std::span<const ConstantRecord> constants;
    // The slots of `constants`, checked once the pool is made.
    std::span<PyObject*> constant_slots;
    // The module's statements in source order; its functions are the ones
    // that the `def` statements publish.
    std::span<const Statement> statements;
};

// The module's definition, for the module that `module` describes (one per
// extension module, each with its own copy of the frame): named after it, no
// methods (the execute step publishes the functions), no per-module state,
// and exactly the create and execute slots. The init entry point returns it
// through PyModuleDef_Init.
PyModuleDef* module_definition(const ModuleDescription& module);

}  // namespace tessaro::frame
