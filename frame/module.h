// The frame for module authors: the one frame header that an extension
// module built on the frame includes, right after frame/python.h.
//
// It declares nothing itself: it includes the headers of what a module's
// source uses, one per concern, and nothing of the frame's own state:
//
// - ref.h: owned references (Ref, Local);
// - traceback.h: the failure site of a function body and the traceback
//   entries it adds;
// - operations.h: the operations that function bodies are built from;
// - constants.h: the constant pool's records: pooled strings, pooled values,
//   cached constants;
// - publication.h: the description of a published function (one Parameter
//   record per parameter, one Function record per function) and the
//   argument wrapper that the frame derives from it at compile time;
// - description.h: the module description, with its statements.
//
// Everything else is private to frame/: state.h (the process-wide state),
// pool.h (the making of the pool) and function.h (the function type, the
// entries of its objects and binding).
#pragma once

#include "frame/python.h"

#include "frame/constants.h"
#include "frame/description.h"
#include "frame/operations.h"
#include "frame/publication.h"
#include "frame/ref.h"
#include "frame/traceback.h"
