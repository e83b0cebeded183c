// Making the constant pool, and the pass that checks it is complete.
#include "frame/pool.h"

namespace tessaro::frame {

// Fills pool slots at load, then confirms that none stayed empty. The makers skip slots already
// filled and stop at the first failure with its exception pending, so a repeated load resumes
// where the last one stopped. check_filled belongs after both makers.
int make_strings(std::span<PooledString> strings) {
    for (PooledString& string : strings) {
        if (string.object != nullptr) {
            continue;
        }
        PyObject* made = string.intern ? PyUnicode_InternFromString(string.text)
                                       : PyUnicode_FromString(string.text);
        // The slot is set only once hashing succeeds, so a failed string stays empty and is made
        // again on the next attempt.
        if (made == nullptr || PyObject_Hash(made) == -1) {
            Py_XDECREF(made);
            return -1;
        }
        string.object = made;
    }
    return 0;
}

PyObject* new_pooled_tuple(std::span<PyObject* const* const> items) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (tuple == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        // PyTuple_SET_ITEM steals a reference, so the tuple gets its own; Py_NewRef needs a
        // non-null object, so each slot must be filled beforehand.
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), Py_NewRef(*items[i]));
    }
    return tuple;
}

int make_constants(std::span<const ConstantRecord> records) {
    for (const ConstantRecord& record : records) {
        // A row whose maker reads other slots must come after the rows that fill them.
        if (make_once(*record.slot, record.make) < 0) {
            return -1;
        }
    }
    return 0;
}

namespace {

[[gnu::cold, gnu::noinline]] int raise_empty_slot(const char* module_name, const char* kind,
                                                  std::size_t index, const char* text) {
    PyErr_Format(PyExc_SystemError, "%s: pooled %s %zu (%s) was never made", module_name, kind,
                 index, text != nullptr ? text : "no text");
    return -1;
}

}  // namespace

int check_filled(std::span<PooledString> strings, std::span<PyObject*> constants,
                 const char* module_name) {
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (strings[i].object == nullptr) [[unlikely]] {
            return raise_empty_slot(module_name, "string", i, strings[i].text);
        }
    }
    for (std::size_t i = 0; i < constants.size(); ++i) {
        if (constants[i] == nullptr) [[unlikely]] {
            // Constants carry no text, so the zero-based index identifies the field: 2 means the
            // third declared.
            return raise_empty_slot(module_name, "constant", i, nullptr);
        }
    }
    return 0;
}

}  // namespace tessaro::frame
