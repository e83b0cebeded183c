// Publishing a function: its annotations, its function object and its name
// in the module namespace.
#include "frame/loader.h"

namespace tessaro::frame {

int define_function(const FunctionDefinition& function) {
    Ref annotations(PyDict_New());
    if (!annotations) {
        return -1;
    }
    for (const Annotation& annotation : function.annotations) {
        if (PyDict_SetItem(annotations.get(), *annotation.name, *annotation.value) < 0) {
            return -1;
        }
    }
    Ref object(new_native_function(function.method, function.vectorcall, *function.qualified_name,
                                   names.full_name, state.dict, *function.code,
                                   *function.defaults, annotations.get()));
    if (!object) {
        return -1;
    }
    return PyDict_SetItem(state.dict, *function.qualified_name, object.get());
}

}  // namespace tessaro::frame
