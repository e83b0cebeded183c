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
// the types below; no standard headers (NVRTC has none; it includes only
// raster_device.cuh, the device names and shared helpers, and
// raster_lines.cu); no shared memory, warp
// intrinsics, __syncthreads or atomics; the launch position only through
// launch_thread() and launch_block(); memory only through load_word and
// store_word; the square of a float offset only through
// square_distance, float sums, differences and products that must round
// alike only through add_rounded, subtract_rounded, multiply_rounded and
// their float32 forms (never fused), rounding to whole numbers only through
// round_half_even, square roots only through square_root.
// Blocks of a launch run in any order, on a GPU and in the host build
// alike, so each image pixel is written by one thread only:
// the thread that owns its row segment, which applies the shapes in
// ascending order.
//
// Every kernel clamps what it reads from its tables to the image, so that
// no table can make it write outside the image.

#include "raster_device.cuh"

namespace tessaro_raster {

// An image stack as the kernels see it: `frames` images of `height` rows
// (one image: frames = 1), the first sample, the sizes, the strides in
// bytes (any signs: views work), and the kind of its samples.
struct Image {
    unsigned char* data;
    i64 frames;
    i64 height;
    i64 width;
    i64 channels;
    i64 frame_stride;
    i64 row_stride;
    i64 column_stride;
    i64 channel_stride;
    i64 item_size;
    i64 kind;
    // Bytes after which a row's pattern of pixels repeats on 8-byte words,
    // where the pixels lie next to each other in memory; 0 otherwise.
    i64 period;
};

// The kinds of samples.
enum SampleKind { kBool, kSigned, kUnsigned, kFloat, kComplex };

// The bytes after which a run of pixels of `pixel_bytes` each repeats on an
// 8-byte boundary (the least common multiple), when that is at most 64.
TESSARO_INLINE i64 repeat_bytes(i64 pixel_bytes) {
    i64 period = pixel_bytes;
    while (period % 8 != 0 && period <= 64) {
        period += pixel_bytes;
    }
    return period <= 64 ? period : 0;
}

TESSARO_INLINE i64 packed_period(i64 channels, i64 column_stride, i64 channel_stride,
                                 i64 item_size) {
    const i64 pixel_bytes = channels * item_size;
    const bool packed = column_stride == pixel_bytes &&
                        (channels == 1 || channel_stride == item_size) && pixel_bytes > 0;
    return packed ? repeat_bytes(pixel_bytes) : 0;
}

// The colour of one shape: `channels` samples of the image's type, each
// `channel_stride` bytes after the last (0: one sample for every channel),
// and how it goes onto the pixels: stored as it is (alpha 1), or blended
// with the weight `alpha`, x + alpha * (c - x).
struct Colour {
    const unsigned char* samples;
    i64 channel_stride;
    double alpha;
    bool blend;
};

// The row segment that one thread owns: row `y` of frame `frame`, columns
// [x0, x1), and the row's first sample.
struct Segment {
    i64 frame;
    i64 y;
    i64 x0;
    i64 x1;
    unsigned char* row;
};

// The segment of this thread: the rows of every frame, one frame after the
// other, are cut into pieces of `segment` columns, numbered row by row.
// False for the threads past the last row.
TESSARO_INLINE bool owned_segment(const Image& image, i64 segment, Segment& owned) {
    if (image.width <= 0 || image.height <= 0 || segment <= 0) {
        return false;
    }
    const i64 per_row = (image.width + segment - 1) / segment;
    const i64 thread = launch_thread();
    const i64 row = thread / per_row;
    if (row >= image.frames * image.height) {
        return false;
    }
    owned.frame = row / image.height;
    owned.y = row % image.height;
    owned.x0 = (thread % per_row) * segment;
    owned.x1 = smaller(owned.x0 + segment, image.width);
    owned.row = image.data + owned.frame * image.frame_stride + owned.y * image.row_stride;
    return true;
}

// Sample words: a 16-byte sample (complex128) is two 8-byte words.
struct Pair {
    u64 low;
    u64 high;
};

template <typename Word>
TESSARO_INLINE void store_colour_samples(const Image& image, unsigned char* pixel,
                                         const Colour& colour, i64 count) {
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

// ---------------------------------------------------------------------------
// Blending: x + alpha * (c - x), each operation rounded on its own (never
// fused), in float64 for float64 samples and 32- and 64-bit integers, in
// float32 for the rest; integers rounded half to even, then clipped to
// their type's range; float16 through float32, rounded to nearest even.

TESSARO_INLINE float half_to_float(unsigned short half) {
    const unsigned int sign = (half & 0x8000u) << 16;
    const unsigned int exponent = (half >> 10) & 0x1fu;
    unsigned int mantissa = half & 0x3ffu;
    unsigned int bits;
    if (exponent == 0x1fu) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // A subnormal half: normalise it.
        unsigned int shift = 0;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            ++shift;
        }
        bits = sign | ((113u - shift) << 23) | ((mantissa & 0x3ffu) << 13);
    }
    return bits_as_float(bits);
}

TESSARO_INLINE unsigned short float_to_half(float value) {
    const unsigned int bits = float_as_bits(value);
    const unsigned int sign = (bits >> 16) & 0x8000u;
    const unsigned int exponent = (bits >> 23) & 0xffu;
    const unsigned int mantissa = bits & 0x7fffffu;
    if (exponent == 0xffu) {
        return static_cast<unsigned short>(sign | 0x7c00u | (mantissa != 0 ? 0x200u : 0u));
    }
    const int e = static_cast<int>(exponent) - 112;
    if (e >= 31) {
        return static_cast<unsigned short>(sign | 0x7c00u);
    }
    if (e <= 0) {
        // A subnormal half or zero: the mantissa with its leading bit,
        // shifted, rounded to nearest even.
        if (e < -10) {
            return static_cast<unsigned short>(sign);
        }
        const unsigned int full = mantissa | 0x800000u;
        const unsigned int shift = static_cast<unsigned int>(14 - e);
        unsigned int result = full >> shift;
        const unsigned int rest = full & ((1u << shift) - 1u);
        const unsigned int half_way = 1u << (shift - 1);
        if (rest > half_way || (rest == half_way && (result & 1u) != 0)) {
            ++result;
        }
        return static_cast<unsigned short>(sign | result);
    }
    unsigned int result = (static_cast<unsigned int>(e) << 10) | (mantissa >> 13);
    const unsigned int rest = mantissa & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (result & 1u) != 0)) {
        ++result;  // may carry into the exponent, up to infinity: correct
    }
    return static_cast<unsigned short>(sign | result);
}

// Whether the image's samples blend in float64.
TESSARO_INLINE bool blends_wide(const Image& image) {
    return image.item_size == 8 || (image.kind != kFloat && image.item_size == 4);
}

// One sample's value in the blend's type, and back, for the integer kinds.
TESSARO_INLINE double integer_value(const Image& image, const unsigned char* sample) {
    if (image.kind == kSigned) {
        switch (image.item_size) {
            case 1:
                return static_cast<double>(
                    static_cast<signed char>(load_word<unsigned char>(sample)));
            case 2:
                return static_cast<double>(static_cast<short>(load_word<unsigned short>(sample)));
            case 4: return static_cast<double>(static_cast<int>(load_word<unsigned int>(sample)));
            default: return static_cast<double>(static_cast<i64>(load_word<u64>(sample)));
        }
    }
    switch (image.item_size) {
        case 1: return static_cast<double>(load_word<unsigned char>(sample));
        case 2: return static_cast<double>(load_word<unsigned short>(sample));
        case 4: return static_cast<double>(load_word<unsigned int>(sample));
        default: return static_cast<double>(load_word<u64>(sample));
    }
}

// A rounded blend, clipped to the integer type's range, stored. A signed
// value is stored as its two's-complement word, whose low bytes are those of
// the narrower type.
TESSARO_INLINE void store_integer(const Image& image, unsigned char* sample, double value) {
    const i64 bits = image.item_size * 8;
    u64 word;
    if (image.kind == kSigned) {
        const double top =
            bits == 64 ? 9223372036854775808.0 : static_cast<double>(1LL << (bits - 1));
        i64 whole;
        if (!(value < top)) {
            whole = bits == 64 ? static_cast<i64>(~(1ULL << 63)) : (1LL << (bits - 1)) - 1;
        } else if (value < -top) {
            whole = bits == 64 ? static_cast<i64>(1ULL << 63) : -(1LL << (bits - 1));
        } else {
            whole = static_cast<i64>(value);
        }
        word = static_cast<u64>(whole);
    } else {
        const double top = bits == 64 ? 18446744073709551616.0 : static_cast<double>(1ULL << bits);
        if (!(value < top)) {
            word = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
        } else if (!(value > 0.0)) {
            word = 0;
        } else {
            word = static_cast<u64>(value);
        }
    }
    switch (image.item_size) {
        case 1: store_word<unsigned char>(sample, static_cast<unsigned char>(word)); break;
        case 2: store_word<unsigned short>(sample, static_cast<unsigned short>(word)); break;
        case 4: store_word<unsigned int>(sample, static_cast<unsigned int>(word)); break;
        default: store_word<u64>(sample, word); break;
    }
}

// Blends one sample with weight `alpha` towards the colour's sample.
TESSARO_INLINE void blend_sample(const Image& image, unsigned char* sample,
                                 const unsigned char* colour, double alpha) {
    // The front blends no bools, complex numbers or 16-byte floats.
    if (image.kind == kBool || image.kind == kComplex || image.item_size > 8) {
        return;
    }
    if (image.kind == kFloat) {
        if (image.item_size == 8) {
            const double x = load_word<double>(sample);
            const double c = load_word<double>(colour);
            store_word<double>(sample,
                               add_rounded(x, multiply_rounded(alpha, subtract_rounded(c, x))));
            return;
        }
        const float weight = static_cast<float>(alpha);
        const bool half = image.item_size == 2;
        const float x =
            half ? half_to_float(load_word<unsigned short>(sample)) : load_word<float>(sample);
        const float c =
            half ? half_to_float(load_word<unsigned short>(colour)) : load_word<float>(colour);
        const float r = add_rounded_f(x, multiply_rounded_f(weight, subtract_rounded_f(c, x)));
        if (half) {
            store_word<unsigned short>(sample, float_to_half(r));
        } else {
            store_word<float>(sample, r);
        }
        return;
    }
    const double x = integer_value(image, sample);
    const double c = integer_value(image, colour);
    double r;
    if (blends_wide(image)) {
        r = add_rounded(x, multiply_rounded(alpha, subtract_rounded(c, x)));
    } else {
        const float weight = static_cast<float>(alpha);
        r = static_cast<double>(add_rounded_f(
            static_cast<float>(x),
            multiply_rounded_f(weight,
                               subtract_rounded_f(static_cast<float>(c), static_cast<float>(x)))));
    }
    store_integer(image, sample, round_half_even(r));
}

// The weight of a pixel whose coverage is `coverage` of 255, for a shape of
// weight `alpha`: coverage / 255 * alpha, in the blend's type.
TESSARO_INLINE double coverage_weight(const Image& image, unsigned int coverage, double alpha) {
    if (blends_wide(image)) {
        return multiply_rounded(static_cast<double>(coverage) / 255.0, alpha);
    }
    return static_cast<double>(
        multiply_rounded_f(static_cast<float>(coverage) / 255.0f, static_cast<float>(alpha)));
}

TESSARO_INLINE void blend_pixels(const Image& image, unsigned char* pixel, const Colour& colour,
                                 i64 count, double alpha) {
    for (i64 x = 0; x < count; ++x, pixel += image.column_stride) {
        const unsigned char* sample = colour.samples;
        unsigned char* target = pixel;
        for (i64 c = 0; c < image.channels; ++c) {
            blend_sample(image, target, sample, alpha);
            target += image.channel_stride;
            sample += colour.channel_stride;
        }
    }
}

// Pixels [a, b) of the segment's row take the colour: blended where the
// colour has a weight below 1; otherwise stored, and where a row's pixels
// lie next to each other in memory, the first pixels up to a repeat of the
// pattern on 8-byte words are written sample by sample, and the rest of the
// span word by word from those words.
TESSARO_INLINE void paint_span(const Image& image, const Segment& owned, i64 a, i64 b,
                               const Colour& colour) {
    if (a >= b) {
        return;
    }
    unsigned char* pixel = owned.row + a * image.column_stride;
    if (colour.blend) {
        blend_pixels(image, pixel, colour, b - a, colour.alpha);
        return;
    }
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

// ---------------------------------------------------------------------------
// Records
//
// Every shape is one record of 12 words, painted in the order of the table:
// the rows [top, bottom) of its frame that it may paint (clipped to the
// image), its kind, its frame, the row of its colour in the colour table,
// its weight alpha (the bits of a double; 1 stores the colour), and 6 words
// of its kind's own.

enum RecordWord { kTop, kBottom, kKind, kFrame, kColour, kAlpha, kOwn, kRecordWords = 12 };

enum ShapeKind { kBox = 1, kDisc = 2, kLine = 3, kCoverage = 4, kMask = 5 };

// What a record may read besides the image and its colour: the bytes of
// the coverage of text and of masks.
struct Extra {
    const unsigned char* bytes;
    i64 size;
};

// ---------------------------------------------------------------------------
// Boxes
//
// A box's own words: the columns [left, right) that it paints, and the
// inner box [inner_top, inner_bottom) x [inner_left, inner_right) that an
// outline leaves out (no rows for a filled box). The front works both out
// from the corners, clipped to the image.

enum BoxWord { kLeft = kOwn, kRight, kInnerTop, kInnerBottom, kInnerLeft, kInnerRight };

TESSARO_INLINE void paint_box_row(const Image& image, const Segment& owned, const i64* box,
                                  const Colour& colour) {
    const i64 left = larger(box[kLeft], owned.x0);
    const i64 right = smaller(box[kRight], owned.x1);
    if (left >= right) {
        return;
    }
    if (owned.y < box[kInnerTop] || owned.y >= box[kInnerBottom]) {
        paint_span(image, owned, left, right, colour);
        return;
    }
    // The row crosses the inner box: the pieces beside it.
    paint_span(image, owned, left, smaller(box[kInnerLeft], right), colour);
    paint_span(image, owned, larger(box[kInnerRight], left), right, colour);
}

// ---------------------------------------------------------------------------
// Discs
//
// A disc's own words: its flags, its centre (x, y), the bounds that a
// squared distance d² is compared with: d² <= radius² for the disc, and for
// a ring, less the pixels with d² <= hole², the disc of radius |r| - t; and
// the extent e (a double) of its box about the centre, [floor(c - e),
// ceil(c + e) + 1) on each axis, beyond which a disc tested pixel by pixel
// paints nothing. Its rows are the record's. Each number is a 64-bit
// integer or the bits of a double, as the flags say, so that the arithmetic is `circle`'s own on
// the same number types: offsets from an integer centre, their squares and their sum in 64-bit
// integers (wrapping as CuPy's do), from a float centre in doubles; a bound compared as an integer
// when both sides are integers, as a double otherwise.

enum DiscWord { kFlags = kOwn, kCenterX, kCenterY, kRadiusBound, kHoleBound, kExtent };

enum DiscFlag {
    kFloatCenter = 1,  // centre, offsets and squares in doubles
    kFloatRadius = 2,  // radius² compared as a double
    kRing = 4,         // the hole is taken away
    kFloatHole = 8,    // hole² compared as a double
    kEveryPixel = 16,  // integer squares that may wrap: test every pixel
};

struct Disc {
    const i64* words;
    i64 flags;
};

struct Distance {
    i64 whole;    // integer centres
    double real;  // float centres
};

TESSARO_INLINE Distance square_offset(const Disc& disc, i64 at, i64 center_word) {
    Distance d{0, 0.0};
    if ((disc.flags & kFloatCenter) != 0) {
        const double offset =
            subtract_rounded(static_cast<double>(at), bits_as_double(disc.words[center_word]));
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
TESSARO_INLINE void paint_disc_row_by_pixel(const Image& image, const Disc& disc,
                                            const Distance& dy2, const Segment& owned, i64 lo,
                                            i64 hi, const Colour& colour) {
    i64 start = lo;
    for (i64 x = lo; x <= hi; ++x) {
        bool in = false;
        if (x < hi) {
            in = within_at(disc, dy2, x, kRadiusBound, kFloatRadius) &&
                 !((disc.flags & kRing) != 0 && within_at(disc, dy2, x, kHoleBound, kFloatHole));
        }
        if (!in) {
            paint_span(image, owned, start, x, colour);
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
        if (!(first < static_cast<double>(owned.x1)) ||
            !(last >= static_cast<double>(owned.x0) - 1.0)) {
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
        paint_disc_row_by_pixel(image, disc, dy2, owned, lo, hi, colour);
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
        paint_span(image, owned, outer.a, outer.b, colour);
        return;
    }
    // A ring's two spans in this row.
    paint_span(image, owned, outer.a, hole.a, colour);
    paint_span(image, owned, hole.b, outer.b, colour);
}

// ---------------------------------------------------------------------------
// Lines: a line's own words are those of raster_lines.cu, whose rule gives
// each row's run.

}  // namespace tessaro_raster

#include "raster_lines.cu"

namespace tessaro_raster {

// The sizes that raster_lines.cu's arithmetic is exact for, which the
// front's records keep (end points within 2^26 pixels, doubled, and the
// thickness within 2^29); a record beyond them paints nothing.
TESSARO_INLINE bool line_words_fit(const i64* words) {
    const i64 reach = (1LL << 27) + 2;
    for (int k = kLineStartX; k <= kLineEndY; ++k) {
        if (words[k] < -reach || words[k] > reach) {
            return false;
        }
    }
    return words[kLineThickness] >= 0 && words[kLineThickness] <= (1LL << 29) &&
           words[kLineReach] >= -1 && words[kLineReach] <= (1LL << 58);
}

TESSARO_INLINE void paint_line_record(const Image& image, const Segment& owned, const i64* record,
                                      const Colour& colour) {
    if (!line_words_fit(record + kOwn)) {
        return;
    }
    line_row_spans(record + kOwn, owned.y, owned.x0, owned.x1,
                   [&](i64 a, i64 b) { paint_span(image, owned, a, b, colour); });
}

// ---------------------------------------------------------------------------
// Text and masks: weights per pixel
//
// A coverage record's own words: the offset of its bitmap in the extra
// bytes, the bitmap's first column and row in the image, its width and
// height; each pixel blends with the weight coverage / 255 * alpha. A mask
// record's own words: the offset of its (H, W) booleans in the extra bytes
// and their row and column strides; its true pixels take the colour.

enum CoverageWord { kBitmap = kOwn, kBitmapLeft, kBitmapTop, kBitmapWidth, kBitmapHeight };
enum MaskWord { kMaskStart = kOwn, kMaskRowStride, kMaskColumnStride };

// Whether `count` items `stride` bytes apart from `start` lie in the extra
// bytes (all counts and strides checked first, so nothing overflows).
TESSARO_INLINE bool within_extra(const Extra& extra, i64 start, i64 count, i64 stride) {
    if (start < 0 || count < 0 || stride < 0 || start > extra.size) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    if (stride != 0 && count - 1 > (extra.size - start - 1) / stride) {
        return false;
    }
    return start + (count - 1) * stride < extra.size;
}

TESSARO_INLINE void paint_coverage_row(const Image& image, const Segment& owned, const i64* record,
                                       const Colour& colour, const Extra& extra) {
    const i64 width = record[kBitmapWidth];
    const i64 height = record[kBitmapHeight];
    const i64 left = record[kBitmapLeft];
    // The whole bitmap lies in the extra bytes, so no product below passes
    // their size.
    if (width <= 0 || height <= 0 || !within_extra(extra, record[kBitmap], height, width) ||
        !within_extra(extra, record[kBitmap] + (height - 1) * width, width, 1)) {
        return;
    }
    const i64 line = owned.y - record[kBitmapTop];
    if (record[kBitmapTop] > owned.y || line >= height || left >= owned.x1 ||
        left < owned.x0 - width) {
        return;
    }
    const i64 start = record[kBitmap] + line * width;
    const i64 lo = larger(owned.x0, left);
    const i64 hi = smaller(owned.x1, left + width);
    for (i64 x = lo; x < hi; ++x) {
        const unsigned int amount = extra.bytes[start + (x - left)];
        if (amount != 0) {
            blend_pixels(image, owned.row + x * image.column_stride, colour, 1,
                         coverage_weight(image, amount, colour.alpha));
        }
    }
}

TESSARO_INLINE void paint_mask_row(const Image& image, const Segment& owned, const i64* record,
                                   const Colour& colour, const Extra& extra) {
    const i64 row_stride = record[kMaskRowStride];
    const i64 column_stride = record[kMaskColumnStride];
    const i64 start = record[kMaskStart];
    if (!within_extra(extra, start, image.height, row_stride) ||
        !within_extra(extra, start + owned.y * row_stride, image.width, column_stride)) {
        return;
    }
    const unsigned char* mask = extra.bytes + start + owned.y * row_stride;
    // Runs of true pixels.
    i64 run = owned.x0;
    for (i64 x = owned.x0; x <= owned.x1; ++x) {
        if (x < owned.x1 && mask[x * column_stride] != 0) {
            continue;
        }
        paint_span(image, owned, run, x, colour);
        run = x + 1;
    }
}

// ---------------------------------------------------------------------------
// The kernel

TESSARO_INLINE void paint_record(const Image& image, const Segment& owned, const i64* record,
                                 const Colour& colour, const Extra& extra) {
    switch (record[kKind]) {
        case kBox: paint_box_row(image, owned, record, colour); break;
        case kDisc: paint_disc_row(image, owned, Disc{record, record[kFlags]}, colour); break;
        case kLine: paint_line_record(image, owned, record, colour); break;
        case kCoverage: paint_coverage_row(image, owned, record, colour, extra); break;
        case kMask: paint_mask_row(image, owned, record, colour, extra); break;
        default: break;
    }
}

// One thread per row segment of each frame; each applies the records of
// its frame whose rows hold its row, in the order of the table, so the
// later shape shows (or blends over the earlier) where shapes overlap.
TESSARO_KERNEL void tessaro_paint(unsigned char* data, i64 frames, i64 height, i64 width,
                                  i64 channels, i64 frame_stride, i64 row_stride, i64 column_stride,
                                  i64 channel_stride, i64 item_size, i64 sample_kind,
                                  const i64* records, i64 count, const unsigned char* colours,
                                  i64 colour_count, i64 colour_stride, i64 colour_channel_stride,
                                  const unsigned char* extra_bytes, i64 extra_size, i64 segment) {
    const Image image{
        data,           frames,
        height,         width,
        channels,       frame_stride,
        row_stride,     column_stride,
        channel_stride, item_size,
        sample_kind,    packed_period(channels, column_stride, channel_stride, item_size)};
    const Extra extra{extra_bytes, extra_size};
    Segment owned;
    if (!owned_segment(image, segment, owned)) {
        return;
    }
    for (i64 i = 0; i < count; ++i) {
        const i64* record = records + i * kRecordWords;
        if (owned.y < record[kTop] || owned.y >= record[kBottom] || record[kFrame] != owned.frame) {
            continue;
        }
        const i64 colour = record[kColour];
        if (colour < 0 || colour >= colour_count) {
            continue;
        }
        const double alpha = bits_as_double(record[kAlpha]);
        paint_record(
            image, owned, record,
            Colour{colours + colour * colour_stride, colour_channel_stride, alpha, !(alpha == 1.0)},
            extra);
    }
}

// ---------------------------------------------------------------------------
// A kernel that relies on the order of its blocks, kept to show that the
// host build's launch does not run blocks in order: block i paints record
// i, a box, whole and in frame 0 (one thread per block), so where boxes
// overlap the picture depends on which block ran last.

TESSARO_KERNEL void tessaro_block_order_probe(
    unsigned char* data, i64 frames, i64 height, i64 width, i64 channels, i64 frame_stride,
    i64 row_stride, i64 column_stride, i64 channel_stride, i64 item_size, i64 sample_kind,
    const i64* records, i64 count, const unsigned char* colours, i64 colour_count,
    i64 colour_stride, i64 colour_channel_stride, const unsigned char*, i64, i64) {
    const Image image{
        data,           frames,
        height,         width,
        channels,       frame_stride,
        row_stride,     column_stride,
        channel_stride, item_size,
        sample_kind,    packed_period(channels, column_stride, channel_stride, item_size)};
    const i64 i = launch_block();
    if (i >= count || records[i * kRecordWords + kColour] >= colour_count) {
        return;
    }
    const i64* box = records + i * kRecordWords;
    const Colour colour{colours + box[kColour] * colour_stride, colour_channel_stride, 1.0, false};
    for (i64 y = larger(box[kTop], 0); y < smaller(box[kBottom], height); ++y) {
        const Segment row{0, y, 0, width, data + y * row_stride};
        paint_span(image, row, larger(box[kLeft], 0), smaller(box[kRight], width), colour);
    }
}

}  // namespace tessaro_raster
