// Global lookup and its cache (see globals.h).
#include "frame/globals.h"

#include "frame/ref.h"

namespace tessaro::frame {

GlobalCache global_cache;

namespace {

// Releases every kept value. While an entry is in the cache its value is
// still stored in the dict it came from (any change to that dict would have
// emptied the cache first), so the dict holds a reference too and these
// releases never free an object: no code runs, which matters because the
// watcher calls this in the middle of a dict operation.
void forget_all() {
    GlobalCache& cache = global_cache;
    int count = cache.count;
    cache.count = 0;
    for (int i = 0; i < count; ++i) {
        Py_DECREF(cache.entries[i].value);
    }
}

// Whether every key of `dict` is an exact str.
bool has_only_str_keys(PyObject* dict) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

int on_dict_change(PyDict_WatchEvent event, PyObject*, PyObject* key, PyObject*) {
    GlobalCache& cache = global_cache;
    ++cache.generation;
    switch (event) {
        case PyDict_EVENT_ADDED:
            if (!PyUnicode_CheckExact(key)) {
                cache.enabled = false;
            }
            break;
        case PyDict_EVENT_CLONED:  // an empty dict takes over the items of `key`, a dict
            if (!has_only_str_keys(key)) {
                cache.enabled = false;
            }
            break;
        case PyDict_EVENT_DEALLOCATED:
            cache.enabled = false;
            break;
        default:
            break;
    }
    forget_all();
    return 0;
}

PyObject* builtins_dict() { return PyModule_GetDict(state.builtins); }

// Whether `name` is an attribute of the module type itself (or of object),
// which would come before, or instead of, the module's dict entry.
bool shadowed_by_module_type(PyObject* name) {
    for (PyTypeObject* type : {&PyModule_Type, &PyBaseObject_Type}) {
        Ref type_dict(PyType_GetDict(type));
        if (!type_dict || PyDict_Contains(type_dict.get(), name) != 0) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

// Whether the attribute `value` read from `builtins` is its dict entry, so
// that it can change only with that dict.
bool is_builtins_dict_entry(PyObject* name, PyObject* value) {
    if (!Py_IS_TYPE(state.builtins, &PyModule_Type)) {
        return false;
    }
    PyObject* stored = PyDict_GetItemWithError(builtins_dict(), name);  // borrowed, compared only
    if (stored != value) {
        PyErr_Clear();
        return false;
    }
    return !shadowed_by_module_type(name);
}

void remember(PyObject* name, PyObject* value, bool from_builtins, unsigned generation) {
    GlobalCache& cache = global_cache;
    if (!cache.enabled || cache.generation != generation ||
        cache.count == GlobalCache::kCapacity) {
        return;
    }
    for (int i = 0; i < cache.count; ++i) {
        if (cache.entries[i].name == name) {
            return;
        }
    }
    cache.entries[cache.count++] = {
        .name = name,
        .value = Py_NewRef(value),
        .from_builtins = from_builtins,
    };
}

}  // namespace

void start_global_cache() {
    GlobalCache& cache = global_cache;
    forget_all();
    cache.enabled = false;
    if (cache.watcher < 0) {
        cache.watcher = PyDict_AddWatcher(on_dict_change);
        if (cache.watcher < 0) {  // all of the interpreter's watcher ids are taken
            PyErr_Clear();
            return;
        }
    }
    if (PyDict_Watch(cache.watcher, state.dict) < 0 ||
        PyDict_Watch(cache.watcher, builtins_dict()) < 0) {
        PyErr_Clear();
        return;
    }
    cache.enabled = has_only_str_keys(state.dict) && has_only_str_keys(builtins_dict());
}

PyObject* get_builtin(PyObject* name) {
    PyObject* value = nullptr;
    int found = PyObject_GetOptionalAttr(state.builtins, name, &value);
    if (found == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

PyObject* lookup_global(PyObject* name) {
    unsigned generation = global_cache.generation;
    PyObject* value = nullptr;
    int found = PyDict_GetItemRef(state.dict, name, &value);
    if (found > 0) {
        remember(name, value, false, generation);
        return value;
    }
    if (found < 0) {
        PyErr_Clear();
    }
    value = get_builtin(name);
    if (value != nullptr && global_cache.enabled && global_cache.generation == generation &&
        is_builtins_dict_entry(name, value)) {
        remember(name, value, true, generation);
    }
    return value;
}

}  // namespace tessaro::frame
