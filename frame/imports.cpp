// The imports of a module's statements: top-level modules by name, and names
// from a sibling package module.
#include "frame/loader.h"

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

}  // namespace

int import_module_as(PyObject* name, PyObject* alias) {
    Ref module(import_top_level(name));
    if (!module) {
        return -1;
    }
    return PyDict_SetItem(state.dict, alias, module.get());
}

int import_names_from(PyObject* dotted, std::span<PyObject* const> names) {
    Ref from_list(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!from_list) {
        return -1;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyList_SET_ITEM(from_list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(names[i]));
    }
    Ref locals(PyDict_New());
    if (!locals) {
        return -1;
    }
    Ref module(PyImport_ImportModuleLevelObject(dotted, state.dict, locals.get(), from_list.get(), 2));
    if (!module) {
        return -1;
    }
    for (PyObject* name : names) {
        Ref value(import_from(module.get(), name));
        if (!value || PyDict_SetItem(state.dict, name, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace tessaro::frame
