// Fetching the shared types from the shared runtime module, or creating and
// registering them there, and verifying what was found.
#include "frame/shared_types.h"

#include <cstring>

#include "frame/function.h"
#include "frame/state.h"

namespace tessaro::frame {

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

}  // namespace

int fetch_shared_types() {
    Ref bases(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyType_Type)));
    if (!bases) {
        return -1;
    }
    PyTypeObject* metatype =
        fetch_shared_type(nullptr, metatype_spec(), bases.get(),
                          {.expected_size = 0, .has_layout = has_metatype_layout}, nullptr);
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


}  // namespace tessaro::frame
