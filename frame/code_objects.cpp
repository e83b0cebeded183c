// The introspection code objects of the published functions, with location
// tables in the interpreter's own format.
#include "frame/code_objects.h"

#include <opcode.h>

#include <cstring>

#include "frame/pool.h"
#include "frame/ref.h"
#include "frame/loading.h"

namespace tessaro::frame {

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

    static int any_line_size(int delta, int column, int end_column) {
        return 2 + varint_size(static_cast<unsigned>(delta < 0 ? (-delta << 1) | 1 : delta << 1)) +
               varint_size(static_cast<unsigned>(column + 1)) +
               varint_size(static_cast<unsigned>(end_column + 1));
    }

private:
    static int varint_size(unsigned value) {
        int size = 1;
        while (value >= 64) {
            value >>= 6;
            ++size;
        }
        return size;
    }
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

enum class EntryForm { same_line, next_line, any_line };

struct PlannedEntry {
    EntryForm form;
    int delta;
    int units;
};

constexpr int kBodyColumn = 4;
constexpr int kBodyEndColumn = 12;
constexpr int kMaxEntries = 512;

// Plans a table of exactly `length` bytes covering `units` code units: the
// first line, one entry for each body step line, then entries on the last
// line that pad the table to its length.
int plan_location_table(const CodeDescription& code, int length, int units, PlannedEntry* plan) {
    int count = 0;
    int size = 0;
    plan[count++] = {EntryForm::same_line, 0, 1};
    size += 2;
    int previous = code.first_line;
    for (int line : code.step_lines) {
        int delta = line - previous;
        previous = line;
        if (delta >= 0 && delta <= 2) {
            plan[count++] = {EntryForm::next_line, delta, 1};
            size += 3;
        } else {
            plan[count++] = {EntryForm::any_line, delta, 1};
            size += LocationTableWriter::any_line_size(delta, kBodyColumn, kBodyEndColumn);
        }
    }
    int padding = length - size;
    if (padding < 0 || padding == 1) {
        return -1;
    }
    if (padding % 2 == 1) {
        plan[count++] = {EntryForm::next_line, 0, 1};
        padding -= 3;
    }
    for (; padding > 0 && count < kMaxEntries; padding -= 2) {
        plan[count++] = {EntryForm::same_line, 0, 1};
    }
    if (padding != 0 || units < count || units > 8 * count) {
        return -1;
    }
    // Spread the remaining units, each entry covering at most 8.
    int spare = units - count;
    for (int i = count - 1; i >= 0 && spare > 0; --i) {
        int extra = spare < 7 ? spare : 7;
        plan[i].units += extra;
        spare -= extra;
    }
    return count;
}

PyObject* make_location_table(const CodeDescription& code, int units) {
    PlannedEntry plan[kMaxEntries];
    int count = plan_location_table(code, code.location_table_length, units, plan);
    if (count < 0) {
        PyErr_SetString(PyExc_SystemError, "location table does not fit its length");
        return nullptr;
    }
    PyObject* table = PyBytes_FromStringAndSize(nullptr, code.location_table_length);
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
PyObject* new_variable_names(const CodeDescription& code) {
    PyObject* variable_names =
        PyTuple_New(static_cast<Py_ssize_t>(code.parameters.size() + code.locals.size()));
    if (variable_names == nullptr) {
        return nullptr;
    }
    Py_ssize_t index = 0;
    for (auto names : {code.parameters, code.locals}) {
        for (PyObject* const* name : names) {
            PyTuple_SET_ITEM(variable_names, index++, Py_NewRef(*name));
        }
    }
    return variable_names;
}

PyObject* new_code_object(const CodeDescription& code, PyObject* share) {
    Ref variable_names(new_variable_names(code));
    if (!variable_names) {
        return nullptr;
    }
    PyObject* shared_names = nullptr;
    if (PyDict_SetDefaultRef(share, variable_names.get(), variable_names.get(), &shared_names) < 0) {
        return nullptr;
    }
    Ref owned_names(shared_names);
    // The object serves introspection only; the count of its instructions
    // follows the location table's length. Should Python code run it anyway
    // (through `types.FunctionType(f.__code__, ...)`), its first instructions
    // raise at once (a bare `raise`, needing no stack), so that the padding
    // after them is never reached.
    int code_bytes = 2 * code.location_table_length + 4;
    code_bytes -= code_bytes % 4;
    Ref instructions(PyBytes_FromStringAndSize(nullptr, code_bytes));
    if (!instructions) {
        return nullptr;
    }
    auto* instruction = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(instructions.get()));
    std::memset(instruction, 0, static_cast<size_t>(code_bytes));
    constexpr unsigned char kRaiseAtOnce[] = {RESUME, 0, RAISE_VARARGS, 0};
    std::memcpy(instruction, kRaiseAtOnce, sizeof kRaiseAtOnce);
    Ref locations(make_location_table(code, code_bytes / 2));
    if (!locations) {
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        static_cast<int>(code.parameters.size()), 0, 0,
        static_cast<int>(PyTuple_GET_SIZE(shared_names)), 0, CO_OPTIMIZED | CO_NEWLOCALS,
        instructions.get(), state.empty_tuple, state.empty_tuple, shared_names, state.empty_tuple,
        state.empty_tuple, names.source_path, *code.name, *code.name, code.first_line,
        locations.get(), state.empty_bytes));
}

}  // namespace

int make_code_object(const CodeDescription& code, PyObject* shared_names) {
    return make_once(*code.slot, [&] { return new_code_object(code, shared_names); });
}

}  // namespace tessaro::frame
