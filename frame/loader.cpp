// Module creation and execution: the create and execute steps and the
// module definition.
#include "frame/loader.h"

#include "frame/code_objects.h"
#include "frame/ref.h"
#include "frame/shared_types.h"
#include "frame/state.h"
#include "frame/traceback.h"

#include <utility>

namespace tessaro::frame {

namespace {

// The module this copy of the frame loads, set by module_definition().
const ModuleDescription* described = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// Create step

namespace {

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

// The create step: the one module object, made once per process.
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
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, described->full_name, "does not match",
                  static_cast<int>(running >> 24), static_cast<int>((running >> 16) & 0xFF));
    return PyErr_WarnEx(nullptr, message, 1);
}

// Whether the execute step put the module into `sys.modules` itself.
bool registered_here = false;

// Registers the module in `sys.modules` under its full dotted name, unless
// something is registered there already (normally this very module).
int register_module(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, described->full_name) != nullptr) {
        return 0;
    }
    if (PyDict_SetItemString(modules, described->full_name, module) < 0) {
        return -1;
    }
    registered_here = true;
    return 0;
}

// After a failed execute step: takes the module out of `sys.modules` again
// when this step put it there and it is still this module, so that a later
// import starts afresh. The import system does so for the loads it runs
// itself, but not for `exec_module` called by hand. The pending exception
// is kept; a failure to remove the entry is unraisable, not a new error.
void unregister_failed_module(PyObject* module) {
    if (!std::exchange(registered_here, false)) {
        return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* entry = nullptr;
    int found = PyDict_GetItemRef(modules, names.full_name, &entry);
    Ref held(entry);
    if (found < 0 || (entry == module && PyDict_DelItem(modules, names.full_name) < 0)) {
        PyErr_WriteUnraisable(module);
    }
    PyErr_SetRaisedException(pending);
}

int make_empty_constants() {
    if (make_once(state.empty_tuple, [] { return PyTuple_New(0); }) < 0 ||
        make_once(state.empty_bytes, [] { return PyBytes_FromStringAndSize(nullptr, 0); }) < 0 ||
        make_once(state.empty_str, [] { return PyUnicode_New(0, 0); }) < 0) {
        return -1;
    }
    return 0;
}

// The frame's own strings, then the module's.
int make_pooled_strings() {
    names.full_name.text = described->full_name;
    names.source_path.text = described->source_path;
    if (make_strings(string_table(names)) < 0 || make_strings(described->strings) < 0) {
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
    if (check_runtime_version() < 0 || make_empty_constants() < 0 || make_pooled_strings() < 0) {
        return -1;
    }
    return 0;
}

// Each published function's defaults tuple, then its code object.
int make_function_constants() {
    for (const Statement& statement : described->statements) {
        const FunctionDefinition* function = statement.function;
        if (function != nullptr && make_once(*function->defaults_tuple, [&] {
                return new_pooled_tuple(function->defaults);
            }) < 0) {
            return -1;
        }
    }
    Ref shared_names(PyDict_New());
    if (!shared_names) {
        return -1;
    }
    for (const Statement& statement : described->statements) {
        if (statement.function != nullptr &&
            make_code_object(statement.function->code, shared_names.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// Steps whose failure is reported with an "init" traceback entry.
int populate_module(PyObject* module, FailureSite& site) {
    site.at(1);
    if (PyErr_Occurred() || fetch_shared_types() < 0 || register_module(module) < 0 ||
        make_constants(described->constants) < 0 || make_function_constants() < 0 ||
        check_filled(described->strings, described->constant_slots, described->full_name) < 0 ||
        check_filled(string_table(names), {}, described->full_name) < 0) {
        return -1;
    }
    for (const Statement& statement : described->statements) {
        site.at(statement.line);
        if (run_statement(statement) < 0) {
            return -1;
        }
    }
    site.at(1);
    Ref test_dict(PyDict_New());
    if (!test_dict || PyDict_SetItem(state.dict, names.test, test_dict.get()) < 0) {
        return -1;
    }
    return 0;
}

int execute_module(PyObject* module) {
    if (state.module != nullptr) {
        if (state.module == module) {
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     described->short_name);
        return -1;
    }
    state.module = Py_NewRef(module);
    FailureSite site{described->init_traceback_name, described->source_path, 1};
    if (prepare_namespace(module) < 0 || make_constants(described->numbers) < 0) {
        Py_CLEAR(state.module);
        return -1;
    }
    if (populate_module(module, site) < 0) {
        site.report();
        unregister_failed_module(module);
        Py_CLEAR(state.module);
        return -1;
    }
    registered_here = false;
    return 0;
}

}  // namespace

PyModuleDef* module_definition(const ModuleDescription& module) {
    described = &module;
    static PyMethodDef no_methods[] = {
        {.ml_name = nullptr, .ml_meth = nullptr, .ml_flags = 0, .ml_doc = nullptr},
    };
    static PyModuleDef_Slot slots[] = {
        {.slot = Py_mod_create, .value = reinterpret_cast<void*>(create_module)},
        {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(execute_module)},
        {.slot = 0, .value = nullptr},
    };
    static PyModuleDef definition = {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = nullptr,
        .m_doc = nullptr,
        .m_size = 0,
        .m_methods = no_methods,
        .m_slots = slots,
        .m_traverse = nullptr,
        .m_clear = nullptr,
        .m_free = nullptr,
    };
    definition.m_name = module.short_name;
    return &definition;
}

}  // namespace tessaro::frame
