// A call of a published function, from its entry to its body.
//
// Every call reaches the function object's vectorcall entry, the one
// function below for every published function of this module, which
// enters the recursion guards, enters the function's monitoring scope and,
// when a sys.monitoring tool listens, fires its start and return or unwind
// events, and in between calls the function's argument wrapper: the
// `ml_meth` of its method record (Publication<...>::argument_wrapper in
// frame/publication.h), which binds the arguments with the code below and runs
// the body. Callers with a keyword dict come through the type's generic
// call slot, which converts it and calls the same entry.
#include "frame/function.h"
#include "frame/operations.h"
#include "frame/state.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#if PY_VERSION_HEX >= 0x030D0000
#define TESSARO_CALL_EVENTS 1
#else
#define TESSARO_CALL_EVENTS 0
#endif

namespace tessaro::frame {

// ---------------------------------------------------------------------------
// Native call depth

namespace {

// The calls of published functions under way on this thread. A function
// that reaches itself again through C code only (a property or a partial
// object calling it) nests without any Python frame in between, so the
// interpreter's recursion limit would not bound it: their count is held to
// that limit, as the frames of the same function written in Python are. The
// thread's stack is checked too, since a thread may have a stack too small
// for that many levels (threading.stack_size), and a sanitizer build's
// frames are several times the size of a release build's.
struct NativeCalls {
    int depth = 0;
    std::uintptr_t stack_bottom = 0;  // the stack's lowest address; 0 until the first call
    std::uintptr_t stack_margin = 0;  // what a call must leave of the stack above that
};
constinit thread_local NativeCalls native_calls{};

// What a call still has of the thread's stack, at least: room for what a
// body calls. A small stack (threading.stack_size, or the 128 KiB default
// threads of musl-based systems) keeps a share of itself instead, so that
// the levels above the margin still have room.
constexpr std::uintptr_t kStackMargin = 64 * 1024;
constexpr std::uintptr_t kSmallStackShare = 2;  // a half of a small stack

// RecursionError at the limit of native calls. Always -1.
[[gnu::cold, gnu::noinline]] int raise_native_recursion() {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", kCallGuard);
    return -1;
}

// Finds this thread's stack bottom; when the stack cannot be found, the
// highest address, which no call comes within the margin of.
[[gnu::cold, gnu::noinline]] std::uintptr_t find_stack_bottom() {
    std::uintptr_t bottom = UINTPTR_MAX;
    std::uintptr_t margin = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* lowest = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attributes, &lowest, &size) == 0 && size > 0) {
            bottom = reinterpret_cast<std::uintptr_t>(lowest);
            margin = std::min<std::uintptr_t>(kStackMargin, size / kSmallStackShare);
        }
        pthread_attr_destroy(&attributes);
    }
    native_calls.stack_bottom = bottom;
    native_calls.stack_margin = margin;
    return bottom;
}

// Enters one native call: this thread's count and stack, then the
// interpreter's recursion guard, Py_EnterRecursiveCall, which built-in
// functions are called inside too. 0, or -1 with RecursionError pending. A
// call on a stack other than the thread's own (a coroutine library's) lies
// outside the margin, below or above, and is not refused for it.
inline int enter_native_call() {
    NativeCalls& calls = native_calls;
    std::uintptr_t bottom = calls.stack_bottom != 0 ? calls.stack_bottom : find_stack_bottom();
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (calls.depth >= Py_GetRecursionLimit() || here - bottom < calls.stack_margin) [[unlikely]] {
        return raise_native_recursion();
    }
    if (Py_EnterRecursiveCall(kCallGuard)) [[unlikely]] {
        return -1;
    }
    ++calls.depth;
    return 0;
}

inline void leave_native_call() {
    --native_calls.depth;
    Py_LeaveRecursiveCall();
}

}  // namespace

// ---------------------------------------------------------------------------
// Monitoring events
//
// Start, return and unwind events around the calls of a published function,
// so that profilers and other sys.monitoring tools see it as they see a
// Python function: cProfile, for one, gives it a row of its own, named by
// its code object's file, first line and name, with the Python functions
// that its body calls under it.
//
// CPython 3.13 lets an extension fire the events of Python code (its
// monitoring C API). A call fires them with the function's own code object,
// the one `__code__` gives, whose file and first line are those of the
// function's traceback entries: the start event before binding, then, with
// the state read again so that a tool that turned its events off or on
// meanwhile is heard as for a Python function, either the return event with
// the result or, once the failure's traceback entry is in place, the unwind
// event. A start or return callback that raises turns the call's result into
// that error, as for a Python function. With no tool listening, a call asks
// the interpreter once whether any does and fires nothing, even when a tool
// starts listening before the call ends (a return or unwind event without
// its start would unbalance a profiler's stack). CPython 3.12 has no such
// API, and there calls fire nothing at all.

#if TESSARO_CALL_EVENTS

namespace {

// sys.monitoring gives tools the ids 0 to 5. The interpreter delivers
// sys.setprofile and sys.settrace through the same events as two tools of
// its own, 6 and 7, whose handlers report the frame that is running. A
// native call has no frame, so they would report its caller's frame as
// called and returning; they are left out of every state, and see calls of
// these functions exactly as they did before the events existed.
constexpr std::uint8_t kMonitoringTools = (1u << 6) - 1;

// While a thread runs callbacks for one of these events, a mark says so: a
// call made from a callback fires nothing, as the interpreter fires nothing
// for the Python code that a callback runs. Each module built on the frame
// has its own copy of this code, and the mark must hold across them (a
// callback calling a function of another module), so every module uses the
// mark of one copy: the first module to load registers an accessor of its
// own in the shared runtime module, and each module fetches it when it
// loads (share_callback_mark).
//
// The mark is a word in the registering copy's thread-local storage that
// holds the thread state whose callbacks run, or null. The accessor returns
// the word of the OS thread that calls it; extension modules are never
// unloaded, so the accessor and every thread's word last as long as the
// process and the thread, and no pointer to them can dangle. The word names
// a thread state, rather than being a flag, because an OS thread may run
// several thread states in turn (a callback may switch to another one); it
// is set and put back around each firing, in the firing's own frame, so it
// names either null or a thread state that is running a callback on this
// OS thread, which therefore still exists. It is only ever compared with
// the current thread state, never dereferenced, so a thread state made
// later at the same address cannot be mistaken for it. Setting, clearing
// and reading it are plain stores and loads: they run no Python code and
// cannot fail, and a call never fails or is retried because of them.
struct CallbackMark {
    PyThreadState* running = nullptr;
};
constinit thread_local CallbackMark callback_mark{};

CallbackMark& this_threads_mark() { return callback_mark; }

// What the shared runtime module holds, in a capsule named
// kCallbackMarkCapsule, under kCallbackMarkKey. A change to this layout
// needs a new capsule name.
struct CallbackMarkAccess {
    CallbackMark& (*mark)();
};
constexpr const char kCallbackMarkKey[] = "callback_mark";
constexpr const char kCallbackMarkCapsule[] = "_tessaro_frame_abi1.callback_mark";
constinit const CallbackMarkAccess own_mark_access{&this_threads_mark};
// The access in use: this copy's own until the module fetches the shared one.
constinit const CallbackMarkAccess* mark_access = &own_mark_access;

// Whether the current thread state runs callbacks of these events.
bool in_callbacks() { return mark_access->mark().running == PyThreadState_Get(); }

// Fires one event, with the current thread state marked as running its
// callbacks: 0, or -1 with the callbacks' exception pending. The exception
// pending before (the call's own, for the unwind event) stays pending for
// the event.
template <class Fire>
int fire(Fire&& fire_event) {
    CallbackMark& mark = mark_access->mark();
    PyThreadState* outer = std::exchange(mark.running, PyThreadState_Get());
    int status = fire_event();
    mark.running = outer;
    return status;
}

}  // namespace

// One function's monitoring scope: the interpreter's state of its three
// events and the version it was read at, kept for the life of the process.
// The interpreter rereads the state only when some tool's events change,
// and a callback that returns sys.monitoring.DISABLE takes its tool out of
// the state of that event until then.
struct CallEvents {
    enum : std::uint8_t { kStart, kReturn, kUnwind, kEventCount };
    static constexpr std::uint8_t kEventTypes[kEventCount] = {
        PY_MONITORING_EVENT_PY_START, PY_MONITORING_EVENT_PY_RETURN, PY_MONITORING_EVENT_PY_UNWIND};

    enum class Start {
        quiet,         // no events for this call
        fired,         // the events fire for this call; the body runs
        failed,        // a start callback failed the call
        entry_failed,  // entering the scope failed
    };

    PyMonitoringState states[kEventCount] = {};
    std::uint64_t version = 0;

    // Enters the scope. True when the call must take the monitored path:
    // some tool may listen to one of the events, or entering failed, with an
    // exception pending.
    bool enter() {
        return PyMonitoring_EnterScope(states, &version, kEventTypes, kEventCount) != 0 ||
               (states[kStart].active | states[kReturn].active | states[kUnwind].active) != 0;
    }

    // The interpreter's tools out of a state that was read afresh.
    void drop_interpreter_tools() {
        for (PyMonitoringState& state : states) {
            state.active &= kMonitoringTools;
        }
    }

    // Reads the state again before the return or unwind event of a call
    // whose start event fired: a tool may have turned events on or off
    // since (from the start callback, or from code that the body ran), and
    // the interpreter rereads them before a Python function returns or
    // unwinds too. Unchanged since the start, the state is kept as it is,
    // with the tools that a callback's DISABLE took out. A failing read
    // turns the call's result into its error (it does not fail in 3.13).
    void reenter(PyObject*& result) {
        if (PyMonitoring_EnterScope(states, &version, kEventTypes, kEventCount) != 0) [[unlikely]] {
            Py_CLEAR(result);
        }
        drop_interpreter_tools();
    }

    // Leaves the scope, passing the call's result on. The interpreter's exit
    // can fail, and the result then becomes that error.
    static PyObject* leave(PyObject* result) {
        if (PyMonitoring_ExitScope() != 0) [[unlikely]] {
            Py_XDECREF(result);
            return nullptr;
        }
        return result;
    }

    // The monitored path: runs `call` with the events fired with `code`
    // (borrowed, may be null) around it, adds the traceback entry of the
    // function's `def` line when a callback fails the call, and leaves the
    // scope.
    template <class Call>
    PyObject* call_monitored(PyObject* code, const FailureSite& def_site, Call& call) {
        Ref held = Ref::borrow(code);
        Start start = fire_start(code, def_site);
        if (start == Start::entry_failed) {
            return nullptr;
        }
        PyObject* result = start == Start::failed ? nullptr : call();
        if (start == Start::quiet) {
            return leave(result);
        }
        return fire_exit(code, def_site, result);
    }

    // Fires the start event, unless no tool that it may reach listens.
    [[gnu::cold, gnu::noinline]] Start fire_start(PyObject* code, const FailureSite& def_site) {
        if (PyErr_Occurred()) {
            // Entering the scope failed.
            def_site.report();
            return Start::entry_failed;
        }
        // The state was read afresh, or already has the interpreter's tools out.
        drop_interpreter_tools();
        bool listened =
            (states[kStart].active | states[kReturn].active | states[kUnwind].active) != 0;
        if (!listened || code == nullptr || in_callbacks()) {
            return Start::quiet;
        }
        // A callback that raises fails the call with its exception, as for a
        // Python function: the call gets its traceback entry at its first
        // line, and then unwinds.
        if (fire([&] { return PyMonitoring_FirePyStartEvent(&states[kStart], code, 0); }) < 0) {
            def_site.report();
            return Start::failed;
        }
        return Start::fired;
    }

    // Fires the return event with `result` (a new reference, or null) or the
    // unwind event, each only when a tool listens to it now, and leaves the
    // scope. A return callback that raises turns the result into its error.
    [[gnu::cold, gnu::noinline]] PyObject* fire_exit(PyObject* code, const FailureSite& def_site,
                                                     PyObject* result) {
        reenter(result);
        if (result != nullptr && fire([&] {
                                     return PyMonitoring_FirePyReturnEvent(&states[kReturn], code,
                                                                           0, result);
                                 }) < 0) {
            Py_CLEAR(result);
            def_site.report();
        }
        if (result == nullptr) {
            // The exception stays pending, or a failing callback's replaces it.
            fire([&] { return PyMonitoring_FirePyUnwindEvent(&states[kUnwind], code, 0); });
        }
        return leave(result);
    }
};

int share_callback_mark() {
    Ref shared(fetch_shared(kCallbackMarkKey, [](PyObject*) {
        return PyCapsule_New(const_cast<CallbackMarkAccess*>(&own_mark_access),
                             kCallbackMarkCapsule, nullptr);
    }));
    if (!shared) {
        return -1;
    }
    if (!PyCapsule_IsValid(shared.get(), kCallbackMarkCapsule)) {
        PyErr_Format(PyExc_TypeError,
                     "Shared object %s is not the frame's callback mark, try recompiling the "
                     "module",
                     kCallbackMarkKey);
        return -1;
    }
    mark_access = static_cast<const CallbackMarkAccess*>(
        PyCapsule_GetPointer(shared.get(), kCallbackMarkCapsule));
    return 0;
}

int attach_call_events(Published& function) {
    if (function.events == nullptr) {
        void* memory = PyMem_Calloc(1, sizeof(CallEvents));
        if (memory == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        function.events = new (memory) CallEvents;
    }
    return 0;
}

#else

int share_callback_mark() { return 0; }

int attach_call_events(Published&) { return 0; }

#endif

// ---------------------------------------------------------------------------
// Entries

PyObject* vectorcall_entry(PyObject* self, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    if (enter_native_call() < 0) [[unlikely]] {
        return nullptr;
    }
    NativeFunction* f = as_function(self);
    const Published& function = published_of(f);
    auto wrapper = reinterpret_cast<PyCFunctionFastWithKeywords>(
        reinterpret_cast<void (*)()>(function.method.ml_meth));
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
#if TESSARO_CALL_EVENTS
    PyObject* result;
    CallEvents& events = *function.events;
    if (events.enter()) [[unlikely]] {
        FailureSite def_site{function.traceback_name, function.source_path, function.def_line};
        auto call = [&] { return wrapper(self, args, nargs, kwnames); };
        result = events.call_monitored(f->code, def_site, call);
    } else {
        result = CallEvents::leave(wrapper(self, args, nargs, kwnames));
    }
#else
    PyObject* result = wrapper(self, args, nargs, kwnames);
#endif
    leave_native_call();
    return result;
}

namespace {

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
        result = as_function(self)->head.func.vectorcall(self, stack, static_cast<size_t>(nargs),
                                                         keyword_names.get());
    }
    for (Py_ssize_t i = 0; i < index; ++i) {
        Py_DECREF(stack[nargs + i]);
    }
    PyMem_Free(stack);
    return result;
}

}  // namespace

// The object's own vectorcall entry runs the call: the function type is
// shared, so these slots are those of whichever module created the type
// first, and they may be serving another module's function.
PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return as_function(self)->head.func.vectorcall(
            self, &PyTuple_GET_ITEM(args, 0), static_cast<size_t>(PyTuple_GET_SIZE(args)), nullptr);
    }
    return call_with_keyword_dict(self, args, kwargs);
}

// ---------------------------------------------------------------------------
// Binding

namespace {

Py_ssize_t parameter_count(const Published& function) {
    return static_cast<Py_ssize_t>(function.parameters.size());
}

Py_ssize_t required_count(const Published& function) {
    return static_cast<Py_ssize_t>(function.required);
}

PyObject* parameter_name(const Published& function, Py_ssize_t index) {
    return function.variable_names[static_cast<std::size_t>(index)];
}

const char* bare_name(const Published& function) { return function.method.ml_name; }

[[gnu::cold, gnu::noinline]] int raise_positional_count(const Published& function,
                                                        Py_ssize_t given) {
    bool too_few = given < required_count(function);
    Py_ssize_t expected = too_few ? required_count(function) : parameter_count(function);
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 bare_name(function), too_few ? "at least" : "at most", expected,
                 expected == 1 ? "" : "s", given);
    return -1;
}

[[gnu::cold, gnu::noinline]] int raise_multiple_values(const Published& function,
                                                       PyObject* keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                 bare_name(function), keyword);
    return -1;
}

[[gnu::cold, gnu::noinline]] int raise_unexpected_keyword(const Published& function,
                                                          PyObject* keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                 bare_name(function), keyword);
    return -1;
}

// Keyword matching. Rule: a keyword is looked for among the open parameter
// names (from the first one no positional argument took) by identity, which
// finds the interned names of source code; an exact str then by content,
// filtered by hash, length and character width before the raw characters
// are compared, first among the open names, then among the taken ones (the
// multiple-values error); a str subclass with `==`, open names first; any
// other key raises "%.200s() keywords must be strings". Mirrors the keyword
// matching of `initialize_locals` (Python/ceval.c), an identity pass and
// then PyObject_RichCompareBool, with the equality of two exact strings of
// `unicode_eq` (Objects/stringlib/eq.h).
bool same_text(PyObject* keyword, Py_hash_t keyword_hash, PyObject* name) {
    // Every pooled name has its hash cached, so hashing it costs a read.
    return PyObject_Hash(name) == keyword_hash &&
           PyUnicode_GET_LENGTH(name) == PyUnicode_GET_LENGTH(keyword) &&
           PyUnicode_KIND(name) == PyUnicode_KIND(keyword) &&
           std::memcmp(
               PyUnicode_DATA(name), PyUnicode_DATA(keyword),
               static_cast<size_t>(PyUnicode_GET_LENGTH(keyword)) * PyUnicode_KIND(keyword)) == 0;
}

// The first position from `begin` to `end` that passes `test`, else -1.
template <class Test>
Py_ssize_t find_in(Py_ssize_t begin, Py_ssize_t end, Test test) {
    for (Py_ssize_t i = begin; i < end; ++i) {
        if (test(i)) {
            return i;
        }
    }
    return -1;
}

// Finds the parameter of a str-subclass keyword with `==`. -2 on error.
Py_ssize_t find_by_equality(const Published& function, PyObject* keyword, Py_ssize_t begin,
                            Py_ssize_t end) {
    for (Py_ssize_t i = begin; i < end; ++i) {
        int equal = PyObject_RichCompareBool(keyword, parameter_name(function, i), Py_EQ);
        if (equal < 0) {
            return -2;
        }
        if (equal) {
            return i;
        }
    }
    return -1;
}

int match_keyword(const Published& function, PyObject* keyword, PyObject* value, Py_ssize_t nargs,
                  PyObject** values) {
    Py_ssize_t total = parameter_count(function);
    Py_ssize_t open =
        find_in(nargs, total, [&](Py_ssize_t i) { return parameter_name(function, i) == keyword; });
    Py_ssize_t taken = -1;
    if (open < 0 && PyUnicode_CheckExact(keyword)) {
        Py_hash_t hash = PyObject_Hash(keyword);
        if (hash == -1) {
            return -1;
        }
        auto same = [&](Py_ssize_t i) {
            return same_text(keyword, hash, parameter_name(function, i));
        };
        open = find_in(nargs, total, same);
        taken = open >= 0 ? -1 : find_in(0, nargs, same);
    } else if (open < 0 && PyUnicode_Check(keyword)) {
        open = find_by_equality(function, keyword, nargs, total);
        if (open == -2) {
            return -1;
        }
        taken = open >= 0 ? -1 : find_by_equality(function, keyword, 0, nargs);
        if (taken == -2) {
            return -1;
        }
    } else if (open < 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", bare_name(function));
        return -1;
    }
    if (open >= 0) {
        if (values[open] != nullptr) {
            return raise_multiple_values(function, keyword);
        }
        values[open] = value;
        return 0;
    }
    if (taken >= 0) {
        return raise_multiple_values(function, keyword);
    }
    return raise_unexpected_keyword(function, keyword);
}

void fill_defaults(const Published& function, PyObject** values, Py_ssize_t from) {
    for (Py_ssize_t i = from; i < parameter_count(function); ++i) {
        if (values[i] == nullptr) {
            values[i] = function.default_at(static_cast<std::size_t>(i));
        }
    }
}

// Attaches `note` to the pending exception; a failure to do so is dropped.
void attach_note(PyObject* note) {
    PyObject* exception = PyErr_GetRaisedException();
    PyObject* result = PyObject_CallMethodOneArg(exception, names.add_note, note);
    if (result == nullptr) {
        PyErr_Clear();
    }
    Py_XDECREF(result);
    PyErr_SetRaisedException(exception);
}

}  // namespace

int bind_arguments(const Published& function, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** values) {
    Py_ssize_t nkeywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkeywords == 0) {
        if (nargs < required_count(function) || nargs > parameter_count(function)) {
            return raise_positional_count(function, nargs);
        }
        std::copy(args, args + nargs, values);
        fill_defaults(function, values, nargs);
        return 0;
    }
    if (nargs > parameter_count(function)) {
        return raise_positional_count(function, nargs);
    }
    std::copy(args, args + nargs, values);
    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        if (match_keyword(function, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, values) <
            0) {
            return -1;
        }
    }
    fill_defaults(function, values, required_count(function));
    for (Py_ssize_t i = nargs; i < required_count(function); ++i) {
        if (values[i] == nullptr) {
            return raise_positional_count(function, i);
        }
    }
    return 0;
}

int raise_argument_type(const Published& function, std::size_t index, PyObject* value) {
    PyTypeObject* expected = function.parameters[index].type_test.type;
    PyTypeObject* type = Py_TYPE(value);
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 function.parameters[index].name, expected->tp_name, type->tp_name);
    if (PyType_IsSubtype(type, expected)) {
        attach_note(names.subclass_note);
    }
    return -1;
}

}  // namespace tessaro::frame
