// The kernels of tessaro.draw.batch: boxes and discs painted along row
// spans, one source for both builds.
//
// - The device build: tessaro.draw.batch hands this file's text to CuPy's
//   RawModule, which compiles it with NVRTC at first use (CuPy caches the
//   result) and launches the kernels on the image's own memory, on CuPy's
//   current stream.
// - The host build: draw/raster_module.cpp includes this file after
//   draw/raster_host.h, which gives the few names below their host meaning,
//   and runs a launch's blocks on a pool of threads (draw/raster_pool.h).
//
// What a kernel here may use, so that both builds compile and mean the
// same thing (CONTRIBUTING.md, "The rasterizer's kernels"): plain C++ on
// the types below; no headers (NVRTC has none); no shared memory, warp
// intrinsics, __syncthreads or atomics; the launch position only through
// launch_thread() and launch_block(); memory only through load_word,
// store_word; the square of a float offset only through
// square_distance, float sums and differences only through add_rounded and
// subtract_rounded (never fused), square roots only through square_root.
// Blocks of a launch run in any order, on a GPU and in the host build
// alike, so each image pixel is written by one thread only:
// the thread that owns its row segment, which applies the shapes in
// ascending order.
//
// Every kernel clamps what it reads from its tables to the image, so that
// no table can make it write outside the image.

#if defined(__CUDACC__)
#define TESSARO_KERNEL extern "C" __global__
#define TESSARO_INLINE __device__ __forceinline__

typedef long long i64;
typedef unsigned long long u64;

TESSARO_INLINE i64 launch_thread() {
    return static_cast<i64>(blockIdx.x) * blockDim.x + threadIdx.x;
}
TESSARO_INLINE i64 launch_block() { return blockIdx.x; }

template <typename Word>
TESSARO_INLINE Word load_word(const unsigned char* from) {
    return *reinterpret_cast<const Word*>(from);
}
template <typename Word>
TESSARO_INLINE void store_word(unsigned char* to, Word value) {
    *reinterpret_cast<Word*>(to) = value;
}
TESSARO_INLINE double bits_as_double(i64 bits) { return __longlong_as_double(bits); }
// `circle` squares its float offsets with CuPy's power kernel, pow(x, 2.0).
TESSARO_INLINE double square_distance(double offset) { return pow(offset, 2.0); }
TESSARO_INLINE double add_rounded(double a, double b) { return __dadd_rn(a, b); }
TESSARO_INLINE double square_root(double value) { return sqrt(value); }
TESSARO_INLINE double subtract_rounded(double a, double b) { return __dsub_rn(a, b); }
#endif

namespace tessaro_raster {

// An image as the kernels see it: the first sample, the sizes, and the
// strides in bytes (any signs: views work).
struct Image {
    unsigned char* data;
    i64 height;
    i64 width;
    i64 channels;
    i64 row_stride;
    i64 column_stride;
    i64 channel_stride;
    i64 item_size;
    // Bytes after which a row's pattern of pixels repeats on 8-byte words,
    // where the pixels lie next to each other in memory; 0 otherwise.
    i64 period;
};

// The bytes after which a run of pixels of `pixel_bytes` each repeats on an
// 8-byte boundary (the least common multiple), when that is at most 64.
TESSARO_INLINE i64 repeat_bytes(i64 pixel_bytes) {
    i64 period = pixel_bytes;
    while (period % 8 != 0 && period <= 64) {
        period += pixel_bytes;
    }
    return period <= 64 ? period : 0;
}

TESSARO_INLINE Image image_of(unsigned char* data, i64 height, i64 width, i64 channels,
                              i64 row_stride, i64 column_stride, i64 channel_stride,
                              i64 item_size) {
    const i64 pixel_bytes = channels * item_size;
    const bool packed = column_stride == pixel_bytes &&
                        (channels == 1 || channel_stride == item_size) && pixel_bytes > 0;
    return Image{data, height, width, channels, row_stride, column_stride, channel_stride,
                 item_size, packed ? repeat_bytes(pixel_bytes) : 0};
}

// The colour of one shape: `channels` samples of the image's type, each
// `channel_stride` bytes after the last (0: one sample for every channel).
struct Colour {
    const unsigned char* samples;
    i64 channel_stride;
};

// The row segment that one thread owns: row `y`, columns [x0, x1).
struct Segment {
    i64 y;
    i64 x0;
    i64 x1;
};

TESSARO_INLINE i64 smaller(i64 a, i64 b) { return a < b ? a : b; }
TESSARO_INLINE i64 larger(i64 a, i64 b) { return a > b ? a : b; }

// The segment of this thread: the rows are cut into pieces of `segment`
// columns, numbered row by row. False for the threads past the last row.
TESSARO_INLINE bool owned_segment(const Image& image, i64 segment, Segment& owned) {
    if (image.width <= 0 || segment <= 0) {
        return false;
    }
    const i64 per_row = (image.width + segment - 1) / segment;
    const i64 thread = launch_thread();
    owned.y = thread / per_row;
    if (owned.y >= image.height) {
        return false;
    }
    owned.x0 = (thread % per_row) * segment;
    owned.x1 = smaller(owned.x0 + segment, image.width);
    return true;
}

// Sample words: a 16-byte sample (complex128) is two 8-byte words.
struct Pair {
    u64 low;
    u64 high;
};

template <typename Word>
TESSARO_INLINE void store_colour_samples(const Image& image, unsigned char* pixel, const Colour& colour,
                                         i64 count) {
    for (i64 x = 0; x < count; ++x, pixel += image.column_stride) {
        const unsigned char* sample = colour.samples;
        unsigned char* target = pixel;
        for (i64 c = 0; c < image.channels; ++c) {
            store_word<Word>(target, load_word<Word>(sample));
            target += image.channel_stride;
            sample += colour.channel_stride;
        }
    }
}

template <>
TESSARO_INLINE void store_colour_samples<Pair>(const Image& image, unsigned char* pixel,
                                               const Colour& colour, i64 count) {
    for (i64 x = 0; x < count; ++x, pixel += image.column_stride) {
        const unsigned char* sample = colour.samples;
        unsigned char* target = pixel;
        for (i64 c = 0; c < image.channels; ++c) {
            store_word<u64>(target, load_word<u64>(sample));
            store_word<u64>(target + 8, load_word<u64>(sample + 8));
            target += image.channel_stride;
            sample += colour.channel_stride;
        }
    }
}

TESSARO_INLINE void store_colour(const Image& image, unsigned char* pixel, const Colour& colour,
                                 i64 count) {
    switch (image.item_size) {
        case 1: store_colour_samples<unsigned char>(image, pixel, colour, count); break;
        case 2: store_colour_samples<unsigned short>(image, pixel, colour, count); break;
        case 4: store_colour_samples<unsigned int>(image, pixel, colour, count); break;
        case 8: store_colour_samples<u64>(image, pixel, colour, count); break;
        case 16: store_colour_samples<Pair>(image, pixel, colour, count); break;
        default: break;
    }
}

// `periods` repeats of `kWords` words from `to` on.
template <int kWords>
TESSARO_INLINE void store_words(unsigned char* to, const u64* words, i64 periods) {
    for (i64 r = 0; r < periods; ++r, to += 8 * kWords) {
        for (int k = 0; k < kWords; ++k) {
            store_word<u64>(to + 8 * k, words[k]);
        }
    }
}

// Pixels [a, b) of row y take the colour. Where a row's pixels lie next to
// each other in memory, the first pixels up to a repeat of the pattern on
// 8-byte words are written sample by sample, and the rest of the span word
// by word from those words; otherwise every pixel sample by sample.
TESSARO_INLINE void paint_span(const Image& image, i64 y, i64 a, i64 b, const Colour& colour) {
    if (a >= b) {
        return;
    }
    unsigned char* pixel = image.data + y * image.row_stride + a * image.column_stride;
    const i64 period = image.period;
    const i64 pixel_bytes = image.column_stride;
    const i64 total = (b - a) * pixel_bytes;
    if (period == 0 || total < 2 * period) {
        store_colour(image, pixel, colour, b - a);
        return;
    }
    store_colour(image, pixel, colour, period / pixel_bytes);
    u64 words[8];
    const i64 count = period / 8;
    for (i64 k = 0; k < count; ++k) {
        words[k] = load_word<u64>(pixel + 8 * k);
    }
    const i64 periods = total / period - 1;
    unsigned char* next = pixel + period;
    switch (count) {
        case 1: store_words<1>(next, words, periods); break;
        case 2: store_words<2>(next, words, periods); break;
        case 3: store_words<3>(next, words, periods); break;
        case 4: store_words<4>(next, words, periods); break;
        case 5: store_words<5>(next, words, periods); break;
        case 6: store_words<6>(next, words, periods); break;
        case 7: store_words<7>(next, words, periods); break;
        default: store_words<8>(next, words, periods); break;
    }
    const i64 done = (periods + 1) * period;
    store_colour(image, pixel + done, colour, (total - done) / pixel_bytes);
}

TESSARO_INLINE Colour colour_of(const unsigned char* colours, i64 colour_stride,
                                i64 colour_channel_stride, i64 shape) {
    return Colour{colours + shape * colour_stride, colour_channel_stride};
}

// ---------------------------------------------------------------------------
// Boxes
//
// A box is 8 words: the rows [top, bottom) and columns [left, right) that it
// paints, and the inner box [inner_top, inner_bottom) x [inner_left,
// inner_right) that an outline leaves out (no rows for a filled box). The
// front works both out from the corners, clipped to the image.

enum BoxWord { kTop, kBottom, kLeft, kRight, kInnerTop, kInnerBottom, kInnerLeft, kInnerRight, kBoxWords };

TESSARO_INLINE void paint_box_row(const Image& image, const Segment& owned, const i64* box,
                                  const Colour& colour) {
    const i64 left = larger(box[kLeft], owned.x0);
    const i64 right = smaller(box[kRight], owned.x1);
    if (left >= right) {
        return;
    }
    if (owned.y < box[kInnerTop] || owned.y >= box[kInnerBottom]) {
        paint_span(image, owned.y, left, right, colour);
        return;
    }
    // The row crosses the inner box: the pieces beside it.
    paint_span(image, owned.y, left, smaller(box[kInnerLeft], right), colour);
    paint_span(image, owned.y, larger(box[kInnerRight], left), right, colour);
}

// The row segment of this thread, and each shape of the table in order
// whose rows [record[0], record[1]) hold it, painted by `paint_row`: so the
// later shape shows where shapes overlap.
template <i64 kWords, void (*kPaintRow)(const Image&, const Segment&, const i64*, const Colour&)>
TESSARO_INLINE void paint_shapes(const Image& image, i64 segment, const i64* table, i64 count,
                                 const unsigned char* colours, i64 colour_stride,
                                 i64 colour_channel_stride) {
    Segment owned;
    if (!owned_segment(image, segment, owned)) {
        return;
    }
    for (i64 i = 0; i < count; ++i) {
        const i64* record = table + i * kWords;
        if (owned.y < record[0] || owned.y >= record[1]) {
            continue;
        }
        kPaintRow(image, owned, record, colour_of(colours, colour_stride, colour_channel_stride, i));
    }
}

TESSARO_KERNEL void tessaro_paint_boxes(unsigned char* data, i64 height, i64 width, i64 channels,
                                        i64 row_stride, i64 column_stride, i64 channel_stride,
                                        i64 item_size, const i64* boxes, i64 count,
                                        const unsigned char* colours, i64 colour_stride,
                                        i64 colour_channel_stride, i64 segment) {
    paint_shapes<kBoxWords, paint_box_row>(
        image_of(data, height, width, channels, row_stride, column_stride, channel_stride,
                 item_size),
        segment, boxes, count, colours, colour_stride, colour_channel_stride);
}

// ---------------------------------------------------------------------------
// Discs
//
// A disc is 8 words: the rows [top, bottom) that hold it (clipped to the
// image), its flags, its centre (x, y), the bounds that a squared distance
// d² is compared with: d² <= radius² for the disc, and for a ring, less the
// pixels with d² <= hole², the disc of radius |r| - t; and the extent e (a
// double) of its box about the centre, [floor(c - e), ceil(c + e) + 1) on
// each axis, beyond which a disc tested pixel by pixel paints nothing. Each number is a 64-bit integer or the bits of a double,
// as the flags say, so that the arithmetic is `circle`'s own on the same
// number types: offsets from an integer centre, their squares and their sum
// in 64-bit integers (wrapping as CuPy's do), from a float centre in
// doubles; a bound compared as an integer when both sides are integers, as
// a double otherwise.

enum DiscWord {
    kDiscTop, kDiscBottom, kFlags, kCenterX, kCenterY, kRadiusBound, kHoleBound, kExtent, kDiscWords
};

enum DiscFlag {
    kFloatCenter = 1,   // centre, offsets and squares in doubles
    kFloatRadius = 2,   // radius² compared as a double
    kRing = 4,          // the hole is taken away
    kFloatHole = 8,     // hole² compared as a double
    kEveryPixel = 16,   // integer squares that may wrap: test every pixel
};

struct Disc {
    const i64* words;
    i64 flags;
};

struct Distance {
    i64 whole;     // integer centres
    double real;   // float centres
};

TESSARO_INLINE Distance square_offset(const Disc& disc, i64 at, i64 center_word) {
    Distance d{0, 0.0};
    if ((disc.flags & kFloatCenter) != 0) {
        const double offset = subtract_rounded(static_cast<double>(at),
                                               bits_as_double(disc.words[center_word]));
        d.real = square_distance(offset);
    } else {
        const u64 offset = static_cast<u64>(at) - static_cast<u64>(disc.words[center_word]);
        d.whole = static_cast<i64>(offset * offset);
    }
    return d;
}

TESSARO_INLINE Distance add_squares(const Disc& disc, const Distance& a, const Distance& b) {
    Distance d{0, 0.0};
    if ((disc.flags & kFloatCenter) != 0) {
        d.real = add_rounded(a.real, b.real);
    } else {
        d.whole = static_cast<i64>(static_cast<u64>(a.whole) + static_cast<u64>(b.whole));
    }
    return d;
}

// d² <= bound, with the bound `word` an integer or a double (`float_flag`).
TESSARO_INLINE bool within(const Disc& disc, const Distance& d, i64 word, i64 float_flag) {
    const bool float_center = (disc.flags & kFloatCenter) != 0;
    if ((disc.flags & float_flag) == 0 && !float_center) {
        return d.whole <= disc.words[word];
    }
    const double distance = float_center ? d.real : static_cast<double>(d.whole);
    const double bound = (disc.flags & float_flag) != 0 ? bits_as_double(disc.words[word])
                                                        : static_cast<double>(disc.words[word]);
    return distance <= bound;
}

TESSARO_INLINE bool within_at(const Disc& disc, const Distance& dy2, i64 x, i64 word,
                              i64 float_flag) {
    return within(disc, add_squares(disc, square_offset(disc, x, kCenterX), dy2), word, float_flag);
}

// The column nearest the centre within [lo, hi): where the disc has pixels
// in the row, that column is one of them.
TESSARO_INLINE i64 nearest_column(const Disc& disc, i64 lo, i64 hi) {
    if ((disc.flags & kFloatCenter) == 0) {
        const i64 cx = disc.words[kCenterX];
        return cx < lo ? lo : (cx >= hi ? hi - 1 : cx);
    }
    const double cx = bits_as_double(disc.words[kCenterX]);
    if (!(cx >= static_cast<double>(lo))) {
        return lo;
    }
    if (cx >= static_cast<double>(hi - 1)) {
        return hi - 1;
    }
    const i64 below = static_cast<i64>(cx);  // cx >= lo >= 0: truncation is the floor
    return cx - static_cast<double>(below) >= 0.5 ? below + 1 : below;
}

// The run [a, b) of columns in [lo, hi) whose d² is within the bound. The
// test is monotone in the distance from the centre along the row (each
// rounding is), so those columns form one run around the nearest column:
// found by a guess from the square root, checked, and by bisection where the
// guess misses.
struct Run {
    i64 a;
    i64 b;
};

TESSARO_INLINE i64 guess_reach(const Disc& disc, const Distance& dy2, i64 word, i64 float_flag) {
    const double bound = (disc.flags & float_flag) != 0 ? bits_as_double(disc.words[word])
                                                        : static_cast<double>(disc.words[word]);
    const double row = (disc.flags & kFloatCenter) != 0 ? dy2.real : static_cast<double>(dy2.whole);
    const double left = bound - row;
    if (!(left > 0.0)) {
        return 0;
    }
    const double r = square_root(left);
    return r > 4.0e18 ? static_cast<i64>(4.0e18) : static_cast<i64>(r);
}

TESSARO_INLINE Run run_within(const Disc& disc, const Distance& dy2, i64 lo, i64 hi, i64 word,
                              i64 float_flag) {
    const Run none{0, 0};
    const i64 middle = nearest_column(disc, lo, hi);
    if (!within_at(disc, dy2, middle, word, float_flag)) {
        return none;
    }
    const i64 reach = guess_reach(disc, dy2, word, float_flag);
    // The last column within, right of the middle: `inside` is within,
    // `outside` is not (or is hi).
    i64 inside = middle;
    i64 outside = hi;
    const i64 right = middle + smaller(reach, hi - 1 - middle);
    if (within_at(disc, dy2, right, word, float_flag)) {
        inside = right;
        if (right + 1 >= hi || !within_at(disc, dy2, right + 1, word, float_flag)) {
            outside = right + 1;
        }
    } else {
        outside = right;
    }
    while (outside - inside > 1) {
        const i64 probe = inside + (outside - inside) / 2;
        if (within_at(disc, dy2, probe, word, float_flag)) {
            inside = probe;
        } else {
            outside = probe;
        }
    }
    const i64 b = inside + 1;
    // The first column within, left of the middle.
    inside = middle;
    outside = lo - 1;
    const i64 left = middle - smaller(reach, middle - lo);
    if (within_at(disc, dy2, left, word, float_flag)) {
        inside = left;
        if (left - 1 < lo || !within_at(disc, dy2, left - 1, word, float_flag)) {
            outside = left - 1;
        }
    } else {
        outside = left;
    }
    while (inside - outside > 1) {
        const i64 probe = inside - (inside - outside) / 2;
        if (within_at(disc, dy2, probe, word, float_flag)) {
            inside = probe;
        } else {
            outside = probe;
        }
    }
    return Run{inside, b};
}

// A disc or ring whose integer squares may wrap: every pixel is tested, in
// runs of the pixels that pass.
TESSARO_INLINE void paint_disc_row_by_pixel(const Image& image, const Disc& disc, const Distance& dy2,
                                            i64 y, i64 lo, i64 hi, const Colour& colour) {
    i64 start = lo;
    for (i64 x = lo; x <= hi; ++x) {
        bool in = false;
        if (x < hi) {
            in = within_at(disc, dy2, x, kRadiusBound, kFloatRadius) &&
                 !((disc.flags & kRing) != 0 && within_at(disc, dy2, x, kHoleBound, kFloatHole));
        }
        if (!in) {
            paint_span(image, y, start, x, colour);
            start = x + 1;
        }
    }
}

TESSARO_INLINE void paint_disc_row(const Image& image, const Segment& owned, const Disc& disc,
                                   const Colour& colour) {
    const Distance dy2 = square_offset(disc, owned.y, kCenterY);
    if ((disc.flags & kEveryPixel) != 0) {
        // An integer centre: the columns of its box, [floor(cx - e),
        // ceil(cx + e) + 1), within the segment.
        const double cx = static_cast<double>(disc.words[kCenterX]);
        const double extent = bits_as_double(disc.words[kExtent]);
        const double first = cx - extent;
        const double last = cx + extent;
        if (!(first < static_cast<double>(owned.x1)) || !(last >= static_cast<double>(owned.x0) - 1.0)) {
            return;
        }
        i64 lo = owned.x0;
        if (first > static_cast<double>(owned.x0)) {
            lo = static_cast<i64>(first);  // first > x0 >= 0: the floor
        }
        i64 hi = owned.x1;
        if (last < static_cast<double>(owned.x1)) {
            const i64 whole = static_cast<i64>(last);  // last >= -1: truncation
            hi = smaller(hi, (static_cast<double>(whole) < last ? whole + 1 : whole) + 1);
        }
        paint_disc_row_by_pixel(image, disc, dy2, owned.y, lo, hi, colour);
        return;
    }
    const i64 lo = larger(owned.x0, 0);
    const i64 hi = owned.x1;
    if (lo >= hi) {
        return;
    }
    const Run outer = run_within(disc, dy2, lo, hi, kRadiusBound, kFloatRadius);
    if (outer.a >= outer.b) {
        return;
    }
    const Run hole = (disc.flags & kRing) != 0
                         ? run_within(disc, dy2, outer.a, outer.b, kHoleBound, kFloatHole)
                         : Run{0, 0};
    if (hole.a >= hole.b) {
        paint_span(image, owned.y, outer.a, outer.b, colour);
        return;
    }
    // A ring's two spans in this row.
    paint_span(image, owned.y, outer.a, hole.a, colour);
    paint_span(image, owned.y, hole.b, outer.b, colour);
}

TESSARO_INLINE void paint_disc_record(const Image& image, const Segment& owned, const i64* words,
                                      const Colour& colour) {
    paint_disc_row(image, owned, Disc{words, words[kFlags]}, colour);
}

TESSARO_KERNEL void tessaro_paint_discs(unsigned char* data, i64 height, i64 width, i64 channels,
                                        i64 row_stride, i64 column_stride, i64 channel_stride,
                                        i64 item_size, const i64* discs, i64 count,
                                        const unsigned char* colours, i64 colour_stride,
                                        i64 colour_channel_stride, i64 segment) {
    paint_shapes<kDiscWords, paint_disc_record>(
        image_of(data, height, width, channels, row_stride, column_stride, channel_stride,
                 item_size),
        segment, discs, count, colours, colour_stride, colour_channel_stride);
}

// ---------------------------------------------------------------------------
// A kernel that relies on the order of its blocks, kept to show that the
// host build's launch does not run blocks in order: block i paints box i
// whole (one thread per block), so where boxes overlap the picture depends
// on which block ran last.

TESSARO_KERNEL void tessaro_block_order_probe(unsigned char* data, i64 height, i64 width,
                                              i64 channels, i64 row_stride, i64 column_stride,
                                              i64 channel_stride, i64 item_size, const i64* boxes,
                                              i64 count, const unsigned char* colours,
                                              i64 colour_stride, i64 colour_channel_stride) {
    const Image image = image_of(data, height, width, channels, row_stride, column_stride,
                                 channel_stride, item_size);
    const i64 i = launch_block();
    if (i >= count) {
        return;
    }
    const i64* box = boxes + i * kBoxWords;
    const Colour colour = colour_of(colours, colour_stride, colour_channel_stride, i);
    for (i64 y = larger(box[kTop], 0); y < smaller(box[kBottom], height); ++y) {
        paint_span(image, y, larger(box[kLeft], 0), smaller(box[kRight], width), colour);
    }
}

}  // namespace tessaro_raster
