// Module globals, read by name at each use, behind a cache that the
// interpreter's dict watchers keep current.
//
// A read looks in the module namespace, then reads the attribute of the
// `builtins` module itself. What it finds can change only when one of the
// two dicts changes (the namespace, or the dict of `builtins`), so each
// module's copy of the frame watches both with a dict watcher of its own, and
// any change to either, of any key, empties the cache before the change is
// made. A rebinding, a `del`, a wholesale `__dict__` update or a change of a
// builtin therefore takes effect at the next read, even when it happens in
// the middle of a call.
//
// The cache holds a reference to each value it keeps. Results that could
// differ without a dict change are never kept: a builtin read while the
// `builtins` module is not exactly a module object (its class can be
// reassigned), one that the module's type shadows, or one that came from a
// module-level `__getattr__`. A dict that has ever held a key other than an
// exact str turns the cache off for good, since a lookup in it may run that
// key's own `__eq__`, which a cache hit would skip. Without a free watcher
// (the interpreter has eight) every read goes the whole way.
#pragma once

#include "frame/python.h"

#include "frame/state.h"

namespace tessaro::frame {

struct GlobalCache {
    static constexpr int kCapacity = 8;

    struct Entry {
        PyObject* name;   // a pooled, interned name
        PyObject* value;  // owned
        bool from_builtins;
    };

    Entry entries[kCapacity];
    int count = 0;
    // Counts the changes seen, so that a lookup during which one happened
    // (the attribute read of `builtins` may run code) keeps nothing.
    unsigned generation = 0;
    int watcher = -1;  // the dict watcher id, -1 while there is none
    bool enabled = false;
};

extern GlobalCache global_cache;

// Gets a dict watcher (once per process), watches the namespace and the dict
// of `builtins`, and empties the cache. Called by the execute step once both
// are known. Never fails: without a watcher the cache stays off.
void start_global_cache();

// Reads a built-in by name (the `builtins` module only), NameError if absent.
PyObject* get_builtin(PyObject* name);

// The whole lookup, which also fills the cache.
PyObject* lookup_global(PyObject* name);

// Reads a module global: the namespace first, then the `builtins` module
// itself; NameError when neither has it. A new reference, or null.
inline PyObject* get_global(PyObject* name) {
    const GlobalCache& cache = global_cache;
    for (int i = 0; i < cache.count; ++i) {
        const GlobalCache::Entry& entry = cache.entries[i];
        if (entry.name == name) {
            if (entry.from_builtins && !Py_IS_TYPE(state.builtins, &PyModule_Type)) [[unlikely]] {
                break;
            }
            return Py_NewRef(entry.value);
        }
    }
    return lookup_global(name);
}

}  // namespace tessaro::frame
