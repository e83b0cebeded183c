// Lines: the rule that decides which pixels a segment paints, as the run of
// columns that it paints in one row. Included by raster_kernels.cu where it
// paints a line's row (NVRTC finds it through the include path that
// tessaro.draw.batch gives it: the installed package's folder), and compiles
// on its own too; it uses only what raster_device.cuh gives both builds:
// i64, TESSARO_INLINE, smaller and larger.
//
// The rule. A segment runs from (x0, y0) to (x1, y1), its end points rounded
// half to even to whole pixels; pixel (x, y) is painted when the distance
// from the point (x + s, y + s) to the segment is less than t / 2, where t
// is the thickness (an int >= 1) and s is 0 for an odd t, 1/2 for an even
// one. So an odd line is centred on pixel centres and an even one on pixel
// corners, and a horizontal or vertical line is exactly t pixels across.
//
// Everything is done in integers, on coordinates doubled so that the halves
// are whole: in doubled units the test is "distance < t", and the point of
// pixel (x, y) is (2x + e, 2y + e), e = 1 for an even t and 0 for an odd one.
// The record holds the end points less e, so that the point of pixel (x, y)
// is (2x, 2y) and the offsets from the end points are whole numbers:
//
//   words[kLineStartX], words[kLineStartY]  A = (2 rint(x0) - e, 2 rint(y0) - e)
//   words[kLineEndX],   words[kLineEndY]    B = (2 rint(x1) - e, 2 rint(y1) - e)
//   words[kLineThickness]                   t
//   words[kLineReach]                       R, the largest integer with
//                                           R² < t² |B - A|² (-1 when A = B)
//
// With w = P - A, v = P - B, d = B - A for the point P = (2x, 2y) of a pixel,
// p = w·d and c = w × d (= w.x d.y - w.y d.x), the pixel is painted when
//
//   p <= 0:          |w|² < t²     (the cap at A: A is the nearest point)
//   p >= |d|²:       |v|² < t²     (the cap at B)
//   otherwise:       |c| <= R      (c² / |d|² is the squared distance to
//                                   the line, and c² < t² |d|² <=> |c| <= R)
//
// which is "distance² < t²" computed exactly, whatever the order of the end
// points. line_contains is that test for one pixel. line_row_spans finds a
// row's run without testing pixels: the row meets the cap at A, the cap at B
// and the band between them (0 < p < |d|², |c| <= R) each in an interval
// that integer divisions and an integer square root give exactly, and the
// painted columns are their union, one run, since the line with its caps is
// convex.
//
// Sizes: tessaro/draw/_lines.py keeps the rounded end points within ±2^26
// pixels and t within 2^29, and line_row_spans looks only at the rows of
// the line (below), so every product and sum below stays under 2^62
// (line_contains, for pixels within 2^28 of the end points).
//
// A record of the host's table is 8 words: the rows [top, bottom) that it
// paints, then the 6 words above (line_row_spans takes record + 2). The
// rows are the y with |2y - A.y| < t or |2y - B.y| < t or 2y between A.y
// and B.y, that is [floor((min(A.y, B.y) - t) / 2) + 1,
// ceil((max(A.y, B.y) + t) / 2)), clipped to the image. Each of those rows
// holds pixels of the line (in the image's columns or beyond them).

#ifndef TESSARO_RASTER_LINES
#define TESSARO_RASTER_LINES

#include "raster_device.cuh"

namespace tessaro_raster {

enum LineWord {
    kLineStartX,
    kLineStartY,
    kLineEndX,
    kLineEndY,
    kLineThickness,
    kLineReach,
    kLineWords
};

// floor(a / b) and ceil(a / b) for b != 0 (C++ division truncates).
TESSARO_INLINE i64 floor_quotient(i64 a, i64 b) {
    const i64 q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
TESSARO_INLINE i64 ceil_quotient(i64 a, i64 b) {
    const i64 q = a / b;
    return (a % b != 0 && ((a < 0) == (b < 0))) ? q + 1 : q;
}

// The largest k with k² <= n, for 0 <= n < 2^62: the double square root is
// within one of it.
TESSARO_INLINE i64 whole_root(i64 n) {
    i64 k = static_cast<i64>(square_root(static_cast<double>(n)));
    while (k > 0 && k * k > n) {
        --k;
    }
    while ((k + 1) * (k + 1) <= n) {
        ++k;
    }
    return k;
}

// Whole numbers [first, last]; empty when first > last.
struct Interval {
    i64 first;
    i64 last;
};

// Wider than any interval of the rule (its numbers stay under 2^60).
constexpr i64 kUnbounded = static_cast<i64>(1) << 61;

// `u` narrowed to the u with low <= u k <= high.
TESSARO_INLINE Interval multiples_within(Interval u, i64 k, i64 low, i64 high) {
    if (k > 0) {
        return Interval{larger(u.first, ceil_quotient(low, k)),
                        smaller(u.last, floor_quotient(high, k))};
    }
    if (k < 0) {
        return Interval{larger(u.first, ceil_quotient(high, k)),
                        smaller(u.last, floor_quotient(low, k))};
    }
    return low <= 0 && 0 <= high ? u : Interval{1, 0};
}

// The doubled x of the points of the cap about (cx, cy) in the row of
// doubled y `py`: (X - cx)² + (py - cy)² < t².
TESSARO_INLINE Interval cap_row(i64 cx, i64 cy, i64 t, i64 py) {
    const i64 q = py - cy;
    const i64 room = t * t - q * q;
    if (room <= 0) {
        return Interval{1, 0};
    }
    const i64 k = whole_root(room - 1);
    return Interval{cx - k, cx + k};
}

// The doubled x of the points of the band in the row of doubled y `py`:
// with u = X - A.x, 0 < p = u d.x + q d.y < |d|² and |c| = |u d.y - q d.x| <= R.
TESSARO_INLINE Interval band_row(const i64* words, i64 py) {
    const i64 ax = words[kLineStartX];
    const i64 dx = words[kLineEndX] - ax;
    const i64 dy = words[kLineEndY] - words[kLineStartY];
    const i64 length2 = dx * dx + dy * dy;
    if (length2 == 0) {
        return Interval{1, 0};
    }
    const i64 q = py - words[kLineStartY];
    const i64 reach = words[kLineReach];
    Interval u{-kUnbounded, kUnbounded};
    u = multiples_within(u, dy, q * dx - reach, q * dx + reach);
    u = multiples_within(u, dx, 1 - q * dy, length2 - 1 - q * dy);
    return Interval{ax + u.first, ax + u.last};
}

// Whether pixel (x, y) is painted: the rule above, pixel by pixel.
TESSARO_INLINE bool line_contains(const i64* words, i64 x, i64 y) {
    const i64 wx = 2 * x - words[kLineStartX];
    const i64 wy = 2 * y - words[kLineStartY];
    const i64 dx = words[kLineEndX] - words[kLineStartX];
    const i64 dy = words[kLineEndY] - words[kLineStartY];
    const i64 t = words[kLineThickness];
    const i64 p = wx * dx + wy * dy;
    if (p <= 0) {
        return wx * wx + wy * wy < t * t;
    }
    if (p >= dx * dx + dy * dy) {
        const i64 vx = wx - dx;
        const i64 vy = wy - dy;
        return vx * vx + vy * vy < t * t;
    }
    const i64 c = wx * dy - wy * dx;
    return -words[kLineReach] <= c && c <= words[kLineReach];
}

// Calls paint(a, b) once with the run [a, b) of the columns within [lo, hi)
// of row y that the line paints, or not at all when it paints none there.
template <typename PaintSpan>
TESSARO_INLINE void line_row_spans(const i64* words, i64 y, i64 lo, i64 hi, PaintSpan paint) {
    const i64 t = words[kLineThickness];
    const i64 ay = words[kLineStartY];
    const i64 by = words[kLineEndY];
    const i64 py = 2 * y;
    // Rows beyond the caps: nothing (and no products of far offsets).
    if (py <= smaller(ay, by) - t || py >= larger(ay, by) + t) {
        return;
    }
    const Interval parts[3] = {cap_row(words[kLineStartX], ay, t, py),
                               cap_row(words[kLineEndX], by, t, py), band_row(words, py)};
    Interval run{kUnbounded, -kUnbounded};
    for (int i = 0; i < 3; ++i) {
        if (parts[i].first <= parts[i].last) {
            run.first = smaller(run.first, parts[i].first);
            run.last = larger(run.last, parts[i].last);
        }
    }
    if (run.first > run.last) {
        return;
    }
    // Doubled x to columns: the even X in [first, last].
    const i64 a = larger(ceil_quotient(run.first, 2), lo);
    const i64 b = smaller(floor_quotient(run.last, 2) + 1, hi);
    if (a < b) {
        paint(a, b);
    }
}

}  // namespace tessaro_raster

#endif  // TESSARO_RASTER_LINES
