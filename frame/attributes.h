// Attribute reads and no-argument method calls at one site of a body,
// cached by the type of the object.
//
// For an object whose type uses the generic attribute lookup, what a read
// of a name finds on the type (a descriptor or a plain class attribute)
// depends only on the type and its bases, and the interpreter gives a type
// a new version tag whenever it or a base changes. A site therefore keeps
// what the type lookup found, with the type and its version tag, and while
// both still match it goes straight to the step of the generic lookup that
// would follow: a data descriptor's `__get__`; for a type whose instances
// have no `__dict__`, another descriptor's `__get__`, or a built-in
// no-argument method called with the object. Only descriptors of immutable
// types are kept (member, getset and method descriptors, functions), so that
// their own behaviour cannot change either; the site holds a reference to the
// one it keeps until it sees another type or version. Everything else (plain
// class attributes, instance attributes, types with their own attribute
// hooks, modules) and every miss takes the interpreter's own path
// (`PyObject_GetAttr`, `PyObject_VectorcallMethod`), which also refills the
// site.
#pragma once

#include "frame/python.h"

#include "frame/recursion_guard.h"
#include "frame/ref.h"

namespace tessaro::frame {

struct AttributeSite {
    enum class Kind {
        uncached,         // the type below takes the interpreter's path
        data_descriptor,  // `found` has __get__ and __set__ (or __delete__)
        descriptor,       // `found` has __get__ only
        method,           // `found` is a built-in method (a method descriptor)
        method_noargs,    // the same, taking no arguments
    };

    PyObject* const* name;  // the pooled name
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    Kind kind = Kind::uncached;
    PyObject* found = nullptr;  // owned

    bool matches(PyTypeObject* object_type) const {
        return object_type == type && version != 0 && object_type->tp_version_tag == version;
    }
};

// The interpreter's path, which refills the site.
PyObject* read_attribute(AttributeSite& site, PyObject* object);
PyObject* call_method_noargs(AttributeSite& site, PyObject* object);

// What the interpreter does with the result of a descriptor's `__get__`
// that failed: an AttributeError gets the name and the object.
[[gnu::cold, gnu::noinline]] void add_attribute_error_context(PyObject* object, PyObject* name);
// The interpreter's test of a called function's result: no result needs an
// exception, and a result must come without one.
[[gnu::cold, gnu::noinline]] PyObject* raise_bad_call_result(PyObject* callable,
                                                             PyObject* result);

// `object.name`, as PyObject_GetAttr gives it.
inline PyObject* get_attribute(AttributeSite& site, PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if (site.matches(type)) {
        PyObject* result;
        switch (site.kind) {
            case AttributeSite::Kind::data_descriptor:
            case AttributeSite::Kind::descriptor:
            case AttributeSite::Kind::method:
            case AttributeSite::Kind::method_noargs: {
                // The descriptor stays alive for its own call even if that
                // call changes the type and refills this site.
                Ref descriptor = Ref::borrow(site.found);
                result = Py_TYPE(descriptor.get())
                             ->tp_descr_get(descriptor.get(), object,
                                            reinterpret_cast<PyObject*>(type));
                if (result == nullptr) [[unlikely]] {
                    add_attribute_error_context(object, *site.name);
                }
                return result;
            }
            case AttributeSite::Kind::uncached:
                return PyObject_GetAttr(object, *site.name);
        }
    }
    return read_attribute(site, object);
}

// `object.name()`, as PyObject_VectorcallMethod calls it: a built-in method
// found on the type is called unbound, with the object as its argument.
// `thread` is the calling thread's state.
inline PyObject* call_method0(PyThreadState* thread, AttributeSite& site, PyObject* object) {
    bool method = site.kind == AttributeSite::Kind::method ||
                  site.kind == AttributeSite::Kind::method_noargs;
    if (!method || !site.matches(Py_TYPE(object))) {
        return call_method_noargs(site, object);
    }
    Ref descriptor = Ref::borrow(site.found);
    PyObject* result;
    if (site.kind == AttributeSite::Kind::method_noargs) {
        // What the descriptor's own vectorcall does for this convention.
        PyCFunction implementation =
            reinterpret_cast<PyMethodDescrObject*>(descriptor.get())->d_method->ml_meth;
        if (enter_recursive_call(thread, kCallGuard)) {
            return nullptr;
        }
        result = implementation(object, nullptr);
        leave_recursive_call(thread);
    } else {
        result = PyVectorcall_Function(descriptor.get())(descriptor.get(), &object, 1, nullptr);
    }
    if ((result == nullptr) != (thread->current_exception != nullptr)) [[unlikely]] {
        return raise_bad_call_result(descriptor.get(), result);
    }
    return result;
}

}  // namespace tessaro::frame
