// Owned references: Ref, which holds a new reference and releases it on every
// path out, and Local, a body's local variable that starts out borrowed.
// Part of what a module author writes (frame/module.h includes it).
#pragma once

#include "frame/python.h"

#include <utility>

namespace tessaro::frame {

// Every object that module code creates or receives as a new reference is
// held in a Ref, so that each path out of a function, successful or failing,
// releases exactly what it took.

class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (or null, which marks a failure).
    explicit Ref(PyObject* owned) noexcept : ptr_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.ptr_, nullptr));
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // A new strong reference to a borrowed object.
    static Ref borrow(PyObject* borrowed) noexcept { return Ref(Py_XNewRef(borrowed)); }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Hands the reference to the caller.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

    // Replaces the held reference, releasing the old one after the new one is in place.
    void reset(PyObject* owned = nullptr) noexcept {
        PyObject* old = std::exchange(ptr_, owned);
        Py_XDECREF(old);
    }

private:
    PyObject* ptr_ = nullptr;
};

// A local variable of a function body that starts out as one of the call's
// arguments, borrowed (the caller holds it for the whole call), and may be
// rebound to values that the body owns.
class Local {
public:
    explicit Local(PyObject* argument) noexcept : value_(argument) {}
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;

    PyObject* get() const noexcept { return value_; }

    // Binds a new reference; the value bound before is released after.
    void rebind(Ref owned) noexcept {
        value_ = owned.get();
        owned_ = std::move(owned);
    }

private:
    PyObject* value_;
    Ref owned_;
};

}  // namespace tessaro::frame
