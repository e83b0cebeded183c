// Two arrays of samples of one shape, with any strides: whether they share
// memory, and the walk that converts all their samples row by row. No
// Python object is touched here: the walk runs without the interpreter
// lock.
#pragma once

#include <cstddef>

#include "utils/sample_rows.h"

namespace tessaro::samples {

// As many axes as a buffer may have (the buffer protocol's PyBUF_MAX_NDIM).
constexpr int kMaxAxes = 64;

// An array of samples in memory: the address of its first sample (index 0
// on every axis), the size of a sample, and the length of each axis and
// its stride, in bytes of any sign (`ndim` of each, borrowed from the
// buffer view that describes the array).
struct Strided {
    const char* start;
    std::ptrdiff_t itemsize;
    int ndim;
    const std::ptrdiff_t* length;
    const std::ptrdiff_t* stride;
};

// Whether the bytes that the two arrays' samples span meet (the bounds test
// of np.may_share_memory): two views that interleave without sharing a byte
// count as overlapping too, and so do strides whose span overflows.
bool may_overlap(const Strided& a, const Strided& b);

// The axes of both arrays, reduced to the fewest that visit the same
// samples: axes of length 1 dropped, the rest ordered by the output's
// strides (largest first, so that the innermost row is the output's
// densest axis), and neighbours merged where one stride spans the other
// axis exactly in both arrays. A C- or F-ordered pair becomes one row.
struct Walk {
    int ndim = 0;  // 0: a single sample
    std::ptrdiff_t length[kMaxAxes];
    std::ptrdiff_t source_stride[kMaxAxes];
    std::ptrdiff_t target_stride[kMaxAxes];
    bool empty = false;
};

// The walk over `source` and `target`, which have the same shape.
Walk plan_walk(const Strided& source, const Strided& target);

// Converts every sample: runs `row` over each innermost row of the walk
// from `source` and `target`, the arrays' first samples. Rounds to
// nearest, ties to even, whatever mode the calling thread has set, and
// puts that mode back after.
void run_walk(const Walk& walk, RowLoop row, const char* source, char* target);

}  // namespace tessaro::samples
