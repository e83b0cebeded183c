// Published functions: the records that describe one (Parameter, Function),
// the compile-time checks of those records, and what the frame derives from
// them (Publication: the Published record and the argument wrapper, whose
// slow path, binding, is in frame/call.cpp). Part of what a module author
// writes (frame/module.h includes it).
#pragma once

#include "frame/constants.h"
#include "frame/location_table.h"
#include "frame/traceback.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

namespace tessaro::frame {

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
[[gnu::cold, gnu::noinline]] int raise_argument_type(const Published& function, std::size_t index,
                                                     PyObject* value);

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
            if (value.items[i].kind == ValueKind::absent ||
                value.items[i].kind == ValueKind::tuple ||
                (value.items[i].kind == ValueKind::text && value.items[i].text == nullptr)) {
                return false;
            }
        }
    }
    return true;
}

// Whether the step lines ascend, each once, below the `def` line.
constexpr bool steps_follow_def(int def_line, std::span<const int> step_lines) {
    int previous = def_line;
    for (int line : step_lines) {
        if (line <= previous) {
            return false;
        }
        previous = line;
    }
    return def_line > 0;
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

    // The numbers that tracebacks and the code object show: checked here,
    // so that a misfit stops the build rather than the import. How to choose
    // them: "A new function's numbers" in CONTRIBUTING.md.
    static_assert(description::steps_follow_def(function.def_line, function.step_lines),
                  "the def line is positive and the step lines ascend below it, each once: "
                  "list the body's lines in source order, after the def line");
    static constexpr int kLocationTableLength = function.location_table_length;
    static constexpr int kSmallestLocationTableLength =
        location_table::smallest_length(function.def_line, function.step_lines);
    static_assert(kLocationTableLength >= kSmallestLocationTableLength,
                  "the location table length does not fit the def line and step lines: "
                  "choose a length of at least the right-hand number of the comparison below "
                  "(2 bytes for the def line, 3 for each step 0 to 2 lines down, more for a "
                  "longer one), but not that number plus 1; see \"A new function's numbers\" "
                  "in CONTRIBUTING.md");
    static_assert(kLocationTableLength != kSmallestLocationTableLength + 1,
                  "the location table length is 1 byte more than the def line and step lines "
                  "take, which no entry can pad: choose the length before or any length after");
    static_assert(kLocationTableLength < kSmallestLocationTableLength ||
                      kLocationTableLength == kSmallestLocationTableLength + 1 ||
                      location_table::fits(function.def_line, function.step_lines,
                                           kLocationTableLength),
                  "the location table length needs more entries than a table holds (512): "
                  "choose a smaller length");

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
                values[i] =
                    static_cast<Py_ssize_t>(i) < nargs
                        ? args[i]
                        : PyTuple_GET_ITEM(record.defaults, static_cast<Py_ssize_t>(i - kRequired));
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
                .ml_meth =
                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&argument_wrapper)),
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

}  // namespace tessaro::frame
