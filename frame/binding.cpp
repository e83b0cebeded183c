// Call binding: positional and keyword arguments bound to a function's
// parameter table, and the argument type tests.
#include "frame/binding.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace tessaro::frame {

// ---------------------------------------------------------------------------
// Binding

namespace {

Py_ssize_t parameter_count(const Signature& signature) {
    return static_cast<Py_ssize_t>(signature.parameter_names.size());
}

Py_ssize_t required_count(const Signature& signature) {
    return static_cast<Py_ssize_t>(signature.required());
}

[[gnu::cold, gnu::noinline]] int raise_positional_count(const Signature& signature,
                                                        Py_ssize_t given) {
    bool too_few = given < required_count(signature);
    Py_ssize_t expected = too_few ? required_count(signature) : parameter_count(signature);
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 signature.name, too_few ? "at least" : "at most", expected,
                 expected == 1 ? "" : "s", given);
    return -1;
}

[[gnu::cold, gnu::noinline]] int raise_multiple_values(const Signature& signature,
                                                       PyObject* keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                 signature.name, keyword);
    return -1;
}

[[gnu::cold, gnu::noinline]] int raise_unexpected_keyword(const Signature& signature,
                                                          PyObject* keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.name,
                 keyword);
    return -1;
}

PyObject* parameter_name(const Signature& signature, Py_ssize_t index) {
    return *signature.parameter_names[static_cast<std::size_t>(index)];
}

// Content comparison of an exact str with a pooled name, cheapest test
// first. Every pooled name has its hash cached, so hashing it costs a read.
bool same_text(PyObject* keyword, Py_hash_t keyword_hash, PyObject* name) {
    return PyObject_Hash(name) == keyword_hash &&
           PyUnicode_GET_LENGTH(name) == PyUnicode_GET_LENGTH(keyword) &&
           PyUnicode_KIND(name) == PyUnicode_KIND(keyword) &&
           std::memcmp(PyUnicode_DATA(name), PyUnicode_DATA(keyword),
                       static_cast<size_t>(PyUnicode_GET_LENGTH(keyword)) *
                           PyUnicode_KIND(keyword)) == 0;
}

// Binds `value` to parameter `index`, unless a keyword bound it already.
int bind_keyword_at(const Signature& signature, Py_ssize_t index, PyObject* keyword,
                    PyObject* value, PyObject** values) {
    if (values[index] != nullptr) {
        return raise_multiple_values(signature, keyword);
    }
    values[index] = value;
    return 0;
}

// The first position from `begin` to `end` that passes `test`, else -1.
template <class Test>
Py_ssize_t find_in(Py_ssize_t begin, Py_ssize_t end, Test test) {
    for (Py_ssize_t i = begin; i < end; ++i) {
        if (test(i)) {
            return i;
        }
    }
    return -1;
}

// The open position that passes `test`. The search starts at `hint`, just
// after the previous keyword's parameter, since keywords mostly come in
// parameter order, and wraps around to the first open position.
template <class Test>
Py_ssize_t find_open(const Signature& signature, Py_ssize_t nargs, Py_ssize_t hint, Test test) {
    Py_ssize_t found = find_in(hint, parameter_count(signature), test);
    return found >= 0 ? found : find_in(nargs, hint, test);
}

// Finds the parameter of a str-subclass keyword with `==`. -2 on error.
Py_ssize_t find_by_equality(const Signature& signature, PyObject* keyword, Py_ssize_t begin,
                            Py_ssize_t end) {
    for (Py_ssize_t i = begin; i < end; ++i) {
        int equal = PyObject_RichCompareBool(keyword, parameter_name(signature, i), Py_EQ);
        if (equal < 0) {
            return -2;
        }
        if (equal) {
            return i;
        }
    }
    return -1;
}

int match_keyword(const Signature& signature, PyObject* keyword, PyObject* value,
                  Py_ssize_t nargs, Py_ssize_t& hint, PyObject** values) {
    Py_ssize_t open = find_open(signature, nargs, hint, [&](Py_ssize_t i) {
        return parameter_name(signature, i) == keyword;
    });
    Py_ssize_t taken = -1;
    if (open < 0 && PyUnicode_CheckExact(keyword)) {
        Py_hash_t hash = PyObject_Hash(keyword);
        if (hash == -1) {
            return -1;
        }
        auto same = [&](Py_ssize_t i) {
            return same_text(keyword, hash, parameter_name(signature, i));
        };
        open = find_open(signature, nargs, hint, same);
        taken = open >= 0 ? -1 : find_in(0, nargs, same);
    } else if (open < 0 && PyUnicode_Check(keyword)) {
        open = find_by_equality(signature, keyword, nargs, parameter_count(signature));
        if (open == -2) {
            return -1;
        }
        taken = open >= 0 ? -1 : find_by_equality(signature, keyword, 0, nargs);
        if (taken == -2) {
            return -1;
        }
    } else if (open < 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", signature.name);
        return -1;
    }
    if (open >= 0) {
        hint = open + 1;
        return bind_keyword_at(signature, open, keyword, value, values);
    }
    if (taken >= 0) {
        return raise_multiple_values(signature, keyword);
    }
    return raise_unexpected_keyword(signature, keyword);
}

void fill_defaults(const Signature& signature, PyObject** values, Py_ssize_t from) {
    for (Py_ssize_t i = from; i < parameter_count(signature); ++i) {
        if (values[i] == nullptr) {
            auto optional = static_cast<std::size_t>(i - required_count(signature));
            values[i] = *signature.defaults[optional];
        }
    }
}

// Attaches `note` to the pending exception; a failure to do so is dropped.
void attach_note(PyObject* note) {
    PyObject* exception = PyErr_GetRaisedException();
    PyObject* result = PyObject_CallMethodOneArg(exception, names.add_note, note);
    if (result == nullptr) {
        PyErr_Clear();
    }
    Py_XDECREF(result);
    PyErr_SetRaisedException(exception);
}

}  // namespace

int bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** values) {
    Py_ssize_t nkeywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkeywords == 0) {
        if (nargs < required_count(signature) || nargs > parameter_count(signature)) {
            return raise_positional_count(signature, nargs);
        }
        std::copy(args, args + nargs, values);
        fill_defaults(signature, values, nargs);
        return 0;
    }
    if (nargs > parameter_count(signature)) {
        return raise_positional_count(signature, nargs);
    }
    std::copy(args, args + nargs, values);
    Py_ssize_t hint = nargs;
    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        if (match_keyword(signature, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, hint,
                          values) < 0) {
            return -1;
        }
    }
    fill_defaults(signature, values, required_count(signature));
    for (Py_ssize_t i = nargs; i < required_count(signature); ++i) {
        if (values[i] == nullptr) {
            return raise_positional_count(signature, i);
        }
    }
    return 0;
}

int raise_argument_type(const Signature& signature, const TypeTest& test, PyObject* value) {
    if (test.expected == nullptr) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        return -1;
    }
    PyTypeObject* type = Py_TYPE(value);
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 PyUnicode_AsUTF8(*signature.parameter_names[test.parameter]),
                 test.expected->tp_name, type->tp_name);
    if (test.note != nullptr && PyType_IsSubtype(type, test.expected)) {
        attach_note(*test.note);
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Native call depth

int raise_native_recursion() {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", kCallGuard);
    return -1;
}

std::uintptr_t find_stack_bottom() {
    std::uintptr_t bottom = UINTPTR_MAX;
    std::uintptr_t margin = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* lowest = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attributes, &lowest, &size) == 0 && size > 0) {
            bottom = reinterpret_cast<std::uintptr_t>(lowest);
            margin = std::min<std::uintptr_t>(kStackMargin, size / kSmallStackShare);
        }
        pthread_attr_destroy(&attributes);
    }
    native_calls.stack_bottom = bottom;
    native_calls.stack_margin = margin;
    return bottom;
}

}  // namespace tessaro::frame
