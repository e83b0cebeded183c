// The constant pool: the module's strings and numbers, the texts and values
// of its function records, the check that the pool is complete, and the
// introspection code objects of the published functions.
#include "frame/location_table.h"
#include "frame/pool.h"
#include "frame/ref.h"
#include "frame/state.h"

#include <opcode.h>

#include <cmath>
#include <cstring>

namespace tessaro::frame {

// ---------------------------------------------------------------------------
// Strings and values

namespace {

PyObject* new_hashed_text(const char* text, bool intern) {
    PyObject* made = intern ? PyUnicode_InternFromString(text) : PyUnicode_FromString(text);
    if (made == nullptr || PyObject_Hash(made) == -1) {
        Py_XDECREF(made);
        return nullptr;
    }
    return made;
}

bool same_scalar(const ScalarValue& a, const ScalarValue& b) {
    if (a.kind != b.kind) {
        return false;
    }
    switch (a.kind) {
        case ValueKind::boolean:
        case ValueKind::integer: return a.integer == b.integer;
        case ValueKind::real:
            // 0.0 and -0.0 are two constants, as in a code object.
            return a.real == b.real && std::signbit(a.real) == std::signbit(b.real);
        case ValueKind::text: return std::strcmp(a.text, b.text) == 0;
        default: return true;
    }
}

bool same_value(const Value& a, const Value& b) {
    if (!same_scalar(a.scalar(), b.scalar()) || a.count != b.count) {
        return false;
    }
    for (std::size_t i = 0; i < a.count; ++i) {
        if (!same_scalar(a.items[i], b.items[i])) {
            return false;
        }
    }
    return true;
}

// The objects that the frame made from the records' texts and values, kept
// for the life of the process so that equal ones are made once.
struct MadeValue {
    Value value;
    PyObject* object;  // owned
};

struct MadeValues {
    MadeValue* entries = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;

    PyObject* find(const Value& value) const {
        for (std::size_t i = 0; i < count; ++i) {
            if (same_value(entries[i].value, value)) {
                return entries[i].object;
            }
        }
        return nullptr;
    }

    // Keeps `object` (a new reference) as the one of `value`; null, with the
    // object released and MemoryError pending, when the table cannot grow.
    PyObject* keep(const Value& value, PyObject* object) {
        if (count == capacity) {
            std::size_t grown = capacity + 16;
            auto* larger =
                static_cast<MadeValue*>(PyMem_Realloc(entries, grown * sizeof(MadeValue)));
            if (larger == nullptr) {
                Py_DECREF(object);
                PyErr_NoMemory();
                return nullptr;
            }
            entries = larger;
            capacity = grown;
        }
        entries[count++] = {value, object};
        return object;
    }
};

MadeValues made_values;

PyObject* find_module_string(const char* text, bool intern, std::span<PooledString> strings) {
    for (const PooledString& string : strings) {
        if (string.object != nullptr && string.intern == intern &&
            std::strcmp(string.text, text) == 0) {
            return string.object;
        }
    }
    return nullptr;
}

PyObject* new_scalar(const ScalarValue& scalar, std::span<PooledValue> numbers,
                     std::span<PooledString> strings);

// A new reference to the object of `value`, whose items are pooled.
PyObject* new_value(const Value& value, std::span<PooledValue> numbers,
                    std::span<PooledString> strings) {
    if (value.kind != ValueKind::tuple) {
        return new_scalar(value.scalar(), numbers, strings);
    }
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(value.count)));
    if (!tuple) {
        return nullptr;
    }
    for (std::size_t i = 0; i < value.count; ++i) {
        PyObject* pooled = pooled_value(Value::of(value.items[i]), numbers, strings);
        if (pooled == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(pooled));
    }
    return tuple.release();
}

PyObject* new_scalar(const ScalarValue& scalar, std::span<PooledValue>,
                     std::span<PooledString> strings) {
    switch (scalar.kind) {
        case ValueKind::none: return Py_NewRef(Py_None);
        case ValueKind::boolean: return Py_NewRef(scalar.integer != 0 ? Py_True : Py_False);
        case ValueKind::integer: return PyLong_FromLongLong(scalar.integer);
        case ValueKind::real: return PyFloat_FromDouble(scalar.real);
        case ValueKind::text: return Py_XNewRef(pooled_text(scalar.text, strings));
        default: PyErr_SetString(PyExc_SystemError, "a pooled value has no kind"); return nullptr;
    }
}

}  // namespace

int make_strings(std::span<PooledString> strings) {
    for (PooledString& string : strings) {
        if (string.object == nullptr) {
            string.object = new_hashed_text(string.text, string.intern);
            if (string.object == nullptr) {
                return -1;
            }
        }
    }
    return 0;
}

PyObject* pooled_text(const char* text, std::span<PooledString> strings) {
    bool intern = is_identifier(text);
    if (PyObject* found = find_module_string(text, intern, strings)) {
        return found;
    }
    Value key = frame::text(text);
    if (PyObject* found = made_values.find(key)) {
        return found;
    }
    PyObject* made = new_hashed_text(text, intern);
    return made != nullptr ? made_values.keep(key, made) : nullptr;
}

int make_values(std::span<PooledValue> values) {
    for (PooledValue& value : values) {
        if (value.object == nullptr) {
            value.object = new_value(value.value, {}, {});
            if (value.object == nullptr) {
                return -1;
            }
        }
    }
    return 0;
}

PyObject* pooled_value(const Value& value, std::span<PooledValue> numbers,
                       std::span<PooledString> strings) {
    if (value.kind == ValueKind::text) {
        return pooled_text(value.text, strings);
    }
    for (const PooledValue& number : numbers) {
        if (number.object != nullptr && same_value(number.value, value)) {
            return number.object;
        }
    }
    if (PyObject* found = made_values.find(value)) {
        return found;
    }
    PyObject* made = new_value(value, numbers, strings);
    return made != nullptr ? made_values.keep(value, made) : nullptr;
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

int check_filled(std::span<PooledString> strings, std::span<PooledValue> values,
                 std::span<PyObject*> constants, const char* module_name) {
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (strings[i].object == nullptr) [[unlikely]] {
            return raise_empty_slot(module_name, "string", i, strings[i].text);
        }
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].object == nullptr) [[unlikely]] {
            return raise_empty_slot(module_name, "value", i, nullptr);
        }
    }
    for (std::size_t i = 0; i < constants.size(); ++i) {
        if (constants[i] == nullptr) [[unlikely]] {
            return raise_empty_slot(module_name, "constant", i, nullptr);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// A published function's pool entries

int make_function_names(Published& function) {
    if (make_once(function.name, [&] { return new_hashed_text(function.method.ml_name, true); }) <
        0) {
        return -1;
    }
    std::size_t parameters = function.parameters.size();
    for (std::size_t i = 0; i < function.variable_names.size(); ++i) {
        const char* text =
            i < parameters ? function.parameters[i].name : function.locals[i - parameters];
        if (make_once(function.variable_names[i], [&] { return new_hashed_text(text, true); }) <
            0) {
            return -1;
        }
    }
    return 0;
}

int make_defaults(Published& function, std::span<PooledValue> numbers,
                  std::span<PooledString> strings) {
    return make_once(function.defaults, [&]() -> PyObject* {
        std::size_t optional = function.parameters.size() - function.required;
        Ref defaults(PyTuple_New(static_cast<Py_ssize_t>(optional)));
        if (!defaults) {
            return nullptr;
        }
        for (std::size_t i = 0; i < optional; ++i) {
            PyObject* value = pooled_value(function.parameters[function.required + i].default_value,
                                           numbers, strings);
            if (value == nullptr) {
                return nullptr;
            }
            PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(i), Py_NewRef(value));
        }
        return defaults.release();
    });
}

// ---------------------------------------------------------------------------
// Introspection code objects, with location tables in the interpreter's own
// format

namespace {

// Writes a location table in the interpreter's format (3.11 and later).
class LocationTableWriter {
public:
    explicit LocationTableWriter(unsigned char* out) : out_(out) {}

    // Same line as the previous entry, column range on one line: 2 bytes.
    void same_line(int units, int column, int width) {
        header(column / 8, units);
        byte(static_cast<unsigned>(((column % 8) << 4) | width));
    }
    // The line moves down by 0, 1 or 2: 3 bytes.
    void next_line(int units, int delta, int column, int end_column) {
        header(10 + delta, units);
        byte(static_cast<unsigned>(column));
        byte(static_cast<unsigned>(end_column));
    }
    // Any line move.
    void any_line(int units, int delta, int column, int end_column) {
        header(14, units);
        signed_varint(delta);
        varint(0);
        varint(static_cast<unsigned>(column + 1));
        varint(static_cast<unsigned>(end_column + 1));
    }

private:
    void header(int code, int units) {
        byte(0x80u | static_cast<unsigned>(code << 3) | static_cast<unsigned>(units - 1));
    }
    void byte(unsigned value) { out_[position_++] = static_cast<unsigned char>(value); }
    void varint(unsigned value) {
        while (value >= 64) {
            byte(0x40u | (value & 63u));
            value >>= 6;
        }
        byte(value);
    }
    void signed_varint(int value) {
        varint(static_cast<unsigned>(value < 0 ? (-value << 1) | 1 : value << 1));
    }

    unsigned char* out_;
    int position_ = 0;
};

using location_table::EntryForm;
using location_table::kBodyColumn;
using location_table::kBodyEndColumn;
using location_table::PlannedEntry;

PyObject* make_location_table(const Published& function, int units) {
    PlannedEntry plan[location_table::kMaxEntries];
    int count = location_table::plan(function.def_line, function.step_lines,
                                     function.location_table_length, units, plan);
    if (count < 0) {
        PyErr_SetString(PyExc_SystemError, "location table does not fit its length");
        return nullptr;
    }
    PyObject* table = PyBytes_FromStringAndSize(nullptr, function.location_table_length);
    if (table == nullptr) {
        return nullptr;
    }
    LocationTableWriter writer(reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(table)));
    for (int i = 0; i < count; ++i) {
        const PlannedEntry& entry = plan[i];
        switch (entry.form) {
            case EntryForm::same_line:
                writer.same_line(entry.units, kBodyColumn, kBodyEndColumn - kBodyColumn);
                break;
            case EntryForm::next_line:
                writer.next_line(entry.units, entry.delta, kBodyColumn, kBodyEndColumn);
                break;
            case EntryForm::any_line:
                writer.any_line(entry.units, entry.delta, kBodyColumn, kBodyEndColumn);
                break;
        }
    }
    return table;
}

// The parameters, then the other locals.
PyObject* new_variable_names(const Published& function) {
    PyObject* variable_names = PyTuple_New(static_cast<Py_ssize_t>(function.variable_names.size()));
    if (variable_names == nullptr) {
        return nullptr;
    }
    Py_ssize_t index = 0;
    for (PyObject* name : function.variable_names) {
        PyTuple_SET_ITEM(variable_names, index++, Py_NewRef(name));
    }
    return variable_names;
}

PyObject* new_code_object(const Published& function, PyObject* share) {
    Ref variable_names(new_variable_names(function));
    if (!variable_names) {
        return nullptr;
    }
    PyObject* shared_names = nullptr;
    if (PyDict_SetDefaultRef(share, variable_names.get(), variable_names.get(), &shared_names) <
        0) {
        return nullptr;
    }
    Ref owned_names(shared_names);
    // The object serves introspection only; the count of its instructions
    // follows the location table's length. Should Python code run it anyway
    // (through `types.FunctionType(f.__code__, ...)`), its first instructions
    // raise at once (a bare `raise`, needing no stack), so that the padding
    // after them is never reached.
    int code_bytes = 2 * location_table::code_units(function.location_table_length);
    Ref instructions(PyBytes_FromStringAndSize(nullptr, code_bytes));
    if (!instructions) {
        return nullptr;
    }
    auto* instruction = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(instructions.get()));
    std::memset(instruction, 0, static_cast<size_t>(code_bytes));
    constexpr unsigned char kRaiseAtOnce[] = {RESUME, 0, RAISE_VARARGS, 0};
    std::memcpy(instruction, kRaiseAtOnce, sizeof kRaiseAtOnce);
    Ref locations(make_location_table(function, code_bytes / 2));
    if (!locations) {
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        static_cast<int>(function.parameters.size()), 0, 0,
        static_cast<int>(PyTuple_GET_SIZE(shared_names)), 0, CO_OPTIMIZED | CO_NEWLOCALS,
        instructions.get(), state.empty_tuple, state.empty_tuple, shared_names, state.empty_tuple,
        state.empty_tuple, names.source_path, function.name, function.name, function.def_line,
        locations.get(), state.empty_bytes));
}

}  // namespace

int make_code_object(Published& function, PyObject* shared_names) {
    return make_once(function.code, [&] { return new_code_object(function, shared_names); });
}

}  // namespace tessaro::frame
