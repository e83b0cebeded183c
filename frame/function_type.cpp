// The shared function type `function_or_method` and its metatype:
// lifetime, attributes, the descriptor behaviour, `f.__call__`, the
// PyType_Spec records and the making of function objects. The call
// variants, the slots and entries through which calls run, are in
// frame/call.cpp.
#include "frame/function.h"
#include "frame/ref.h"
#include "frame/state.h"

#include <cstddef>
#include <utility>

namespace tessaro::frame {

namespace {

// ---------------------------------------------------------------------------
// Descriptor, repr and pickling

PyObject* descriptor_get(PyObject* self, PyObject* instance, PyObject*) {
    // Access through the class passes no instance and gives the plain function. Access through an
    // instance gives a bound method that puts the instance first in the arguments.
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
    // The %U format needs a str, which set_string ensures for any value assigned later.
    return PyUnicode_FromFormat("<native_function %U at %p>", name, self);
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    // When __reduce__ returns a string, pickle saves the object as a global of that name. A
    // function is therefore pickled by reference to its `__qualname__`, and assigning another one
    // changes where unpickling looks.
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
    // Runs both for the collector and from function_dealloc. Py_CLEAR sets a field to null before
    // releasing the old value, so code run by that release sees null and not a dying object, and a
    // second pass finds nothing to do. The method record and the vectorcall entry stay, and
    // `m_self` is not released because it was never counted.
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
    // Untracking comes first, so that a collection started by one of the releases below cannot
    // visit a half-cleared object.
    PyObject_GC_UnTrack(self);
    // Weak references go while the fields are still filled, because their callbacks can run
    // arbitrary code.
    if (as_function(self)->head.func.m_weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    // The type is read before the memory is freed and released after it, since this reference may
    // be the last one keeping the type alive.
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Attributes

// Reads a field that is made on its first read and then kept.
template <class Make>
PyObject* read_made_once(PyObject*& field, Make&& make) {
    // The field is passed by reference and ends up owning the made object, and the reader gets a
    // reference of its own. A failed creation gives null to the caller.
    return make_once(field, make) < 0 ? nullptr : Py_NewRef(field);
}

PyObject* get_name(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    // The name comes from the method record only while the field is null. After `f.__name__ = "g"`
    // the stored "g" is returned and the record is not read again.
    return read_made_once(f->name,
                          [f] { return PyUnicode_InternFromString(f->head.func.m_ml->ml_name); });
}

int set_string(PyObject*& field, PyObject* value, const char* message) {
    // Deleting the attribute arrives as a null value and gets the same TypeError as a value of the
    // wrong type.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    // The new value is stored before the old one is released, because releasing an object can run
    // code that reads this field.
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
    // This string is also what function_repr shows and what function_reduce hands to pickle.
    return set_string(as_function(self)->qualified_name, value,
                      "__qualname__ must be set to a string object");
}

PyObject* get_doc(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    return read_made_once(f->doc, [f] {
        const char* doc = f->head.func.m_ml->ml_doc;
        // A missing docstring is kept as None and not as null, so the field counts as made and
        // later reads return it directly.
        return doc != nullptr ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    });
}

int set_doc(PyObject* self, PyObject* value, void*) {
    // Deleting the docstring stores None. A null here would make the next get_doc build the text
    // again from the method record.
    Py_XSETREF(as_function(self)->doc, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject* get_dict(PyObject* self, void*) {
    // This is the same field that `__dictoffset__` names, so generic attribute access and
    // `f.__dict__` work on one dict.
    return read_made_once(as_function(self)->dict, PyDict_New);
}

int set_dict(PyObject* self, PyObject* value, void*) {
    // Deletion and a value that is not a dict are told apart only by their messages. In both cases
    // the current dict stays in place.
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
    // Any object is accepted. Deleting the attribute leaves null, which get_module reports as
    // None.
    Py_XSETREF(as_function(self)->head.func.m_module, Py_XNewRef(value));
    return 0;
}

PyObject* get_globals(PyObject* self, void*) { return new_ref_or_none(as_function(self)->globals); }
PyObject* get_closure(PyObject* self, void*) { return new_ref_or_none(as_function(self)->closure); }
PyObject* get_code(PyObject* self, void*) { return new_ref_or_none(as_function(self)->code); }
PyObject* get_defaults(PyObject* self, void*) {
    return new_ref_or_none(as_function(self)->defaults);
}
PyObject* get_keyword_defaults(PyObject* self, void*) {
    return new_ref_or_none(as_function(self)->keyword_defaults);
}

// Calls keep binding their own defaults, so a change is accepted but warned
// about. A warning turned into an error leaves the stored value unchanged.
int store_defaults(PyObject*& field, PyObject* value, const char* attribute) {
    // The warning comes before the store because a warning filter can turn it into an exception,
    // and the assignment must then have no effect.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "changes to native_function.%s will not currently affect the values "
                         "used in function calls",
                         attribute) < 0) {
        return -1;
    }
    // None and deletion both end as null, and the getters show null as None.
    Py_XSETREF(field, value == Py_None ? nullptr : Py_XNewRef(value));
    return 0;
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    // The type is checked before store_defaults warns, so a wrong value gives only the TypeError.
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
    // None and deletion both empty the field, and get_annotations then makes a fresh dict. After
    // `f.__annotations__ = None`, reading the attribute gives {} and not None.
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
    // A non-empty from-list makes the import return the dotted submodule itself, where an empty
    // one would return its top-level package.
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
    // Reached when the list, the import or the attribute read failed. The pending exception must
    // be cleared, because a value is returned and the caller would otherwise see a result with an
    // error set.
    PyErr_Clear();
    return Py_NewRef(Py_True);
}

PyObject* get_is_coroutine(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    if (f->is_coroutine == nullptr) {
        // The answer is kept, so the import is tried at most once for a filled field. Flags of
        // 0x08 ask for the marker, while flags of 0 give False without importing anything.
        f->is_coroutine =
            (f->flags & kCoroutineFlag) != 0 ? coroutine_marker() : Py_NewRef(Py_False);
    }
    return Py_NewRef(f->is_coroutine);
}

// Where the instance dict, the vectorcall entry and the weak-reference list
// lie in the object, read on an instance. Type creation consumes (or keeps as
// raw member reads) the members of the same names, so these descriptors are
// put in place after the type exists.
PyObject* get_dict_offset(PyObject*, void*) {
    return PyLong_FromSsize_t(offsetof(NativeFunction, dict));
}
PyObject* get_vectorcall_offset(PyObject*, void*) {
    return PyLong_FromSsize_t(offsetof(NativeFunction, head.func.vectorcall));
}
PyObject* get_weaklist_offset(PyObject*, void*) {
    return PyLong_FromSsize_t(offsetof(NativeFunction, head.func.m_weakreflist));
}

// ---------------------------------------------------------------------------
// `f.__call__`: the function's call operation bound to it
//
// For a Python function, `f.__call__` is the interpreter's method-wrapper of
// the type's call slot. Tools that take a callable object's signature from
// its `__call__` (unittest.mock's autospec, IPython's inspector) then see a
// catch-all `(*args, **kwargs)`. The bound call here behaves like that
// method-wrapper (same doc, `__self__`, `__name__`, equality, pickling) but
// names the function as its `__wrapped__`, so signature inspection reports
// the function's own parameters.

struct BoundCall {
    PyObject_HEAD
    PyObject* function;
    vectorcallfunc vectorcall;
};

BoundCall* as_bound_call(PyObject* object) { return reinterpret_cast<BoundCall*>(object); }

PyObject* bound_call_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
    return PyObject_Vectorcall(as_bound_call(self)->function, args, nargsf, kwnames);
}

PyObject* bound_call_function(PyObject* self, void*) {
    return Py_NewRef(as_bound_call(self)->function);
}

PyObject* bound_call_name(PyObject*, void*) { return PyUnicode_FromString("__call__"); }

PyObject* bound_call_qualified_name(PyObject* self, void*) {
    Ref type_name(PyType_GetQualName(Py_TYPE(as_bound_call(self)->function)));
    return type_name ? PyUnicode_FromFormat("%U.__call__", type_name.get()) : nullptr;
}

PyObject* bound_call_repr(PyObject* self) {
    PyObject* function = as_bound_call(self)->function;
    Ref type_name(PyType_GetName(Py_TYPE(function)));
    return type_name ? PyUnicode_FromFormat("<method-wrapper '__call__' of %U object at %p>",
                                            type_name.get(), function)
                     : nullptr;
}

// Two bound calls are equal when they call the same function, as two
// method-wrappers of one object are.
PyObject* bound_call_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    bool same = as_bound_call(self)->function == as_bound_call(other)->function;
    return PyBool_FromLong(same == (op == Py_EQ));
}

Py_hash_t bound_call_hash(PyObject* self) { return PyObject_Hash(as_bound_call(self)->function); }

// Pickled as `getattr(function, "__call__")`, as a method-wrapper is.
PyObject* bound_call_reduce(PyObject* self, PyObject*) {
    Ref builtins(PyImport_ImportModule("builtins"));
    Ref getattr_function(builtins ? PyObject_GetAttrString(builtins.get(), "getattr") : nullptr);
    if (!getattr_function) {
        return nullptr;
    }
    return Py_BuildValue("O(Os)", getattr_function.get(), as_bound_call(self)->function,
                         "__call__");
}

int bound_call_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_bound_call(self)->function);
    return 0;
}

int bound_call_clear(PyObject* self) {
    Py_CLEAR(as_bound_call(self)->function);
    return 0;
}

void bound_call_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    bound_call_clear(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyGetSetDef bound_call_getset[] = {
    {.name = "__self__",
     .get = bound_call_function,
     .set = nullptr,
     .doc = nullptr,
     .closure = nullptr},
    {.name = "__wrapped__",
     .get = bound_call_function,
     .set = nullptr,
     .doc = nullptr,
     .closure = nullptr},
    {.name = "__name__",
     .get = bound_call_name,
     .set = nullptr,
     .doc = nullptr,
     .closure = nullptr},
    {.name = "__qualname__",
     .get = bound_call_qualified_name,
     .set = nullptr,
     .doc = nullptr,
     .closure = nullptr},
    {.name = nullptr, .get = nullptr, .set = nullptr, .doc = nullptr, .closure = nullptr},
};

PyMethodDef bound_call_methods[] = {
    {.ml_name = "__reduce__",
     .ml_meth = bound_call_reduce,
     .ml_flags = METH_NOARGS,
     .ml_doc = nullptr},
    {.ml_name = nullptr, .ml_meth = nullptr, .ml_flags = 0, .ml_doc = nullptr},
};

PyMemberDef bound_call_members[] = {
    {.name = "__vectorcalloffset__",
     .type = Py_T_PYSSIZET,
     .offset = offsetof(BoundCall, vectorcall),
     .flags = Py_READONLY,
     .doc = nullptr},
    {.name = nullptr, .type = 0, .offset = 0, .flags = 0, .doc = nullptr},
};

PyType_Slot bound_call_slots[] = {
    {Py_tp_doc, const_cast<char*>("Call self as a function.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(bound_call_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(bound_call_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(bound_call_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(bound_call_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(bound_call_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(bound_call_hash)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, bound_call_getset},
    {Py_tp_methods, bound_call_methods},
    {Py_tp_members, bound_call_members},
    {0, nullptr},
};

PyType_Spec bound_call_spec_record = {
    .name = kBoundCallTypeName,
    .basicsize = static_cast<int>(sizeof(BoundCall)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_VECTORCALL,
    .slots = bound_call_slots,
};

// Sits in the metatype's `tp_new`. A class statement that derives from the function type also ends
// up here, and gets a TypeError in place of a call through a null pointer.
PyObject* refuse_metatype_instance(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

// Makes a type of the shared metatype from `spec`. The interpreter accepts
// a metaclass for PyType_FromMetaclass only while its instance constructor
// is empty, but a metatype with an empty constructor crashes
// `type(name, (function_type,), {})`. So the metatype has a constructor that
// refuses instances, and this takes it out only for the type creation
// itself, which runs no Python code: nothing else can see the empty one.
PyObject* new_type_of_metatype(PyTypeObject* metatype, PyObject* module, PyType_Spec* spec) {
    // Emptying the slot and keeping its old value is one step, so the value can be put back below
    // whatever the creation returns.
    newfunc constructor = std::exchange(metatype->tp_new, nullptr);
    PyObject* type = PyType_FromMetaclass(metatype, module, spec, nullptr);
    // Runs on failure as well as success. A metatype fresh from its spec has an empty constructor
    // because it disallows instantiation, so the first pass installs refuse_metatype_instance and
    // later passes put back what they took out.
    metatype->tp_new = constructor != nullptr ? constructor : refuse_metatype_instance;
    if (type == nullptr && !PyErr_Occurred()) {
        // Some of its failed allocations return without an exception.
        PyErr_NoMemory();
    }
    return type;
}

// The bound-call type, a type of the shared metatype made on the first
// `f.__call__` and kept in `state`. It is not registered in the shared
// runtime module, which holds only the types that modules must share.
PyTypeObject* bound_call_type() {
    if (state.bound_call_type == nullptr) {
        state.bound_call_type = reinterpret_cast<PyTypeObject*>(
            new_type_of_metatype(state.metatype, nullptr, &bound_call_spec_record));
    }
    return state.bound_call_type;
}

// A new bound call of `function`, or null with an exception pending.
PyObject* new_bound_call(PyObject* function) {
    PyTypeObject* type = bound_call_type();
    if (type == nullptr) {
        return nullptr;
    }
    auto* bound = PyObject_GC_New(BoundCall, type);
    if (bound == nullptr) {
        return nullptr;
    }
    bound->function = Py_NewRef(function);
    bound->vectorcall = bound_call_vectorcall;
    PyObject_GC_Track(bound);
    return reinterpret_cast<PyObject*>(bound);
}

// ---------------------------------------------------------------------------
// Attribute reads

bool is_call_name(PyObject* name) {
    return PyUnicode_GET_LENGTH(name) == 8 &&
           PyUnicode_CompareWithASCIIString(name, "__call__") == 0;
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
    return new_bound_call(self);
}

// Added by complete_function_type under the same names as the entries of `function_members`. Both
// tables take their offsets from NativeFunction, so they agree.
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

// Type creation looks for these three names and copies their offsets into the type's own offset
// fields. Instance dicts, vectorcall and weak references all depend on them, and
// has_function_type_layout compares the same three offsets.
PyMemberDef function_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, dict), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunction, head.func.vectorcall),
     Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, head.func.m_weakreflist),
     Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Found through the type as an ordinary method, so it replaces the `__reduce__` inherited from
// object.
PyMethodDef function_methods[] = {
    {.ml_name = "__reduce__",
     .ml_meth = function_reduce,
     .ml_flags = METH_VARARGS,
     .ml_doc = nullptr},
    {.ml_name = nullptr, .ml_meth = nullptr, .ml_flags = 0, .ml_doc = nullptr},
};

// Attribute writes stay generic, so `f.__call__ = g` puts g in the instance dict, where
// function_getattro finds it. A direct call f() does not look there and still goes to the
// vectorcall entry.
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

// Python code cannot instantiate this type, so its instances come from new_native_function. The
// method-descriptor flag lets the interpreter call obj.f() by passing obj as the first argument
// without making a bound method. Flags removed here must also leave the required set in
// has_function_type_layout, or types made from this record fail that check.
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

// A getset entry on the metatype is a data descriptor, and those are found before an entry in the
// dict of the type being read. With no setter, assigning `__module__` on such a type is an error.
PyGetSetDef metatype_getset[] = {
    {"__module__", metatype_get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The metatype adds only this one attribute and takes the rest of its behaviour from `type`.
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

}  // namespace

PyType_Spec* metatype_spec() { return &metatype_spec_record; }

PyObject* new_function_type(PyTypeObject* metatype, PyObject* module) {
    return new_type_of_metatype(metatype, module, &function_spec);
}

bool has_metatype_layout(PyTypeObject* type) {
    // A `class M(type)` statement gives a heap type of the same size, but it is not immutable, it
    // can be subclassed and it inherits the constructor of `type`. Each of these differences is
    // enough to reject it.
    constexpr unsigned long kRequired =
        Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_TYPE_SUBCLASS;
    return Py_IS_TYPE(type, &PyType_Type) && type->tp_base == &PyType_Type &&
           type->tp_basicsize == PyType_Type.tp_basicsize &&
           type->tp_itemsize == PyType_Type.tp_itemsize &&
           (type->tp_flags & kRequired) == kRequired &&
           (type->tp_flags & Py_TPFLAGS_BASETYPE) == 0 && type->tp_new != PyType_Type.tp_new;
}

bool has_function_type_layout(PyTypeObject* type, PyTypeObject* metatype) {
    constexpr unsigned long kRequired = Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_HAVE_GC |
                                        Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE |
                                        Py_TPFLAGS_DISALLOW_INSTANTIATION |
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
    // The function type is immutable, so setting attributes on it is refused and the descriptors
    // have to be written straight into its dict.
    Ref type_dict(PyType_GetDict(type));
    if (!type_dict) {
        return -1;
    }
    for (PyGetSetDef* definition = function_late_getset; definition->name != nullptr;
         ++definition) {
        Ref descriptor(PyDescr_NewGetSet(type, definition));
        if (!descriptor ||
            PyDict_SetItemString(type_dict.get(), definition->name, descriptor.get()) < 0) {
            // Descriptors stored before the failure stay in the dict, so a type for which this
            // returned -1 is only partly completed.
            return -1;
        }
    }
    // Direct writes to the dict bypass the interpreter's attribute caches. Without this call a
    // lookup made earlier could go on returning the old entry.
    PyType_Modified(type);
    return 0;
}

PyObject* new_native_function(Published& function, PyObject* module_name, PyObject* globals,
                              PyObject* annotations) {
    PyTypeObject* type = state.function_type;
    auto* f = reinterpret_cast<NativeFunction*>(PyType_GenericAlloc(type, 0));
    if (f == nullptr) {
        return nullptr;
    }
    f->head.func.m_ml = &function.method;
    f->head.func.m_self = reinterpret_cast<PyObject*>(f);
    f->head.func.m_module = Py_XNewRef(module_name);
    f->head.func.vectorcall = vectorcall_entry;
    f->qualified_name = Py_NewRef(function.name);
    f->globals = Py_XNewRef(globals);
    f->code = Py_XNewRef(function.code);
    f->flags = 0;
    f->defaults = Py_XNewRef(function.defaults);
    f->annotations = Py_XNewRef(annotations);
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace tessaro::frame
