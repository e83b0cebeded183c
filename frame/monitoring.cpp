// The monitored path of a call: start, return and unwind events.
#include "frame/monitoring.h"

#include "frame/state.h"

#if TESSARO_CALL_EVENTS

namespace tessaro::frame {

namespace {

// sys.monitoring gives tools the ids 0 to 5. The interpreter delivers
// sys.setprofile and sys.settrace through the same events as two tools of
// its own, 6 and 7, whose handlers report the frame that is running. A
// native call has no frame, so they would report its caller's frame as
// called and returning; they are left out of every state, and see calls of
// these functions exactly as they did before the events existed.
constexpr std::uint8_t kMonitoringTools = (1u << 6) - 1;

// While this thread runs callbacks for one of these events, its entry in
// the interpreter's per-thread dict holds a mark under a key that every
// module built on the frame uses. A call made from a callback fires
// nothing, as the interpreter fires nothing for the Python code that a
// callback runs; the mark is shared through the interpreter so that this
// holds when the callback calls a function of another module, each module
// having its own copy of the frame. 1 when this thread runs callbacks, 0
// when not, -1 with an exception pending.
int in_callbacks() {
    PyObject* thread_dict = PyThreadState_GetDict();
    if (thread_dict == nullptr) {
        return 0;
    }
    PyObject* mark = nullptr;
    int found = PyDict_GetItemRef(thread_dict, names.running_callbacks, &mark);
    Py_XDECREF(mark);
    return found;
}

// Fires one event, with this thread marked as running its callbacks. The
// callbacks' exception, if any, stays pending.
template <class Fire>
int fire(Fire&& fire_event) {
    PyObject* thread_dict = PyThreadState_GetDict();
    if (thread_dict == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    if (PyDict_SetItem(thread_dict, names.running_callbacks, Py_True) < 0) {
        return -1;
    }
    int status = fire_event();
    PyObject* pending = PyErr_GetRaisedException();
    if (PyDict_DelItem(thread_dict, names.running_callbacks) < 0) {
        // Only a callback that took the mark out itself gets here.
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
    return status;
}

}  // namespace

CallEvents::Start CallEvents::fire_start(PyObject* code, const FailureSite& def_site) {
    if (PyErr_Occurred()) {
        // Entering the scope failed.
        def_site.report();
        return Start::entry_failed;
    }
    // The state was read afresh, or already has the interpreter's tools out.
    for (PyMonitoringState& state : states_) {
        state.active &= kMonitoringTools;
    }
    bool listened = (states_[kStart].active | states_[kReturn].active |
                     states_[kUnwind].active) != 0;
    if (!listened || code == nullptr) {
        return Start::quiet;
    }
    int inside = in_callbacks();
    if (inside != 0) {
        if (inside < 0) {
            def_site.report();
            return Start::failed;
        }
        return Start::quiet;
    }
    // A callback that raises fails the call with its exception, as for a
    // Python function: the call gets its traceback entry at its first line,
    // and then unwinds.
    if (fire([&] { return PyMonitoring_FirePyStartEvent(&states_[kStart], code, 0); }) < 0) {
        def_site.report();
        return Start::failed;
    }
    return Start::fired;
}

PyObject* CallEvents::fire_exit(PyObject* code, const FailureSite& def_site, PyObject* result) {
    if (result != nullptr &&
        fire([&] { return PyMonitoring_FirePyReturnEvent(&states_[kReturn], code, 0, result); }) <
            0) {
        Py_CLEAR(result);
        def_site.report();
    }
    if (result == nullptr) {
        // The exception stays pending, or a failing callback's replaces it.
        fire([&] { return PyMonitoring_FirePyUnwindEvent(&states_[kUnwind], code, 0); });
    }
    return leave(result);
}

}  // namespace tessaro::frame

#endif
