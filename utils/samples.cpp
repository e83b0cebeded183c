// tessaro.utils._samples: the one-pass kernel behind `to_uint8` and
// `to_uint16` of tessaro.utils.dtypes.
//
// `convert(source, out)` reads every sample of `source` and writes its
// unsigned 8-bit or 16-bit value into `out`, an array of the same shape made
// by the caller. Both are taken through the buffer protocol, with any
// strides; the sample types come from the buffers' formats. The loop runs
// on the calling thread, without the interpreter lock once both buffers are
// held (for all but the smallest arrays). The Python side
// chooses the output layout, handles byte-swapped input and builds the
// result object; the rules of the values are the module docstring's of
// tessaro.utils.dtypes, and every step below follows the arithmetic of the
// original NumPy expressions exactly (same precision, same rounding).
#include <Python.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
// Loops compiled a second time for AVX2, chosen at run time.
#define TESSARO_AVX2_LOOPS 1
#include <immintrin.h>
#endif

namespace {

// ---------------------------------------------------------------------------
// One sample

// Unaligned loads and stores: arrays made from bytes objects or record
// fields need not be aligned to their sample type.
template <typename T>
T load(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename T>
void store(char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// Sample types that are not plain C++ arithmetic types.
struct Bool {
    std::uint8_t byte;
};
struct Half {
    std::uint16_t bits;
};

// IEEE binary16 to binary32, exactly (every half value is a float value).
// Branch-free, so that the loop over a block vectorises, and without
// subnormal float arithmetic, so that a flush-to-zero mode set by some other
// library cannot change a result.
float widen(Half half) {
    const std::uint32_t sign = std::uint32_t(half.bits & 0x8000u) << 16;
    const std::uint32_t rest = half.bits & 0x7fffu;
    // Normal: rebias the exponent from 15 to 127 and widen the fraction.
    const std::uint32_t normal = (rest << 13) + ((127u - 15u) << 23);
    // Infinity and NaN: the exponent stays all ones.
    const std::uint32_t special = (rest << 13) | 0x7f800000u;
    // Zero and subnormal: fraction * 2**-24, a normal float (or zero).
    const float small = float(std::int32_t(rest)) * 0x1p-24f;
    std::uint32_t small_bits;
    std::memcpy(&small_bits, &small, sizeof small_bits);
    // All-ones masks select one of the three.
    const std::uint32_t is_small = 0u - std::uint32_t(rest < 0x400u);
    const std::uint32_t is_special = 0u - std::uint32_t(rest >= 0x7c00u);
    const std::uint32_t bits = sign | (small_bits & is_small) | (special & is_special) |
                               (normal & ~(is_small | is_special));
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

template <typename Target>
constexpr std::uint32_t kTop = std::numeric_limits<Target>::max();

// Floating samples, one at a time, in the work precision (at least single):
// NaN and all values below 0 (-inf too) give 0, all values above 1 (+inf
// too) give 1; then the multiplication by the target's maximum in the work
// precision, and rounding to the nearest integer, ties to even, as rint
// does in the rounding mode that `convert` sets around the loops. The product lies in
// 0..65535, so the integer conversion is exact.
template <typename Target, typename Work>
Target from_float(Work value) {
    Work clipped = value > Work(0) ? value : Work(0);
    clipped = clipped < Work(1) ? clipped : Work(1);
    return Target(std::int32_t(std::rint(clipped * Work(kTop<Target>))));
}

// Widening of a non-negative integer m of `source_bits` bits to
// `target_bits` bits: m * top / source_top rounded to nearest, in integers.
template <int source_bits, int target_bits>
constexpr std::uint32_t widen_exact(std::uint32_t m) {
    constexpr std::uint32_t source_top = (std::uint32_t(1) << source_bits) - 1;
    constexpr std::uint32_t top = (std::uint32_t(1) << target_bits) - 1;
    return (m * top + source_top / 2) / source_top;
}

// The same without a division, for the four widenings that occur, so that
// the loops vectorise: bit replication where it rounds the same way, and
// for 7 -> 16 bits 516 * m (516 * 127 = 65532) plus the rest,
// (3 * m + 63) / 127 rounded down, which for every m in 0..127 equals
// (49 * m + 970) / 2048 rounded down. `widen_agrees` checks each against widen_exact for every m,
// at compile time.
template <int source_bits, int target_bits>
constexpr std::uint32_t widen_fast(std::uint32_t m) {
    if constexpr (source_bits == 8 && target_bits == 16) {
        return m * 257;
    } else if constexpr (source_bits == 7 && target_bits == 8) {
        return (m << 1) | (m >> 6);
    } else if constexpr (source_bits == 15 && target_bits == 16) {
        return (m << 1) | (m >> 14);
    } else {
        static_assert(source_bits == 7 && target_bits == 16);
        // Every intermediate fits into 16 bits (m <= 127).
        return std::uint16_t(516 * m) + (std::uint16_t(49 * m + 970) >> 11);
    }
}

template <int source_bits, int target_bits>
constexpr bool widen_agrees() {
    for (std::uint32_t m = 0; m < (std::uint32_t(1) << source_bits); ++m) {
        if (widen_fast<source_bits, target_bits>(m) != widen_exact<source_bits, target_bits>(m)) {
            return false;
        }
    }
    return true;
}

// Integer samples, in exact integer arithmetic: signed values are clipped
// below at 0, leaving a range of one bit less than the type's width. A
// range at least as wide as the target's drops its low bits; a narrower
// one (at most 15 bits) is widened as above.
template <typename Target, typename Source>
Target from_integer(Source value) {
    using Unsigned = std::make_unsigned_t<Source>;
    constexpr int source_bits = std::numeric_limits<Source>::digits;
    constexpr int target_bits = std::numeric_limits<Target>::digits;
    Unsigned magnitude;
    if constexpr (std::is_signed_v<Source>) {
        magnitude = value > 0 ? Unsigned(value) : Unsigned(0);
    } else {
        magnitude = value;
    }
    if constexpr (source_bits >= target_bits) {
        return Target(magnitude >> (source_bits - target_bits));
    } else {
        static_assert(widen_agrees<source_bits, target_bits>());
        return Target(widen_fast<source_bits, target_bits>(magnitude));
    }
}

template <typename Target, typename Source>
Target convert_one(Source value) {
    if constexpr (std::is_same_v<Source, Bool>) {
        return Target(0u - Target(value.byte != 0));  // all ones: the top
    } else if constexpr (std::is_same_v<Source, Half>) {
        return from_float<Target, float>(widen(value));
    } else if constexpr (std::is_floating_point_v<Source>) {
        return from_float<Target, Source>(value);
    } else {
        return from_integer<Target, Source>(value);
    }
}

// ---------------------------------------------------------------------------
// Packed rows of float and double samples, several at a time

#if defined(__SSE2__)

// Four samples times top, clamped, rounded to int32 lanes. Multiplying
// before clamping gives the same values as the other order: on 0..1 the
// products are the same, and rounding is monotonic, so a sample above 1
// gives at least top and one below 0 at most 0. The clamps keep NaN where
// it is wanted: _mm_min(top, s) and _mm_max(s, 0) return their second
// operand when either is NaN, so the first leaves NaN for the conversion
// and the second turns it into 0. The conversion rounds in the current
// rounding mode, as rint does, and gives INT32_MIN for NaN and for values
// out of range; with `clamp_below` false only the saturating packs that
// follow bring negatives and INT32_MIN to 0.
template <typename Source, std::uint32_t top, bool clamp_below>
    requires std::is_same_v<Source, float>
__m128i scaled_quad(const char* at) {
    __m128 scaled = _mm_mul_ps(_mm_loadu_ps(reinterpret_cast<const float*>(at)),
                               _mm_set1_ps(float(top)));
    if constexpr (clamp_below) {
        scaled = _mm_max_ps(scaled, _mm_setzero_ps());
    }
    return _mm_cvtps_epi32(_mm_min_ps(_mm_set1_ps(float(top)), scaled));
}

template <typename Source, std::uint32_t top, bool clamp_below>
    requires std::is_same_v<Source, double>
__m128i scaled_quad(const char* at) {
    const __m128d scale = _mm_set1_pd(double(top));
    const double* samples = reinterpret_cast<const double*>(at);
    __m128d low = _mm_mul_pd(_mm_loadu_pd(samples), scale);
    __m128d high = _mm_mul_pd(_mm_loadu_pd(samples + 2), scale);
    if constexpr (clamp_below) {
        low = _mm_max_pd(low, _mm_setzero_pd());
        high = _mm_max_pd(high, _mm_setzero_pd());
    }
    return _mm_unpacklo_epi64(_mm_cvtpd_epi32(_mm_min_pd(scale, low)),
                              _mm_cvtpd_epi32(_mm_min_pd(scale, high)));
}

// Converts whole blocks of the packed row (16 samples into uint8, 8 into
// uint16) and returns how many samples it did; the caller does the rest.
template <typename Target, typename Source>
Py_ssize_t convert_blocks(const char* source, char* target, Py_ssize_t count) {
    constexpr Py_ssize_t kSize = sizeof(Source);
    Py_ssize_t done = 0;
    if constexpr (std::is_same_v<Target, std::uint8_t>) {
        // Signed saturation to 16 bits, then unsigned to 8: 0..255 stay,
        // everything below 0 becomes 0.
        for (; done + 16 <= count; done += 16) {
            const char* at = source + done * kSize;
            const __m128i low = _mm_packs_epi32(scaled_quad<Source, 255, false>(at),
                                                scaled_quad<Source, 255, false>(at + 4 * kSize));
            const __m128i high =
                _mm_packs_epi32(scaled_quad<Source, 255, false>(at + 8 * kSize),
                                scaled_quad<Source, 255, false>(at + 12 * kSize));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(target + done),
                             _mm_packus_epi16(low, high));
        }
    } else {
        // 0..65535 shifted down by 32768 packs into 16 bits without
        // saturating; flipping the top bit shifts it back.
        const __m128i bias = _mm_set1_epi32(32768);
        const __m128i flip = _mm_set1_epi16(std::int16_t(-32768));
        for (; done + 8 <= count; done += 8) {
            const char* at = source + done * kSize;
            const __m128i low = _mm_sub_epi32(scaled_quad<Source, 65535, true>(at), bias);
            const __m128i high =
                _mm_sub_epi32(scaled_quad<Source, 65535, true>(at + 4 * kSize), bias);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 2 * done),
                             _mm_xor_si128(_mm_packs_epi32(low, high), flip));
        }
    }
    return done;
}

#endif  // __SSE2__

#if defined(TESSARO_AVX2_LOOPS)

// As scaled_quad, eight samples at a time.
template <typename Source, std::uint32_t top>
    requires std::is_same_v<Source, float>
[[gnu::target("avx2")]] __m256i scaled_octet(const char* at) {
    const __m256 scale = _mm256_set1_ps(float(top));
    const __m256 scaled = _mm256_mul_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(at)), scale);
    return _mm256_cvtps_epi32(_mm256_min_ps(scale, scaled));
}

template <typename Source, std::uint32_t top>
    requires std::is_same_v<Source, double>
[[gnu::target("avx2")]] __m256i scaled_octet(const char* at) {
    const __m256d scale = _mm256_set1_pd(double(top));
    const double* samples = reinterpret_cast<const double*>(at);
    const __m256d low = _mm256_mul_pd(_mm256_loadu_pd(samples), scale);
    const __m256d high = _mm256_mul_pd(_mm256_loadu_pd(samples + 4), scale);
    return _mm256_setr_m128i(_mm256_cvtpd_epi32(_mm256_min_pd(scale, low)),
                             _mm256_cvtpd_epi32(_mm256_min_pd(scale, high)));
}

// Half samples to floats, eight at a time with the F16C conversion (exact,
// and like `widen` unaffected by a flush-to-zero mode); returns how many.
[[gnu::target("avx2,f16c")]] inline Py_ssize_t widen_halves(const char* source, float* target,
                                                            Py_ssize_t count) {
    Py_ssize_t done = 0;
    for (; done + 8 <= count; done += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * done));
        _mm256_storeu_ps(target + done, _mm256_cvtph_ps(halves));
    }
    return done;
}

// As convert_blocks, 32 samples into uint8 or 16 into uint16 at a time.
// Both targets pack with saturation (below 0 and INT32_MIN give 0); the
// packs work within each 128-bit half, and a permutation puts the groups
// back in order.
template <typename Target, typename Source>
[[gnu::target("avx2")]] Py_ssize_t convert_wide_blocks(const char* source, char* target,
                                                       Py_ssize_t count) {
    constexpr Py_ssize_t kSize = sizeof(Source);
    Py_ssize_t done = 0;
    if constexpr (std::is_same_v<Target, std::uint8_t>) {
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        for (; done + 32 <= count; done += 32) {
            const char* at = source + done * kSize;
            const __m256i low = _mm256_packs_epi32(scaled_octet<Source, 255>(at),
                                                   scaled_octet<Source, 255>(at + 8 * kSize));
            const __m256i high = _mm256_packs_epi32(scaled_octet<Source, 255>(at + 16 * kSize),
                                                    scaled_octet<Source, 255>(at + 24 * kSize));
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(target + done),
                _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order));
        }
    } else {
        for (; done + 16 <= count; done += 16) {
            const char* at = source + done * kSize;
            const __m256i packed = _mm256_packus_epi32(scaled_octet<Source, 65535>(at),
                                                       scaled_octet<Source, 65535>(at + 8 * kSize));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + 2 * done),
                                _mm256_permute4x64_epi64(packed, 0b11'01'10'00));
        }
    }
    return done;
}

#endif  // TESSARO_AVX2_LOOPS

// ---------------------------------------------------------------------------
// One row: `count` samples, `source_step` and `target_step` bytes apart

// A packed row: `count` samples side by side on both sides, at any
// alignment (all loads and stores are unaligned ones).
template <typename Target, typename Source, bool avx2>
[[gnu::always_inline]] inline void convert_packed(const char* source, char* target,
                                                  Py_ssize_t count) {
    Py_ssize_t done = 0;
    if constexpr (std::is_same_v<Source, Half>) {
        // Widened to float a block at a time, then converted as floats.
        constexpr Py_ssize_t kBlock = 256;
        float widened[kBlock];
        for (; done < count; done += kBlock) {
            const Py_ssize_t n = count - done < kBlock ? count - done : kBlock;
            const char* block = source + done * Py_ssize_t(sizeof(Half));
            Py_ssize_t i = 0;
#if defined(TESSARO_AVX2_LOOPS)
            if constexpr (avx2) {
                i = widen_halves(block, widened, n);
            }
#endif
            for (; i < n; ++i) {
                widened[i] = widen(load<Half>(block + i * Py_ssize_t(sizeof(Half))));
            }
            convert_packed<Target, float, avx2>(reinterpret_cast<const char*>(widened),
                                                target + done * Py_ssize_t(sizeof(Target)), n);
        }
        return;
    }
    if constexpr (std::is_same_v<Source, float> || std::is_same_v<Source, double>) {
#if defined(TESSARO_AVX2_LOOPS)
        if constexpr (avx2) {
            done = convert_wide_blocks<Target, Source>(source, target, count);
        }
#endif
#if defined(__SSE2__)
        done += convert_blocks<Target, Source>(source + done * Py_ssize_t(sizeof(Source)),
                                               target + done * Py_ssize_t(sizeof(Target)),
                                               count - done);
#endif
    }
    for (Py_ssize_t i = done; i < count; ++i) {
        store(target + i * Py_ssize_t(sizeof(Target)),
              convert_one<Target>(load<Source>(source + i * Py_ssize_t(sizeof(Source)))));
    }
}

// The packed row loop, compiled for the baseline instruction set and, on
// x86-64, once more for AVX2 (with F16C, which every AVX2 processor has):
// there the float loops use the wide blocks, half samples the F16C
// conversion, and the integer loops vectorise at twice the width. Which one runs is chosen
// by the processor at each call.
using PackedLoop = void (*)(const char* source, char* target, Py_ssize_t count);

template <typename Target, typename Source>
void packed_baseline(const char* source, char* target, Py_ssize_t count) {
    convert_packed<Target, Source, false>(source, target, count);
}

#if defined(TESSARO_AVX2_LOOPS)
template <typename Target, typename Source>
[[gnu::target("avx2,f16c")]] void packed_avx2(const char* source, char* target, Py_ssize_t count) {
    convert_packed<Target, Source, true>(source, target, count);
}
#endif

using RowLoop = void (*)(const char* source, Py_ssize_t source_step, char* target,
                         Py_ssize_t target_step, Py_ssize_t count);

template <typename Target, typename Source, PackedLoop packed>
void convert_row(const char* source, Py_ssize_t source_step, char* target,
                 Py_ssize_t target_step, Py_ssize_t count) {
    constexpr Py_ssize_t kSourceSize = sizeof(Source);
    constexpr Py_ssize_t kTargetSize = sizeof(Target);
    if (source_step == kSourceSize && target_step == kTargetSize) {
        packed(source, target, count);
        return;
    }
    // A strided row goes through packed blocks on the stack: gathered,
    // converted as a packed row, scattered.
    constexpr Py_ssize_t kBlock = 256;
    alignas(16) char gathered[kBlock * kSourceSize];
    alignas(16) char converted[kBlock * kTargetSize];
    for (Py_ssize_t done = 0; done < count; done += kBlock) {
        const Py_ssize_t n = count - done < kBlock ? count - done : kBlock;
        for (Py_ssize_t i = 0; i < n; ++i) {
            std::memcpy(gathered + i * kSourceSize, source + (done + i) * source_step, kSourceSize);
        }
        packed(gathered, converted, n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            std::memcpy(target + (done + i) * target_step, converted + i * kTargetSize, kTargetSize);
        }
    }
}

// ---------------------------------------------------------------------------
// Sample types from buffer formats

enum class Kind { Bool, Unsigned, Signed, Float };

struct SampleType {
    Kind kind;
    Py_ssize_t size;
};

// The struct-module format of one native sample: one type code, possibly
// after a mark of native byte order: '@', NumPy's '^' (native sizes,
// unaligned), or '=' or the native order's own sign (standard sizes).
// Integer codes give the signedness, the item size the width; float codes
// need their own size. Returns false for anything else, byte-swapped
// formats included.
bool sample_type(const Py_buffer& view, SampleType& type) {
    constexpr char kNativeOrder = std::endian::native == std::endian::little ? '<' : '>';
    const char* format = view.format != nullptr ? view.format : "B";
    const bool native_sizes = format[0] != '=' && format[0] != kNativeOrder;
    if (format[0] == '@' || format[0] == '^' || !native_sizes) {
        ++format;
    }
    if (format[0] == '\0' || format[1] != '\0') {
        return false;
    }
    const Py_ssize_t size = view.itemsize;
    const bool integer_size = size == 1 || size == 2 || size == 4 || size == 8;
    switch (format[0]) {
        case '?': type = {Kind::Bool, 1}; return size == 1;
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
            type = {Kind::Signed, size};
            return integer_size;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
            type = {Kind::Unsigned, size};
            return integer_size;
        case 'e': type = {Kind::Float, 2}; return size == 2;
        case 'f': type = {Kind::Float, 4}; return size == Py_ssize_t(sizeof(float));
        case 'd': type = {Kind::Float, 8}; return size == Py_ssize_t(sizeof(double));
        case 'g':
            // Only in native form: the standard sizes have no long double.
            type = {Kind::Float, size};
            return size == Py_ssize_t(sizeof(long double)) && native_sizes;
        default: return false;
    }
}

template <typename Target, typename Source>
RowLoop row_loop(bool wide) {
#if defined(TESSARO_AVX2_LOOPS)
    if (wide && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c")) {
        return convert_row<Target, Source, packed_avx2<Target, Source>>;
    }
#else
    (void)wide;
#endif
    return convert_row<Target, Source, packed_baseline<Target, Source>>;
}

// The row loop for the source type, with the AVX2 loops where `wide` and
// the processor allow them.
template <typename Target>
RowLoop row_loop_into(const SampleType& source, bool wide) {
    switch (source.kind) {
        case Kind::Bool: return row_loop<Target, Bool>(wide);
        case Kind::Unsigned:
            switch (source.size) {
                case 1: return row_loop<Target, std::uint8_t>(wide);
                case 2: return row_loop<Target, std::uint16_t>(wide);
                case 4: return row_loop<Target, std::uint32_t>(wide);
                case 8: return row_loop<Target, std::uint64_t>(wide);
            }
            break;
        case Kind::Signed:
            switch (source.size) {
                case 1: return row_loop<Target, std::int8_t>(wide);
                case 2: return row_loop<Target, std::int16_t>(wide);
                case 4: return row_loop<Target, std::int32_t>(wide);
                case 8: return row_loop<Target, std::int64_t>(wide);
            }
            break;
        case Kind::Float:
            if (source.size == 2) return row_loop<Target, Half>(wide);
            if (source.size == Py_ssize_t(sizeof(float))) return row_loop<Target, float>(wide);
            if (source.size == Py_ssize_t(sizeof(double))) return row_loop<Target, double>(wide);
            return row_loop<Target, long double>(wide);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The walk over all samples

// The axes of both arrays, reduced to the fewest that visit the same
// samples: axes of length 1 dropped, the rest ordered by the output's
// strides (largest first, so that the innermost row is the output's
// densest axis), and neighbours merged where one stride spans the other
// axis exactly in both arrays. A C- or F-ordered pair becomes one row.
struct Walk {
    int ndim = 0;  // 0: a single sample
    Py_ssize_t length[PyBUF_MAX_NDIM];
    Py_ssize_t source_stride[PyBUF_MAX_NDIM];
    Py_ssize_t target_stride[PyBUF_MAX_NDIM];
    bool empty = false;
};

Py_ssize_t magnitude(Py_ssize_t stride) { return stride < 0 ? -stride : stride; }

bool spans(Py_ssize_t outer_stride, Py_ssize_t inner_length, Py_ssize_t inner_stride) {
    Py_ssize_t span;
    return !__builtin_mul_overflow(inner_length, inner_stride, &span) && span == outer_stride;
}

// The strides of a buffer view: its own, or those of C order for a view
// that has none (ctypes gives none even when they are asked for).
struct Strides {
    Py_ssize_t of[PyBUF_MAX_NDIM];

    explicit Strides(const Py_buffer& view) {
        Py_ssize_t stride = view.itemsize;
        for (int axis = view.ndim - 1; axis >= 0; --axis) {
            of[axis] = view.strides != nullptr ? view.strides[axis] : stride;
            stride *= view.shape[axis];
        }
    }
};

Walk plan_walk(const Py_buffer& source, const Py_buffer& target) {
    Walk walk;
    const Strides source_strides(source);
    const Strides target_strides(target);
    for (int axis = 0; axis < source.ndim; ++axis) {
        const Py_ssize_t length = source.shape[axis];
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
        while (at > 0 &&
               magnitude(walk.target_stride[at - 1]) < magnitude(target_strides.of[axis])) {
            walk.length[at] = walk.length[at - 1];
            walk.source_stride[at] = walk.source_stride[at - 1];
            walk.target_stride[at] = walk.target_stride[at - 1];
            --at;
        }
        walk.length[at] = length;
        walk.source_stride[at] = source_strides.of[axis];
        walk.target_stride[at] = target_strides.of[axis];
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

// Runs the row loop over every innermost row of the walk. Touches no
// Python object.
void run_walk(const Walk& walk, RowLoop row, const char* source, char* target) {
    if (walk.empty) {
        return;
    }
    if (walk.ndim == 0) {
        row(source, 0, target, 0, 1);
        return;
    }
    const int inner = walk.ndim - 1;
    Py_ssize_t index[PyBUF_MAX_NDIM] = {};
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

// Below this many samples the loop keeps the interpreter lock: handing it
// over and taking it back costs more than the loop, and with other threads
// waiting it could stall a tiny call for a whole switch interval.
constexpr Py_ssize_t kReleaseLockFrom = 4096;

// ---------------------------------------------------------------------------
// The module

// A buffer view that is released on every path.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    bool acquire(PyObject* exporter, int flags) {
        held_ = PyObject_GetBuffer(exporter, &view_, flags) == 0;
        return held_;
    }
    const Py_buffer& operator*() const { return view_; }
    const Py_buffer* operator->() const { return &view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 && nargs != 3) {
        PyErr_Format(PyExc_TypeError, "convert() takes 2 or 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    const int wide = nargs == 3 ? PyObject_IsTrue(args[2]) : 1;
    if (wide < 0) {
        return nullptr;
    }
    BufferView source;
    BufferView target;
    if (!source.acquire(args[0], PyBUF_RECORDS_RO) || !target.acquire(args[1], PyBUF_RECORDS)) {
        return nullptr;
    }
    SampleType source_type;
    if (!sample_type(*source, source_type)) {
        PyErr_Format(PyExc_TypeError, "cannot convert samples of format '%s' and size %zd",
                     source->format != nullptr ? source->format : "B", source->itemsize);
        return nullptr;
    }
    SampleType target_type;
    RowLoop row = nullptr;
    if (sample_type(*target, target_type) && target_type.kind == Kind::Unsigned) {
        if (target_type.size == 1) {
            row = row_loop_into<std::uint8_t>(source_type, wide);
        } else if (target_type.size == 2) {
            row = row_loop_into<std::uint16_t>(source_type, wide);
        }
    }
    if (row == nullptr) {
        PyErr_SetString(PyExc_TypeError, "the output must hold uint8 or uint16 samples");
        return nullptr;
    }
    bool same_shape = source->ndim == target->ndim;
    for (int axis = 0; same_shape && axis < source->ndim; ++axis) {
        same_shape = source->shape[axis] == target->shape[axis];
    }
    if (!same_shape) {
        PyErr_SetString(PyExc_ValueError, "the output must have the shape of the source");
        return nullptr;
    }

    const Walk walk = plan_walk(*source, *target);
    const char* source_start = static_cast<const char*>(source->buf);
    char* target_start = static_cast<char*>(target->buf);
    Py_ssize_t count = source->len / source->itemsize;
    const NearestRounding nearest;
    if (count < kReleaseLockFrom) {
        run_walk(walk, row, source_start, target_start);
    } else {
        Py_BEGIN_ALLOW_THREADS
        run_walk(walk, row, source_start, target_start);
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"convert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(convert)),
     METH_FASTCALL,
     "convert($module, source, out, wide=True, /)\n--\n\n"
     "Write every sample of source, converted to the unsigned sample type of\n"
     "out (uint8 or uint16), into out, which has the same shape. Both are\n"
     "buffers of native samples with any strides; the rules are those of\n"
     "tessaro.utils.dtypes. A false wide runs the baseline loops even where\n"
     "the processor has AVX2 (the results are the same)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tessaro.utils._samples",
    "The one-pass sample conversion kernel of tessaro.utils.dtypes.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__samples() { return PyModuleDef_Init(&module_def); }
