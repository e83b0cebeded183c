// Making the introspection code objects that a module's pool holds.
#pragma once

#include <span>

#include "frame/loader.h"

namespace tessaro::frame {

// Makes each described code object that is still empty, in order.
int make_code_objects(std::span<const CodeDescription> codes);

}  // namespace tessaro::frame
