// The shared types: the function type and its metatype, found in the shared
// runtime module or created and registered there.
#pragma once

namespace tessaro::frame {

// Fetches (or creates) the shared metatype, then the shared function type,
// into `state`. Done at every execution, so that a retried load uses the
// types that the shared runtime module holds then. 0, or -1 with TypeError
// for a type that is not this frame's layout.
int fetch_shared_types();

}  // namespace tessaro::frame
