// Attribute sites (see attributes.h): the interpreter's path and the refill.
#include "frame/attributes.h"

namespace tessaro::frame {

namespace {

// What the interpreter's type lookup finds for `name` on `type`: the first
// entry along its method resolution order. A new reference, or null.
PyObject* find_on_type(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            return nullptr;
        }
        Ref dict(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
        if (!dict) {
            return nullptr;
        }
        PyObject* value = nullptr;
        int found = PyDict_GetItemRef(dict.get(), name, &value);
        if (found != 0) {
            if (found < 0) {
                PyErr_Clear();
            }
            return value;
        }
    }
    return nullptr;
}

bool has_instance_dict(PyTypeObject* type) {
    return type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
}

// A built-in method that applies to instances of `type`, called through its
// descriptor's vectorcall.
bool is_method(PyTypeObject* type, PyObject* descriptor) {
    return Py_IS_TYPE(descriptor, &PyMethodDescr_Type) &&
           PyType_IsSubtype(type, PyDescr_TYPE(descriptor)) &&
           PyVectorcall_Function(descriptor) != nullptr;
}

bool takes_no_arguments(PyObject* method) {
    int flags = reinterpret_cast<PyMethodDescrObject*>(method)->d_method->ml_flags;
    return (flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL |
                     METH_METHOD)) == METH_NOARGS;
}

// How a read through `type` can go straight to what the lookup found.
AttributeSite::Kind kind_of(PyTypeObject* type, PyObject* found) {
    PyTypeObject* found_type = Py_TYPE(found);
    if (!PyType_HasFeature(found_type, Py_TPFLAGS_IMMUTABLETYPE)) {
        return AttributeSite::Kind::uncached;
    }
    bool getter = found_type->tp_descr_get != nullptr;
    if (getter && found_type->tp_descr_set != nullptr) {
        return AttributeSite::Kind::data_descriptor;
    }
    if (has_instance_dict(type)) {  // an instance attribute would come first
        return AttributeSite::Kind::uncached;
    }
    if (!getter) {  // a plain class attribute: not kept, it may be any object
        return AttributeSite::Kind::uncached;
    }
    if (!is_method(type, found)) {
        return AttributeSite::Kind::descriptor;
    }
    return takes_no_arguments(found) ? AttributeSite::Kind::method_noargs
                                     : AttributeSite::Kind::method;
}

// Records what the lookup now finds on `type` (or that reads through it
// take the interpreter's path, for as long as its version holds). The site
// is complete before the reference it held is released, since that release
// may run code that reads through this very site.
void refill(AttributeSite& site, PyTypeObject* type) {
    if (!PyUnstable_Type_AssignVersionTag(type)) {
        return;  // nothing to key on; the next read tries again
    }
    unsigned int version = type->tp_version_tag;
    PyObject* found = nullptr;
    AttributeSite::Kind kind = AttributeSite::Kind::uncached;
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        found = find_on_type(type, *site.name);
        if (found != nullptr) {
            kind = kind_of(type, found);
        }
        if (kind == AttributeSite::Kind::uncached) {
            Py_CLEAR(found);
        }
        if (type->tp_version_tag != version) {  // the lookup ran code that changed the type
            Py_XDECREF(found);
            return;
        }
    }
    PyObject* old = site.found;
    site.type = type;
    site.version = version;
    site.kind = kind;
    site.found = found;
    Py_XDECREF(old);
}

}  // namespace

PyObject* read_attribute(AttributeSite& site, PyObject* object) {
    PyObject* result = PyObject_GetAttr(object, *site.name);
    if (result != nullptr) {
        refill(site, Py_TYPE(object));
    }
    return result;
}

PyObject* call_method_noargs(AttributeSite& site, PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    PyObject* result = PyObject_VectorcallMethod(*site.name, &object,
                                                 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result != nullptr && !site.matches(type)) {
        refill(site, type);
    }
    return result;
}

void add_attribute_error_context(PyObject* object, PyObject* name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return;
    }
    PyObject* exception = PyErr_GetRaisedException();
    auto* error = reinterpret_cast<PyAttributeErrorObject*>(exception);
    if (PyErr_GivenExceptionMatches(exception, PyExc_AttributeError) && error->name == nullptr &&
        error->obj == nullptr) {
        if (PyObject_SetAttrString(exception, "name", name) < 0 ||
            PyObject_SetAttrString(exception, "obj", object) < 0) {
            Py_DECREF(exception);
            return;
        }
    }
    PyErr_SetRaisedException(exception);
}

PyObject* raise_bad_call_result(PyObject* callable, PyObject* result) {
    if (result == nullptr) {
        PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception",
                     callable);
        return nullptr;
    }
    Py_DECREF(result);
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_SystemError, "%R returned a result with an exception set", callable);
    PyObject* exception = PyErr_GetRaisedException();
    PyException_SetCause(exception, Py_NewRef(cause));
    PyException_SetContext(exception, cause);
    PyErr_SetRaisedException(exception);
    return nullptr;
}

}  // namespace tessaro::frame
