// Traceback entries: where a failure inside a published function, its
// binding or module execution is reported (frame/traceback.h), with the
// module's cache of the entries' code objects.
#include "frame/traceback.h"
#include "frame/state.h"

#include <frameobject.h>

#include <algorithm>
#include <cstring>

namespace tessaro::frame {

// Code object cache: one code object per (line, traceback name), found by
// bisection over the entries sorted by that key. The name takes part in the
// key because a function's `def` line is shared by its binding failures and
// by a module load that fails while defining it. Grows by 64 entries; a
// cache that cannot grow simply does not cache.

namespace {

struct CachedCode {
    int line;
    const char* traceback_name;
    PyCodeObject* code;  // owned
};

bool key_below(const CachedCode& entry, const CachedCode& key) {
    if (entry.line != key.line) {
        return entry.line < key.line;
    }
    return std::strcmp(entry.traceback_name, key.traceback_name) < 0;
}

bool same_key(const CachedCode& entry, const CachedCode& key) {
    return entry.line == key.line && std::strcmp(entry.traceback_name, key.traceback_name) == 0;
}

constexpr int kCacheGrowth = 64;

struct CodeCache {
    CachedCode* entries = nullptr;
    int count = 0;
    int capacity = 0;

    CachedCode* begin() const { return entries; }
    CachedCode* end() const { return entries + count; }

    // A new reference to the cached code object for `key`, or null.
    PyCodeObject* find(const CachedCode& key) const {
        CachedCode* found = std::lower_bound(begin(), end(), key, key_below);
        if (found == end() || !same_key(*found, key)) {
            return nullptr;
        }
        return reinterpret_cast<PyCodeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(found->code)));
    }

    // Caches `key.code` under its key (the cache takes its own reference).
    void insert(const CachedCode& key) {
        if (count == capacity && !grow()) {
            return;
        }
        CachedCode* position = std::lower_bound(begin(), end(), key, key_below);
        std::copy_backward(position, end(), end() + 1);
        *position = key;
        Py_INCREF(reinterpret_cast<PyObject*>(key.code));
        ++count;
    }

    bool grow() {
        auto* grown = static_cast<CachedCode*>(PyMem_Realloc(
            entries, static_cast<size_t>(capacity + kCacheGrowth) * sizeof(CachedCode)));
        if (grown == nullptr) {
            return false;
        }
        entries = grown;
        capacity += kCacheGrowth;
        return true;
    }
};

CodeCache code_cache;

}  // namespace

void add_traceback(const char* traceback_name, int line, const char* source_path) {
    // The exception stays out of the thread state until both the code object
    // and the frame exist: frame creation does not work with one pending.
    PyObject* exception = PyErr_GetRaisedException();
    if (exception == nullptr) {
        return;
    }
    CachedCode key{.line = line, .traceback_name = traceback_name, .code = nullptr};
    PyCodeObject* code = line != 0 ? code_cache.find(key) : nullptr;
    if (code == nullptr) {
        code = PyCode_NewEmpty(source_path, traceback_name, line);
        if (code == nullptr) {
            Py_DECREF(exception);
            return;
        }
        if (line != 0) {
            key.code = code;
            code_cache.insert(key);
        }
    }
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, state.dict, nullptr);
    Py_DECREF(code);
    if (frame == nullptr) {
        if (PyErr_Occurred()) {
            Py_DECREF(exception);
        } else {
            PyErr_SetRaisedException(exception);
        }
        return;
    }
    // The empty code object maps its first instruction to `line`, so the
    // frame's current line and the entry's line are both `line`.
    PyErr_SetRaisedException(exception);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace tessaro::frame
