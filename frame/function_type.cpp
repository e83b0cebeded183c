// The shared function type `function_or_method` and its metatype: entry
// points, lifetime, attributes and the PyType_Spec records.
#include "frame/function_type.h"

#include <cstddef>
#include <utility>

#include "frame/bound_call.h"
#include "frame/pool.h"
#include "frame/ref.h"
#include "frame/state.h"

namespace tessaro::frame {

namespace {

NativeFunction* as_function(PyObject* object) { return reinterpret_cast<NativeFunction*>(object); }

// ---------------------------------------------------------------------------
// Entry points

// The function's own vectorcall entry (each function object has one; see
// `vectorcall_entry` in binding.h).
PyObject* vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return as_function(self)->head.func.vectorcall(self, args, nargsf, kwnames);
}

// Converts a keyword dict into the vectorcall form: one array of positional
// then keyword values, and a tuple of the keyword names.
PyObject* call_with_keyword_dict(PyObject* self, PyObject* args, PyObject* kwargs) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkeywords = PyDict_GET_SIZE(kwargs);
    auto** stack = static_cast<PyObject**>(
        PyMem_Malloc(static_cast<size_t>(nargs + nkeywords) * sizeof(PyObject*)));
    if (stack == nullptr) {
        return PyErr_NoMemory();
    }
    Ref keyword_names(PyTuple_New(nkeywords));
    if (!keyword_names) {
        PyMem_Free(stack);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        stack[i] = PyTuple_GET_ITEM(args, i);
    }
    Py_ssize_t position = 0;
    Py_ssize_t index = 0;
    PyObject* key;
    PyObject* value;
    bool all_strings = true;
    while (index < nkeywords && PyDict_Next(kwargs, &position, &key, &value)) {
        PyTuple_SET_ITEM(keyword_names.get(), index, Py_NewRef(key));
        stack[nargs + index] = Py_NewRef(value);
        all_strings = all_strings && PyUnicode_Check(key);
        ++index;
    }
    PyObject* result = nullptr;
    if (!all_strings) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    } else {
        result = vectorcall(self, stack, static_cast<size_t>(nargs), keyword_names.get());
    }
    for (Py_ssize_t i = 0; i < index; ++i) {
        Py_DECREF(stack[nargs + i]);
    }
    PyMem_Free(stack);
    return result;
}

PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return vectorcall(self, &PyTuple_GET_ITEM(args, 0),
                          static_cast<size_t>(PyTuple_GET_SIZE(args)), nullptr);
    }
    return call_with_keyword_dict(self, args, kwargs);
}

PyObject* descriptor_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

PyObject* new_ref_or_none(PyObject* value) { return Py_NewRef(value != nullptr ? value : Py_None); }

// Shows the text of `__qualname__` (a str subclass's own `__str__` is not
// asked); a function that garbage collection has cleared shows None.
PyObject* function_repr(PyObject* self) {
    PyObject* name = as_function(self)->qualified_name;
    if (name == nullptr) {
        return PyUnicode_FromFormat("<native_function None at %p>", self);
    }
    return PyUnicode_FromFormat("<native_function %U at %p>", name, self);
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    return new_ref_or_none(as_function(self)->qualified_name);
}

// ---------------------------------------------------------------------------
// Lifetime

// Visits every object field, as clearing releases every one: a name or a
// qualified name may be a str subclass instance that refers back to the
// function, and such a cycle must be collectable.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    NativeFunction* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->head.func.m_module);
    Py_VISIT(f->head.mm_class);
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualified_name);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->closure);
    Py_VISIT(f->defaults);
    Py_VISIT(f->keyword_defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->is_coroutine);
    return 0;
}

int function_clear(PyObject* self) {
    NativeFunction* f = as_function(self);
    Py_CLEAR(f->head.func.m_module);
    Py_CLEAR(f->head.mm_class);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualified_name);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->keyword_defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->is_coroutine);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->head.func.m_weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Attributes

// Reads a field that is made on its first read and then kept.
template <class Make>
PyObject* read_made_once(PyObject*& field, Make&& make) {
    return make_once(field, make) < 0 ? nullptr : Py_NewRef(field);
}

PyObject* get_name(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    return read_made_once(f->name,
                          [f] { return PyUnicode_InternFromString(f->head.func.m_ml->ml_name); });
}

int set_string(PyObject*& field, PyObject* value, const char* message) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(field, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_string(as_function(self)->name, value, "__name__ must be set to a string object");
}

PyObject* get_qualified_name(PyObject* self, void*) {
    return new_ref_or_none(as_function(self)->qualified_name);
}

int set_qualified_name(PyObject* self, PyObject* value, void*) {
    return set_string(as_function(self)->qualified_name, value,
                      "__qualname__ must be set to a string object");
}

PyObject* get_doc(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    return read_made_once(f->doc, [f] {
        const char* doc = f->head.func.m_ml->ml_doc;
        return doc != nullptr ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    });
}

int set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->doc, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject* get_dict(PyObject* self, void*) {
    return read_made_once(as_function(self)->dict, PyDict_New);
}

int set_dict(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    Py_XSETREF(as_function(self)->dict, Py_NewRef(value));
    return 0;
}

PyObject* get_module(PyObject* self, void*) {
    return new_ref_or_none(as_function(self)->head.func.m_module);
}

int set_module(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->head.func.m_module, Py_XNewRef(value));
    return 0;
}

PyObject* get_globals(PyObject* self, void*) { return new_ref_or_none(as_function(self)->globals); }
PyObject* get_closure(PyObject* self, void*) { return new_ref_or_none(as_function(self)->closure); }
PyObject* get_code(PyObject* self, void*) { return new_ref_or_none(as_function(self)->code); }
PyObject* get_defaults(PyObject* self, void*) { return new_ref_or_none(as_function(self)->defaults); }
PyObject* get_keyword_defaults(PyObject* self, void*) {
    return new_ref_or_none(as_function(self)->keyword_defaults);
}

// Calls keep binding their own defaults, so a change is accepted but warned
// about. A warning turned into an error leaves the stored value unchanged.
int store_defaults(PyObject*& field, PyObject* value, const char* attribute) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "changes to native_function.%s will not currently affect the values "
                         "used in function calls",
                         attribute) < 0) {
        return -1;
    }
    Py_XSETREF(field, value == Py_None ? nullptr : Py_XNewRef(value));
    return 0;
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value != nullptr && value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    return store_defaults(as_function(self)->defaults, value, "__defaults__");
}

int set_keyword_defaults(PyObject* self, PyObject* value, void*) {
    if (value != nullptr && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    return store_defaults(as_function(self)->keyword_defaults, value, "__kwdefaults__");
}

PyObject* get_annotations(PyObject* self, void*) {
    return read_made_once(as_function(self)->annotations, PyDict_New);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

// The marker that asyncio uses to recognise coroutine functions: imported
// for a coroutine function, True when that fails, else False.
PyObject* coroutine_marker() {
    PyObject* name = names.is_coroutine;
    Ref from_list(PyList_New(1));
    if (from_list) {
        PyList_SET_ITEM(from_list.get(), 0, Py_NewRef(name));
        Ref module(PyImport_ImportModuleLevelObject(names.asyncio_coroutines, nullptr, nullptr,
                                                    from_list.get(), 0));
        if (module) {
            PyObject* marker = PyObject_GetAttr(module.get(), name);
            if (marker != nullptr) {
                return marker;
            }
        }
    }
    PyErr_Clear();
    return Py_NewRef(Py_True);
}

PyObject* get_is_coroutine(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    if (f->is_coroutine == nullptr) {
        f->is_coroutine =
            (f->flags & kCoroutineFlag) != 0 ? coroutine_marker() : Py_NewRef(Py_False);
    }
    return Py_NewRef(f->is_coroutine);
}

// Where the instance dict, the vectorcall entry and the weak-reference list
// lie in the object, read on an instance. Type creation consumes (or keeps as
// raw member reads) the members of the same names, so these descriptors are
// put in place after the type exists.
PyObject* get_dict_offset(PyObject*, void*) { return PyLong_FromSsize_t(offsetof(NativeFunction, dict)); }
PyObject* get_vectorcall_offset(PyObject*, void*) {
    return PyLong_FromSsize_t(offsetof(NativeFunction, head.func.vectorcall));
}
PyObject* get_weaklist_offset(PyObject*, void*) {
    return PyLong_FromSsize_t(offsetof(NativeFunction, head.func.m_weakreflist));
}

// The bound-call type, a type of the shared metatype made on the first
// `f.__call__` and kept in `state`. It is not registered in the shared
// runtime module, which holds only the types that modules must share.
PyTypeObject* bound_call_type() {
    if (state.bound_call_type == nullptr) {
        state.bound_call_type = reinterpret_cast<PyTypeObject*>(
            new_type_of_metatype(state.metatype, nullptr, bound_call_spec()));
    }
    return state.bound_call_type;
}

bool is_call_name(PyObject* name) {
    return PyUnicode_GET_LENGTH(name) == 8 && PyUnicode_CompareWithASCIIString(name, "__call__") == 0;
}

// Attribute reads are the generic ones, except that `f.__call__` is a bound
// call that reports the function's own signature; a `__call__` stored in the
// instance dict still wins, as it does over the type's call wrapper for any
// object.
PyObject* function_getattro(PyObject* self, PyObject* name) {
    if (!is_call_name(name)) [[likely]] {
        return PyObject_GenericGetAttr(self, name);
    }
    PyObject* dict = as_function(self)->dict;
    PyObject* stored = nullptr;
    if (dict != nullptr && PyDict_GetItemRef(dict, name, &stored) != 0) {
        return stored;
    }
    return new_bound_call(self, bound_call_type());
}

PyGetSetDef function_late_getset[] = {
    {"__dictoffset__", get_dict_offset, nullptr, nullptr, nullptr},
    {"__vectorcalloffset__", get_vectorcall_offset, nullptr, nullptr, nullptr},
    {"__weaklistoffset__", get_weaklist_offset, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// PyType_Spec records

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualified_name, set_qualified_name, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"func_dict", get_dict, set_dict, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_keyword_defaults, set_keyword_defaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, dict), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunction, head.func.vectorcall),
     Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, head.func.m_weakreflist),
     Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {.ml_name = "__reduce__",
     .ml_meth = function_reduce,
     .ml_flags = METH_VARARGS,
     .ml_doc = nullptr},
    {.ml_name = nullptr, .ml_meth = nullptr, .ml_flags = 0, .ml_doc = nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(call_slot)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descriptor_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(PyObject_GenericSetAttr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    .name = kFunctionTypeName,
    .basicsize = static_cast<int>(sizeof(NativeFunction)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
             Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .slots = function_slots,
};

// Every type made with the shared metatype reports the shared runtime module
// as its module, whatever its own dict holds under `__module__`.
PyObject* metatype_get_module(PyObject*, void*) {
    return PyUnicode_FromString(kSharedRuntimeModule);
}

PyGetSetDef metatype_getset[] = {
    {"__module__", metatype_get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot metatype_slots[] = {
    {Py_tp_getset, metatype_getset},
    {0, nullptr},
};

// The metatype's size is left to be inherited from `type`.
PyType_Spec metatype_spec_record = {
    .name = "_tessaro_frame_abi1.native_metatype",
    .basicsize = 0,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = metatype_slots,
};

PyObject* refuse_metatype_instance(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

}  // namespace

PyType_Spec* metatype_spec() { return &metatype_spec_record; }

PyObject* new_type_of_metatype(PyTypeObject* metatype, PyObject* module, PyType_Spec* spec) {
    newfunc constructor = std::exchange(metatype->tp_new, nullptr);
    PyObject* type = PyType_FromMetaclass(metatype, module, spec, nullptr);
    metatype->tp_new = constructor != nullptr ? constructor : refuse_metatype_instance;
    if (type == nullptr && !PyErr_Occurred()) {
        // Some of its failed allocations return without an exception.
        PyErr_NoMemory();
    }
    return type;
}

PyObject* new_function_type(PyTypeObject* metatype, PyObject* module) {
    return new_type_of_metatype(metatype, module, &function_spec);
}

bool has_metatype_layout(PyTypeObject* type) {
    constexpr unsigned long kRequired =
        Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_TYPE_SUBCLASS;
    return Py_IS_TYPE(type, &PyType_Type) && type->tp_base == &PyType_Type &&
           type->tp_basicsize == PyType_Type.tp_basicsize &&
           type->tp_itemsize == PyType_Type.tp_itemsize &&
           (type->tp_flags & kRequired) == kRequired &&
           (type->tp_flags & Py_TPFLAGS_BASETYPE) == 0 && type->tp_new != PyType_Type.tp_new;
}

bool has_function_type_layout(PyTypeObject* type, PyTypeObject* metatype) {
    constexpr unsigned long kRequired =
        Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    return Py_IS_TYPE(type, metatype) && type->tp_base == &PyBaseObject_Type &&
           type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(NativeFunction)) &&
           type->tp_itemsize == 0 && (type->tp_flags & kRequired) == kRequired &&
           type->tp_dictoffset == static_cast<Py_ssize_t>(offsetof(NativeFunction, dict)) &&
           type->tp_weaklistoffset ==
               static_cast<Py_ssize_t>(offsetof(NativeFunction, head.func.m_weakreflist)) &&
           type->tp_vectorcall_offset ==
               static_cast<Py_ssize_t>(offsetof(NativeFunction, head.func.vectorcall));
}

int complete_function_type(PyTypeObject* type) {
    Ref type_dict(PyType_GetDict(type));
    if (!type_dict) {
        return -1;
    }
    for (PyGetSetDef* definition = function_late_getset; definition->name != nullptr;
         ++definition) {
        Ref descriptor(PyDescr_NewGetSet(type, definition));
        if (!descriptor ||
            PyDict_SetItemString(type_dict.get(), definition->name, descriptor.get()) < 0) {
            return -1;
        }
    }
    PyType_Modified(type);
    return 0;
}

PyObject* new_native_function(PyMethodDef* method, vectorcallfunc vectorcall,
                              PyObject* qualified_name,
                              PyObject* module_name, PyObject* globals, PyObject* code,
                              PyObject* defaults, PyObject* annotations) {
    PyTypeObject* type = state.function_type;
    auto* f = reinterpret_cast<NativeFunction*>(PyType_GenericAlloc(type, 0));
    if (f == nullptr) {
        return nullptr;
    }
    f->head.func.m_ml = method;
    f->head.func.m_self = reinterpret_cast<PyObject*>(f);
    f->head.func.m_module = Py_XNewRef(module_name);
    f->head.func.vectorcall = vectorcall;
    f->qualified_name = Py_NewRef(qualified_name);
    f->globals = Py_XNewRef(globals);
    f->code = Py_XNewRef(code);
    f->flags = 0;
    f->defaults = Py_XNewRef(defaults);
    f->annotations = Py_XNewRef(annotations);
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace tessaro::frame
