// A buffer view that is released on every path: what the plain modules
// (tessaro.utils._samples, tessaro.draw._raster) hold of the arrays they
// are given, through the buffer protocol.
#pragma once

#include <Python.h>

namespace tessaro {

class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    bool acquire(PyObject* exporter, int flags) {
        held_ = PyObject_GetBuffer(exporter, &view_, flags) == 0;
        return held_;
    }
    const Py_buffer& operator*() const { return view_; }
    const Py_buffer* operator->() const { return &view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace tessaro
