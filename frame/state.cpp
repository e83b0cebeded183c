// The process-wide state of this copy of the frame (frame/state.h).
#include "frame/state.h"

namespace tessaro::frame {

FrameState state;
FrameNames names;

}  // namespace tessaro::frame
