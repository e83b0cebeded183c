// Whether two strided arrays share memory, and the walk over their rows.
#include "utils/sample_walk.h"

#include <algorithm>
#include <cfenv>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace tessaro::samples {
namespace {

std::ptrdiff_t magnitude(std::ptrdiff_t stride) { return stride < 0 ? -stride : stride; }

// ---------------------------------------------------------------------------
// Overlap

// The bytes the samples of an array lie in: [low, low + span).
struct Extent {
    std::uintptr_t low = 0;
    std::ptrdiff_t span = 0;
    bool empty = false;      // no samples, no bytes
    bool overflows = false;  // a span beyond the address space
};

Extent extent_of(const Strided& array) {
    Extent extent;
    std::ptrdiff_t below = 0;  // bytes below the first sample
    extent.span = array.itemsize;
    for (int axis = 0; axis < array.ndim; ++axis) {
        const std::ptrdiff_t length = array.length[axis];
        const std::ptrdiff_t stride = array.stride[axis];
        if (length == 0) {
            extent.empty = true;
            return extent;
        }
        std::ptrdiff_t reach;
        if (stride == std::numeric_limits<std::ptrdiff_t>::min() ||
            __builtin_mul_overflow(magnitude(stride), length - 1, &reach) ||
            __builtin_add_overflow(extent.span, reach, &extent.span)) {
            extent.overflows = true;
        } else if (stride < 0) {
            below += reach;  // no overflow: at most the span
        }
    }
    extent.low = reinterpret_cast<std::uintptr_t>(array.start) - std::uintptr_t(below);
    return extent;
}

// ---------------------------------------------------------------------------
// The walk

bool spans(std::ptrdiff_t outer_stride, std::ptrdiff_t inner_length, std::ptrdiff_t inner_stride) {
    std::ptrdiff_t span;
    return !__builtin_mul_overflow(inner_length, inner_stride, &span) && span == outer_stride;
}

// Rounding to nearest, ties to even, for as long as it lives, whatever mode
// the calling thread has set; the thread's own mode is put back after. Both
// the x87 unit's mode (which rint of long double follows, and which
// fegetround reports) and the SSE unit's (which the vector conversions and
// rint of float and double follow) are set, since a caller may have changed
// either one alone.
class NearestRounding {
public:
    NearestRounding() : mode_(std::fegetround()) {
        changed_ = mode_ != FE_TONEAREST;
#if defined(__SSE2__)
        control_ = _mm_getcsr();
        changed_ = changed_ || (control_ & kRoundingBits) != 0;
#endif
        if (changed_) [[unlikely]] {
            std::fesetround(FE_TONEAREST);
#if defined(__SSE2__)
            _mm_setcsr(control_ & ~kRoundingBits);
#endif
        }
    }
    NearestRounding(const NearestRounding&) = delete;
    NearestRounding& operator=(const NearestRounding&) = delete;
    ~NearestRounding() {
        if (changed_) [[unlikely]] {
            std::fesetround(mode_);
#if defined(__SSE2__)
            _mm_setcsr(control_);
#endif
        }
    }

private:
#if defined(__SSE2__)
    static constexpr unsigned kRoundingBits = 0x6000;  // MXCSR's rounding control
    unsigned control_;
#endif
    int mode_;
    bool changed_;
};

}  // namespace

bool may_overlap(const Strided& a, const Strided& b) {
    const Extent a_bytes = extent_of(a);
    const Extent b_bytes = extent_of(b);
    if (a_bytes.empty || b_bytes.empty) {
        return false;
    }
    if (a_bytes.overflows || b_bytes.overflows) {
        return true;
    }
    return a_bytes.low < b_bytes.low + std::uintptr_t(b_bytes.span) &&
           b_bytes.low < a_bytes.low + std::uintptr_t(a_bytes.span);
}

Walk plan_walk(const Strided& source, const Strided& target) {
    Walk walk;
    for (int axis = 0; axis < source.ndim; ++axis) {
        const std::ptrdiff_t length = source.length[axis];
        if (length == 0) {
            walk.empty = true;
            return walk;
        }
        if (length == 1) {
            continue;
        }
        // Insertion by the output stride, largest first; equal strides keep
        // their order.
        int at = walk.ndim++;
        while (at > 0 && magnitude(walk.target_stride[at - 1]) < magnitude(target.stride[axis])) {
            walk.length[at] = walk.length[at - 1];
            walk.source_stride[at] = walk.source_stride[at - 1];
            walk.target_stride[at] = walk.target_stride[at - 1];
            --at;
        }
        walk.length[at] = length;
        walk.source_stride[at] = source.stride[axis];
        walk.target_stride[at] = target.stride[axis];
    }
    int merged = 0;
    for (int axis = 1; axis < walk.ndim; ++axis) {
        if (spans(walk.source_stride[merged], walk.length[axis], walk.source_stride[axis]) &&
            spans(walk.target_stride[merged], walk.length[axis], walk.target_stride[axis])) {
            walk.length[merged] *= walk.length[axis];
            walk.source_stride[merged] = walk.source_stride[axis];
            walk.target_stride[merged] = walk.target_stride[axis];
        } else {
            ++merged;
            walk.length[merged] = walk.length[axis];
            walk.source_stride[merged] = walk.source_stride[axis];
            walk.target_stride[merged] = walk.target_stride[axis];
        }
    }
    if (walk.ndim > 0) {
        walk.ndim = merged + 1;
    }
    return walk;
}

void run_walk(const Walk& walk, RowLoop row, const char* source, char* target) {
    if (walk.empty) {
        return;
    }
    const NearestRounding nearest;
    if (walk.ndim == 0) {
        row(source, 0, target, 0, 1);
        return;
    }
    const int inner = walk.ndim - 1;
    std::ptrdiff_t index[kMaxAxes];  // of the outer axes
    std::fill_n(index, inner, 0);
    for (;;) {
        row(source, walk.source_stride[inner], target, walk.target_stride[inner],
            walk.length[inner]);
        // Advance the outer axes like an odometer, innermost first.
        int axis = inner - 1;
        for (; axis >= 0; --axis) {
            if (++index[axis] < walk.length[axis]) {
                source += walk.source_stride[axis];
                target += walk.target_stride[axis];
                break;
            }
            index[axis] = 0;
            source -= walk.source_stride[axis] * (walk.length[axis] - 1);
            target -= walk.target_stride[axis] * (walk.length[axis] - 1);
        }
        if (axis < 0) {
            return;
        }
    }
}

}  // namespace tessaro::samples
