// Module definition and loading: the module definition, the create and
// execute steps, the fetch of the shared types and the module's
// statements (the imports of its dependencies and the publication of its
// functions).
//
// Each extension module built on this frame describes itself with one
// ModuleDescription and hands it to `module_definition()`, whose PyModuleDef
// its init entry point returns. The execute step makes the constant pool
// (with each published function's defaults tuple and code object,
// frame/pool.cpp), fetches the shared types, registers the module and runs
// the module's statements.
#include "frame/description.h"
#include "frame/function.h"
#include "frame/operations.h"
#include "frame/pool.h"
#include "frame/ref.h"
#include "frame/state.h"

#include <cstring>
#include <utility>

namespace tessaro::frame {

namespace {

// The module this copy of the frame loads, set by module_definition().
const ModuleDescription* described = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// Shared types

namespace {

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
// `make` creates the type with the shared runtime module as its module.
template <class Make>
PyTypeObject* fetch_shared_type(const char* name, Make make, const SharedTypeCheck& check,
                                int (*complete)(PyTypeObject*)) {
    const char* dot = std::strrchr(name, '.');
    const char* short_name = dot != nullptr ? dot + 1 : name;
    PyObject* found = fetch_shared(short_name, [&](PyObject* runtime) -> PyObject* {
        Ref made(make(runtime));
        if (!made ||
            (complete != nullptr && complete(reinterpret_cast<PyTypeObject*>(made.get())) < 0)) {
            return nullptr;
        }
        return made.release();
    });
    if (found == nullptr) {
        return nullptr;
    }
    return verify_shared_type(found, short_name, check);
}

// Fetches (or creates) the shared metatype, then the shared function type,
// into `state`. Done at every execution, so that a retried load uses the
// types that the shared runtime module holds then. 0, or -1 with TypeError
// for a type that is not this frame's layout.
int fetch_shared_types() {
    PyTypeObject* metatype = fetch_shared_type(
        metatype_spec()->name,
        [](PyObject* module) {
            Ref bases(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyType_Type)));
            return bases ? PyType_FromMetaclass(nullptr, module, metatype_spec(), bases.get())
                         : nullptr;
        },
        {.expected_size = 0, .has_layout = has_metatype_layout}, nullptr);
    if (metatype == nullptr) {
        return -1;
    }
    Py_XSETREF(state.metatype, metatype);
    PyTypeObject* function_type = fetch_shared_type(
        kFunctionTypeName,
        [](PyObject* module) { return new_function_type(state.metatype, module); },
        {.expected_size = static_cast<Py_ssize_t>(sizeof(NativeFunction)),
         .has_layout =
             [](PyTypeObject* type) { return has_function_type_layout(type, state.metatype); }},
        complete_function_type);
    if (function_type == nullptr) {
        return -1;
    }
    Py_XSETREF(state.function_type, function_type);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Statements

namespace {

// True when a loaded module is still being initialised by the import system.
bool is_initializing(PyObject* module) {
    PyObject* spec = nullptr;
    if (PyObject_GetOptionalAttr(module, names.spec, &spec) <= 0) {
        PyErr_Clear();
        return false;
    }
    Ref owned_spec(spec);
    PyObject* flag = nullptr;
    if (PyObject_GetOptionalAttr(spec, names.initializing, &flag) <= 0) {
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

// `import name as alias` of a top-level module.
int import_module_as(PyObject* name, PyObject* alias) {
    Ref module(import_top_level(name));
    if (!module) {
        return -1;
    }
    return PyDict_SetItem(state.dict, alias, module.get());
}

// `from ..dotted import names...` at package level 2: binds each name.
int import_names_from(PyObject* dotted, std::span<PyObject* const* const> names) {
    Ref from_list(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!from_list) {
        return -1;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyList_SET_ITEM(from_list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(*names[i]));
    }
    Ref locals(PyDict_New());
    if (!locals) {
        return -1;
    }
    Ref module(
        PyImport_ImportModuleLevelObject(dotted, state.dict, locals.get(), from_list.get(), 2));
    if (!module) {
        return -1;
    }
    for (PyObject* const* pooled : names) {
        PyObject* name = *pooled;
        Ref value(import_from(module.get(), name));
        if (!value || PyDict_SetItem(state.dict, name, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// Publishing a function: its annotations, its monitoring scope, its
// function object and its name in the module namespace.
int define_function(Published& function) {
    Ref annotations(PyDict_New());
    if (!annotations) {
        return -1;
    }
    for (std::size_t i = 0; i < function.parameters.size(); ++i) {
        const char* annotation = function.parameters[i].annotation;
        if (annotation == nullptr) {
            continue;
        }
        PyObject* value = pooled_text(annotation, described->strings);
        if (value == nullptr ||
            PyDict_SetItem(annotations.get(), function.variable_names[i], value) < 0) {
            return -1;
        }
    }
    if (function.return_annotation != nullptr) {
        PyObject* value = pooled_text(function.return_annotation, described->strings);
        if (value == nullptr ||
            PyDict_SetItem(annotations.get(), names.return_annotation, value) < 0) {
            return -1;
        }
    }
    if (attach_call_events(function) < 0) {
        return -1;
    }
    Ref object(new_native_function(function, names.full_name, state.dict, annotations.get()));
    if (!object) {
        return -1;
    }
    return PyDict_SetItem(state.dict, function.name, object.get());
}

// Runs one statement; the publication of a function binds it in the
// namespace under its name. 0, or -1 with an exception pending.
int run_statement(const Statement& statement) {
    if (statement.function != nullptr) {
        return define_function(*statement.function);
    }
    if (statement.alias != nullptr) {
        return import_module_as(*statement.module, *statement.alias);
    }
    return import_names_from(*statement.module, statement.names);
}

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
        copy_spec_attribute(spec, "submodule_search_locations", namespace_dict, "__path__", true) <
            0) {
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
    int present = PyDict_SetDefaultRef(PyImport_GetModuleDict(), names.full_name, module, nullptr);
    registered_here = present == 0;
    return present < 0 ? -1 : 0;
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

// The frame's own strings, the module's, then the names of its functions.
int make_pooled_strings() {
    names.full_name.text = described->full_name;
    names.source_path.text = described->source_path;
    if (make_strings(string_table(names)) < 0 || make_strings(described->strings) < 0) {
        return -1;
    }
    for (const Statement& statement : described->statements) {
        if (statement.function != nullptr && make_function_names(*statement.function) < 0) {
            return -1;
        }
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
        if (statement.function != nullptr &&
            make_defaults(*statement.function, described->numbers, described->strings) < 0) {
            return -1;
        }
    }
    Ref shared_names(PyDict_New());
    if (!shared_names) {
        return -1;
    }
    for (const Statement& statement : described->statements) {
        if (statement.function != nullptr &&
            make_code_object(*statement.function, shared_names.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// Steps whose failure is reported with an "init" traceback entry.
int populate_module(PyObject* module, FailureSite& site) {
    site.at(1);
    if (PyErr_Occurred() || fetch_shared_types() < 0 || share_callback_mark() < 0 ||
        register_module(module) < 0 || make_constants(described->constants) < 0 ||
        make_function_constants() < 0 ||
        check_filled(described->strings, described->numbers, described->constant_slots,
                     described->full_name) < 0 ||
        check_filled(string_table(names), {}, {}, described->full_name) < 0) {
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
    if (prepare_namespace(module) < 0 || make_values(described->numbers) < 0) {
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
