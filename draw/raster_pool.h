// The host build's launch: a grid of blocks, each of a number of threads,
// run on a pool of worker threads and the calling thread.
//
// A block's threads run one after another on one worker; blocks are taken
// from the last to the first, by as many workers as there are, so nothing
// runs in launch order and a kernel that relies on the order of its blocks
// gives a wrong picture here as it would on a GPU. The pool starts its
// workers at the first launch that can use them, and again in a child
// process after fork (the child has none of the parent's threads).
// Launches from several threads take the pool one at a time.
//
// Nothing here touches a Python object.
#pragma once

#include <cstdint>

namespace tessaro::raster {

// Which block and thread a worker runs now; set before each kernel call.
struct LaunchPosition {
    std::int64_t block;
    std::int64_t thread;
    std::int64_t threads_per_block;
};

const LaunchPosition& current_position();

// The kernel call for one thread of the launch: `context` carries its
// arguments.
using ThreadBody = void (*)(const void* context);

// Runs `blocks` blocks of `threads_per_block` threads each, on the pool.
// Returns when every block has run.
void run_launch(std::int64_t blocks, std::int64_t threads_per_block, ThreadBody body,
                const void* context);

// The number of threads that run a launch (the calling one included), and
// setting it (at least 1); the setter returns the previous count.
int pool_threads();
int set_pool_threads(int count);

}  // namespace tessaro::raster
