// Fetching the shared types from the shared runtime module, or creating and
// registering them there, and verifying what was found.
#include "frame/shared_types.h"

#include <cstring>

#include "frame/function.h"
#include "frame/ref.h"
#include "frame/loading.h"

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
// `make` creates the type with the shared runtime module as its module.
template <class Make>
PyTypeObject* fetch_shared_type(const char* name, Make make, const SharedTypeCheck& check,
                                int (*complete)(PyTypeObject*)) {
    const char* dot = std::strrchr(name, '.');
    const char* short_name = dot != nullptr ? dot + 1 : name;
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
        Ref made(make(runtime.get()));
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
         .has_layout = [](PyTypeObject* type) {
             return has_function_type_layout(type, state.metatype);
         }},
        complete_function_type);
    if (function_type == nullptr) {
        return -1;
    }
    Py_XSETREF(state.function_type, function_type);
    return 0;
}

}  // namespace tessaro::frame
