// A module's statements: imports of top-level modules by name and of names
// from a sibling package module, and the publication of its functions.
#include "frame/statements.h"

#include "frame/function.h"
#include "frame/operations.h"
#include "frame/ref.h"
#include "frame/loading.h"

namespace tessaro::frame {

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
    Ref module(PyImport_ImportModuleLevelObject(dotted, state.dict, locals.get(), from_list.get(), 2));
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

// Publishing a function: its annotations, its function object and its name
// in the module namespace.
int define_function(const FunctionDefinition& function) {
    Ref annotations(PyDict_New());
    if (!annotations) {
        return -1;
    }
    for (const Annotation& annotation : function.annotations) {
        if (PyDict_SetItem(annotations.get(), *annotation.name, *annotation.value) < 0) {
            return -1;
        }
    }
    Ref object(new_native_function(function.method, function.vectorcall, *function.name,
                                   names.full_name, state.dict, *function.code.slot,
                                   *function.defaults_tuple, annotations.get()));
    if (!object) {
        return -1;
    }
    return PyDict_SetItem(state.dict, *function.name, object.get());
}

}  // namespace

int run_statement(const Statement& statement) {
    if (statement.function != nullptr) {
        return define_function(*statement.function);
    }
    if (statement.alias != nullptr) {
        return import_module_as(*statement.module, *statement.alias);
    }
    return import_names_from(*statement.module, statement.names);
}

}  // namespace tessaro::frame
