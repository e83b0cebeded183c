// Start, return and unwind events around the calls of a published function,
// so that profilers and other sys.monitoring tools see it as they see a
// Python function: cProfile, for one, gives it a row of its own, named by
// its code object's file, first line and name, with the Python functions
// that its body calls under it.
//
// CPython 3.13 lets an extension fire the events of Python code (its
// monitoring C API). A call fires them with the function's own code object,
// the one `__code__` gives, whose file and first line are those of the
// function's traceback entries: the start event before binding, then either
// the return event with the result or, once the failure's traceback entry is
// in place, the unwind event. With no tool listening, a call asks the
// interpreter once whether any does and fires nothing. CPython 3.12 has no
// such API, and there calls fire nothing at all.
#pragma once

#include "frame/python.h"

#include <cstdint>

#include "frame/ref.h"
#include "frame/traceback.h"

#if PY_VERSION_HEX >= 0x030D0000
#define TESSARO_CALL_EVENTS 1
#else
#define TESSARO_CALL_EVENTS 0
#endif

namespace tessaro::frame {

#if TESSARO_CALL_EVENTS

// One function's monitoring scope: the interpreter's state of its three
// events and the version it was read at, kept for the life of the process.
// The interpreter rereads the state only when some tool's events change,
// and a callback that returns sys.monitoring.DISABLE takes its tool out of
// the state of that event until then.
class CallEvents {
public:
    // Enters the scope. True when the call must take the monitored path:
    // some tool may listen to one of the events, or entering failed, with an
    // exception pending.
    bool enter() {
        return PyMonitoring_EnterScope(states_, &version_, kEventTypes, kEventCount) != 0 ||
               (states_[kStart].active | states_[kReturn].active | states_[kUnwind].active) != 0;
    }

    // Leaves the scope, passing the call's result on.
    static PyObject* leave(PyObject* result) {
        if (PyMonitoring_ExitScope() != 0) [[unlikely]] {
            Py_XDECREF(result);
            return nullptr;
        }
        return result;
    }

    // The monitored path: runs `call` with the events fired with `code`
    // (borrowed, may be null) around it, adds the traceback entry of
    // `def_site` when a callback fails the call, and leaves the scope.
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

private:
    enum : std::uint8_t { kStart, kReturn, kUnwind, kEventCount };
    static constexpr std::uint8_t kEventTypes[kEventCount] = {
        PY_MONITORING_EVENT_PY_START, PY_MONITORING_EVENT_PY_RETURN,
        PY_MONITORING_EVENT_PY_UNWIND};

    enum class Start {
        quiet,         // no events for this call
        fired,         // the events fire for this call; the body runs
        failed,        // a start callback failed the call
        entry_failed,  // entering the scope failed
    };

    // Fires the start event, unless no tool that it may reach listens.
    [[gnu::cold, gnu::noinline]] Start fire_start(PyObject* code, const FailureSite& def_site);
    // Fires the return event with `result` (a new reference, or null) or the
    // unwind event, and leaves the scope.
    [[gnu::cold, gnu::noinline]] PyObject* fire_exit(PyObject* code, const FailureSite& def_site,
                                                     PyObject* result);

    PyMonitoringState states_[kEventCount] = {};
    std::uint64_t version_ = 0;
};

#endif

// Runs `call` (binding, type tests and body of the function that
// `signature` describes) with the function's events around it. `code` is
// the function object's code object field, read only when a tool listens.
template <const auto& signature, class Call>
inline PyObject* with_call_events([[maybe_unused]] PyObject* const* code, Call&& call) {
#if TESSARO_CALL_EVENTS
    static constinit CallEvents events;
    if (events.enter()) [[unlikely]] {
        static constexpr FailureSite def_site{signature.traceback_name, signature.source_path,
                                              signature.def_line};
        return events.call_monitored(*code, def_site, call);
    }
    return CallEvents::leave(call());
#else
    return call();
#endif
}

}  // namespace tessaro::frame
