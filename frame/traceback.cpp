// Traceback entries, with the module's cache of their code objects.
#include "frame/traceback.h"

#include <frameobject.h>

#include <cstring>

#include "frame/state.h"

namespace tessaro::frame {

// ---------------------------------------------------------------------------
// Code object cache: entries sorted by (line, traceback name), each key once.
// The name takes part in the key because a function's `def` line is shared by
// its binding failures and by a module load that fails while defining it.

namespace {

struct CachedCode {
    PyCodeObject* code;
    int line;
    const char* traceback_name;
};

struct CodeCache {
    int count = 0;
    int capacity = 0;
    CachedCode* entries = nullptr;
};

constexpr int kCacheGrowth = 64;

CodeCache code_cache;

int compare_key(const CachedCode& entry, int line, const char* traceback_name) {
    if (entry.line != line) {
        return entry.line < line ? -1 : 1;
    }
    return std::strcmp(entry.traceback_name, traceback_name);
}

// First position whose key is not below (line, name); `count` when all are.
int lower_bound(int line, const char* traceback_name) {
    int low = 0;
    int high = code_cache.count;
    while (low < high) {
        int middle = low + (high - low) / 2;
        if (compare_key(code_cache.entries[middle], line, traceback_name) < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

PyCodeObject* find_cached_code(int line, const char* traceback_name) {
    if (line == 0 || code_cache.count == 0) {
        return nullptr;
    }
    int position = lower_bound(line, traceback_name);
    if (position < code_cache.count &&
        compare_key(code_cache.entries[position], line, traceback_name) == 0) {
        return reinterpret_cast<PyCodeObject*>(
            Py_NewRef(reinterpret_cast<PyObject*>(code_cache.entries[position].code)));
    }
    return nullptr;
}

// Caches `code` (borrowed; the cache takes its own reference). A cache that
// cannot grow simply does not cache.
void cache_code(PyCodeObject* code, int line, const char* traceback_name) {
    if (line == 0) {
        return;
    }
    if (code_cache.capacity == 0) {
        auto* entries = static_cast<CachedCode*>(PyMem_Malloc(kCacheGrowth * sizeof(CachedCode)));
        if (entries == nullptr) {
            return;
        }
        code_cache.entries = entries;
        code_cache.capacity = kCacheGrowth;
    }
    int position = lower_bound(line, traceback_name);
    if (position < code_cache.count &&
        compare_key(code_cache.entries[position], line, traceback_name) == 0) {
        PyCodeObject* old = code_cache.entries[position].code;
        code_cache.entries[position].code =
            reinterpret_cast<PyCodeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(code)));
        Py_DECREF(old);
        return;
    }
    if (code_cache.count == code_cache.capacity) {
        int capacity = code_cache.capacity + kCacheGrowth;
        auto* entries = static_cast<CachedCode*>(
            PyMem_Realloc(code_cache.entries, static_cast<size_t>(capacity) * sizeof(CachedCode)));
        if (entries == nullptr) {
            return;
        }
        code_cache.entries = entries;
        code_cache.capacity = capacity;
    }
    std::memmove(&code_cache.entries[position + 1], &code_cache.entries[position],
                 static_cast<size_t>(code_cache.count - position) * sizeof(CachedCode));
    code_cache.entries[position] = CachedCode{
        reinterpret_cast<PyCodeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(code))), line,
        traceback_name};
    ++code_cache.count;
}

}  // namespace

void add_traceback(const char* traceback_name, int line, const char* source_path) {
    // The exception stays out of the thread state until both the code object
    // and the frame exist: frame creation does not work with one pending.
    PyObject* exception = PyErr_GetRaisedException();
    if (exception == nullptr) {
        return;
    }
    PyCodeObject* code = find_cached_code(line, traceback_name);
    if (code == nullptr) {
        code = PyCode_NewEmpty(source_path, traceback_name, line);
        if (code == nullptr) {
            Py_DECREF(exception);
            return;
        }
        cache_code(code, line, traceback_name);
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
