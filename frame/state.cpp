// The frame's process-wide state, one copy per extension module.
#include "frame/loading.h"

namespace tessaro::frame {

FrameState state;
FrameNames names;

}  // namespace tessaro::frame
