// Module creation and execution, the constant pool, the shared types and the
// imports of a module's statements.
#include "frame/loader.h"

#include <opcode.h>

#include <cstring>
#include <iterator>

#include "frame/function.h"

namespace tessaro::frame {

namespace names {
PyObject* spec = nullptr;
PyObject* initializing = nullptr;
PyObject* test = nullptr;
PyObject* is_coroutine = nullptr;
PyObject* asyncio_coroutines = nullptr;
PyObject* class_getitem = nullptr;
PyObject* add_note = nullptr;
PyObject* full_name = nullptr;
PyObject* source_path = nullptr;
}  // namespace names

FrameState state;

namespace {

// ---------------------------------------------------------------------------
// Create step

// Copies one attribute of the module spec into the new module's namespace.
// A missing attribute is skipped, and so is None where `skip_none` says so.
int copy_spec_attribute(PyObject* spec, const char* attribute, PyObject* namespace_dict,
                        const char* key, bool skip_none) {
    PyObject* value = nullptr;
    int found = PyObject_GetOptionalAttrString(spec, attribute, &value);
    if (found <= 0) {
        return found;
    }
    Ref owned(value);
    if (skip_none && value == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(namespace_dict, key, value);
}

}  // namespace

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) {
        return nullptr;
    }
    if (state.interpreter_id == -1) {
        state.interpreter_id = interpreter;
    } else if (state.interpreter_id != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state.module != nullptr) {
        // The import system forgets the module's state block when it gets an
        // existing module back from this step, and then allocates a new one
        // (even for a zero-size state). Freeing the old block here, just
        // before it is forgotten, keeps repeated re-imports from leaking it.
        PyMem_Free(PyModule_GetState(state.module));
        return Py_NewRef(state.module);
    }
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* namespace_dict = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, "loader", namespace_dict, "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", namespace_dict, "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", namespace_dict, "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", namespace_dict, "__path__",
                            true) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---------------------------------------------------------------------------
// Execute step

namespace {

const char* const kEncodingNames[] = {nullptr, "utf-8", "latin-1", "ascii"};

PyObject* make_pooled_string(const StringRecord& record) {
    Py_ssize_t size = record.length - 1;
    if ((record.flags & kIsText) == 0) {
        return PyBytes_FromStringAndSize(record.text, size);
    }
    if (record.flags & kIntern) {
        return PyUnicode_InternFromString(record.text);
    }
    std::uint32_t encoding = record.flags & kEncodingMask;
    if (encoding != 0 && encoding < std::size(kEncodingNames)) {
        return PyUnicode_Decode(record.text, size, kEncodingNames[encoding], nullptr);
    }
    return PyUnicode_DecodeUTF8(record.text, size, nullptr);
}

// Makes and hashes every string of the table that an earlier load attempt
// has not made already.
int make_strings(const StringRecord* table) {
    for (const StringRecord* record = table; record->text != nullptr; ++record) {
        if (*record->slot != nullptr) {
            continue;
        }
        Ref made(make_pooled_string(*record));
        if (!made || PyObject_Hash(made.get()) == -1) {
            return -1;
        }
        *record->slot = made.release();
    }
    return 0;
}

// Warns, without failing the load, when the running interpreter is not the
// minor version that the module was compiled for.
int check_runtime_version() {
    constexpr unsigned long kCompiledMinor = PY_VERSION_HEX & ~0xFFFFUL;
    unsigned long running = Py_Version;
    if ((running & ~0xFFFFUL) == kCompiledMinor) {
        return 0;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, this_module.full_name, "does not match",
                  static_cast<int>(running >> 24), static_cast<int>((running >> 16) & 0xFF));
    return PyErr_WarnEx(nullptr, message, 1);
}

// What a shared type must be, besides a type of the expected instance size
// (0: any size).
struct SharedTypeCheck {
    Py_ssize_t expected_size;
    bool (*has_layout)(PyTypeObject* type);
};

PyTypeObject* verify_shared_type(PyObject* found, const char* short_name,
                                 const SharedTypeCheck& check) {
    Ref owned(found);
    if (!PyType_Check(found)) {
        PyErr_Format(PyExc_TypeError, "Shared type %s is not a type object", short_name);
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(found);
    if ((check.expected_size != 0 && type->tp_basicsize != check.expected_size) ||
        !check.has_layout(type)) {
        PyErr_Format(PyExc_TypeError,
                     "Shared type %s has the wrong size, try recompiling the module", short_name);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(owned.release());
}

// Finds a shared type in the shared runtime module, or creates and registers
// it there. Whichever module registers a type first, every module uses it.
PyTypeObject* fetch_shared_type(PyTypeObject* metaclass, PyType_Spec* spec, PyObject* bases,
                                const SharedTypeCheck& check, int (*complete)(PyTypeObject*)) {
    const char* dot = std::strrchr(spec->name, '.');
    const char* short_name = dot != nullptr ? dot + 1 : spec->name;
    Ref runtime(PyImport_AddModuleRef(kSharedRuntimeModule));
    if (!runtime) {
        return nullptr;
    }
    PyObject* registry = PyModule_GetDict(runtime.get());
    Ref key(PyUnicode_InternFromString(short_name));
    if (!key) {
        return nullptr;
    }
    PyObject* found = nullptr;
    int present = PyDict_GetItemRef(registry, key.get(), &found);
    if (present < 0) {
        return nullptr;
    }
    if (present == 0) {
        Ref made(PyType_FromMetaclass(metaclass, runtime.get(), spec, bases));
        if (!made ||
            (complete != nullptr &&
             complete(reinterpret_cast<PyTypeObject*>(made.get())) < 0) ||
            PyDict_SetDefaultRef(registry, key.get(), made.get(), &found) < 0) {
            return nullptr;
        }
    }
    return verify_shared_type(found, short_name, check);
}

// Fetched at every execution, so that a retried load uses the types that the
// shared runtime module holds now.
int fetch_shared_types() {
    Ref bases(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyType_Type)));
    if (!bases) {
        return -1;
    }
    PyTypeObject* metatype = fetch_shared_type(nullptr, metatype_spec(), bases.get(),
                                               {.expected_size = 0, .has_layout = has_metatype_layout},
                                               nullptr);
    if (metatype == nullptr) {
        return -1;
    }
    Py_XSETREF(state.metatype, metatype);
    newfunc constructor = take_metatype_constructor(state.metatype);
    PyTypeObject* function_type = fetch_shared_type(
        state.metatype, function_type_spec(), nullptr,
        {.expected_size = static_cast<Py_ssize_t>(sizeof(NativeFunction)),
         .has_layout = [](PyTypeObject* type) {
             return has_function_type_layout(type, state.metatype);
         }},
        complete_function_type);
    restore_metatype_constructor(state.metatype, constructor);
    if (function_type == nullptr) {
        return -1;
    }
    Py_XSETREF(state.function_type, function_type);
    return 0;
}

// Registers the module in `sys.modules` under its full dotted name, unless
// something is registered there already (normally this very module).
int register_module(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, this_module.full_name) != nullptr) {
        return 0;
    }
    return PyDict_SetItemString(modules, this_module.full_name, module);
}

int make_empty_constants() {
    if (make_once(state.empty_tuple, [] { return PyTuple_New(0); }) < 0 ||
        make_once(state.empty_bytes, [] { return PyBytes_FromStringAndSize(nullptr, 0); }) < 0 ||
        make_once(state.empty_str, [] { return PyUnicode_New(0, 0); }) < 0) {
        return -1;
    }
    return 0;
}

// Steps that fail without a traceback entry: nothing to place it in yet.
int prepare_namespace(PyObject* module) {
    PyObject* namespace_dict = PyModule_GetDict(module);
    if (namespace_dict == nullptr) {
        return -1;
    }
    Py_XSETREF(state.dict, Py_NewRef(namespace_dict));
    if (make_once(state.builtins, [] { return PyImport_AddModuleRef("builtins"); }) < 0 ||
        make_once(state.runtime_support,
                  [] { return PyImport_AddModuleRef(kRuntimeSupportModule); }) < 0 ||
        PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0) {
        return -1;
    }
    if (check_runtime_version() < 0 || make_empty_constants() < 0 ||
        make_strings(this_module.strings) < 0) {
        return -1;
    }
    return 0;
}

// Steps whose failure is reported with an "init" traceback entry.
int populate_module(PyObject* module, FailureSite& site) {
    site.at(1);
    if (PyErr_Occurred() || fetch_shared_types() < 0 || register_module(module) < 0 ||
        this_module.make_constants() < 0) {
        return -1;
    }
    if (this_module.run_statements(site) < 0) {
        return -1;
    }
    site.at(1);
    Ref test_dict(PyDict_New());
    if (!test_dict || PyDict_SetItem(state.dict, names::test, test_dict.get()) < 0) {
        return -1;
    }
    return 0;
}

}  // namespace

int execute_module(PyObject* module) {
    if (state.module != nullptr) {
        if (state.module == module) {
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     this_module.short_name);
        return -1;
    }
    state.module = Py_NewRef(module);
    FailureSite site{this_module.init_traceback_name, this_module.source_path, 1};
    if (prepare_namespace(module) < 0 || this_module.make_numbers() < 0) {
        Py_CLEAR(state.module);
        return -1;
    }
    if (populate_module(module, site) < 0) {
        site.report();
        Py_CLEAR(state.module);
        return -1;
    }
    return 0;
}

PyModuleDef* module_definition() {
    static PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void*>(create_module)},
        {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
        {0, nullptr},
    };
    static PyModuleDef definition = {
        PyModuleDef_HEAD_INIT, this_module.short_name, nullptr, 0, no_methods, slots,
        nullptr,               nullptr,                nullptr,
    };
    return &definition;
}

// ---------------------------------------------------------------------------
// Imports

namespace {

// True when a loaded module is still being initialised by the import system.
bool is_initializing(PyObject* module) {
    PyObject* spec = nullptr;
    if (PyObject_GetOptionalAttr(module, names::spec, &spec) <= 0) {
        PyErr_Clear();
        return false;
    }
    Ref owned_spec(spec);
    PyObject* flag = nullptr;
    if (PyObject_GetOptionalAttr(spec, names::initializing, &flag) <= 0) {
        PyErr_Clear();
        return false;
    }
    Ref owned_flag(flag);
    int initializing = truth(flag);
    if (initializing < 0) {
        PyErr_Clear();
        return false;
    }
    return initializing != 0;
}

PyObject* import_top_level(PyObject* name) {
    PyObject* found = PyImport_GetModule(name);
    if (found != nullptr) {
        // None in sys.modules blocks the import: the import system raises.
        if (found != Py_None && !is_initializing(found)) {
            return found;
        }
        Py_DECREF(found);
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
    Ref locals(PyDict_New());
    if (!locals) {
        return nullptr;
    }
    return PyImport_ImportModuleLevelObject(name, state.dict, locals.get(), nullptr, 0);
}

// One name of a from-list: the submodule's attribute, else a loaded module
// of that name inside the submodule.
PyObject* import_from(PyObject* module, PyObject* name) {
    PyObject* value = PyObject_GetAttr(module, name);
    if (value != nullptr) {
        return value;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref module_name(PyObject_GetAttrString(module, "__name__"));
        if (module_name && PyUnicode_Check(module_name.get())) {
            Ref full_name(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
            if (full_name) {
                value = PyImport_GetModule(full_name.get());
                if (value != nullptr) {
                    return value;
                }
            }
        }
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return nullptr;
}

}  // namespace

int import_module_as(PyObject* name, PyObject* alias) {
    Ref module(import_top_level(name));
    if (!module) {
        return -1;
    }
    return PyDict_SetItem(state.dict, alias, module.get());
}

int import_names_from(PyObject* dotted, PyObject* const* names, Py_ssize_t count) {
    Ref from_list(PyList_New(count));
    if (!from_list) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyList_SET_ITEM(from_list.get(), i, Py_NewRef(names[i]));
    }
    Ref locals(PyDict_New());
    if (!locals) {
        return -1;
    }
    Ref module(PyImport_ImportModuleLevelObject(dotted, state.dict, locals.get(), from_list.get(), 2));
    if (!module) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref value(import_from(module.get(), names[i]));
        if (!value || PyDict_SetItem(state.dict, names[i], value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Code objects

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
    for (int i = 0; i < code.step_count; ++i) {
        int delta = code.step_lines[i] - previous;
        previous = code.step_lines[i];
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

}  // namespace

PyObject* make_code_object(const CodeDescription& code, PyObject* share) {
    Ref variable_names(PyTuple_New(code.variable_count));
    if (!variable_names) {
        return nullptr;
    }
    for (int i = 0; i < code.variable_count; ++i) {
        PyTuple_SET_ITEM(variable_names.get(), i, Py_NewRef(*code.variable_names[i]));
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
        code.argument_count, 0, 0, code.variable_count, 0, CO_OPTIMIZED | CO_NEWLOCALS,
        instructions.get(), state.empty_tuple, state.empty_tuple, shared_names, state.empty_tuple,
        state.empty_tuple, names::source_path, *code.name, *code.name, code.first_line,
        locations.get(), state.empty_bytes));
}

// ---------------------------------------------------------------------------
// Function definitions

int define_function(const FunctionDefinition& function) {
    Ref annotations(PyDict_New());
    if (!annotations) {
        return -1;
    }
    for (int i = 0; i < function.annotation_count; ++i) {
        const Annotation& annotation = function.annotations[i];
        if (PyDict_SetItem(annotations.get(), *annotation.name, *annotation.value) < 0) {
            return -1;
        }
    }
    Ref object(new_native_function(function.method, *function.qualified_name, names::full_name,
                                   state.dict, *function.code, *function.defaults,
                                   annotations.get()));
    if (!object) {
        return -1;
    }
    return PyDict_SetItem(state.dict, *function.qualified_name, object.get());
}

}  // namespace tessaro::frame
