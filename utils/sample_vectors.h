// The vector widths of the float and double blocks: what one width of
// vector registers provides to the blocks of sample_row_loops.inc, which
// are written once over the width. Each width is a traits type of static
// functions, one per step of a block, named after what the step does; only
// the steps whose instructions differ from one width to the next differ
// here (the packs, and how lanes of doubles join).
//
// The functions of a width that is not the build's baseline carry that
// width's instruction set as a target (a region between
// TESSARO_AVX2_BEGIN and TESSARO_AVX2_END), and so do the loops that use
// them (sample_rows.cpp compiles the loops inside the same kind of region).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
// Loops compiled a second time for AVX2, chosen at run time.
#define TESSARO_AVX2_LOOPS 1
#include <immintrin.h>
// The functions between the two are compiled for AVX2 and F16C: GCC's
// target pragma, or, for Clang, which has none, its attribute pragma.
#if defined(__clang__)
#define TESSARO_AVX2_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,f16c\"))), apply_to = function)")
#define TESSARO_AVX2_END _Pragma("clang attribute pop")
#else
#define TESSARO_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,f16c\")")
#define TESSARO_AVX2_END _Pragma("GCC pop_options")
#endif
#endif

namespace tessaro::samples {

// The widths a set of loops uses, widest first: each converts what the one
// before it left of a row, in whole blocks of its own.
template <typename... Width>
struct VectorWidths {};

// Every width gives, for `kLanes` int32 lanes:
// - load, splat, mul, min, max on float vectors of kLanes lanes and on
//   double vectors of kLanes / 2 lanes; min and max are the instructions
//   themselves, which return their second operand when either is NaN;
// - round: float lanes, or two vectors of double lanes, to int32 lanes,
//   rounding in the current rounding mode as rint does, with INT32_MIN for
//   NaN and for values out of range;
// - pack_bytes: four vectors of int32 lanes to 4 * kLanes bytes, in order,
//   with saturation (below 0 and INT32_MIN give 0, above 255 gives 255);
// - pack_words: two vectors of int32 lanes to 2 * kLanes 16-bit words, in
//   order; its lanes must lie in 0..65535 unless `kWordPackClampsBelow`,
//   with which it brings those below 0 (and INT32_MIN) to 0 itself;
// - store: one vector, unaligned;
// - widen_halves: half samples to floats, as many as it does in whole
//   groups (exact, and like `widen` unaffected by a flush-to-zero mode);
//   returns how many.

#if defined(__SSE2__)

// 128-bit vectors, the x86-64 baseline.
struct Sse2Vectors {
    using Floats = __m128;
    using Doubles = __m128d;
    using Ints = __m128i;
    static constexpr std::ptrdiff_t kLanes = 4;
    // SSE2 has no unsigned 32-to-16-bit pack.
    static constexpr bool kWordPackClampsBelow = false;

    static Floats load(const float* at) { return _mm_loadu_ps(at); }
    static Doubles load(const double* at) { return _mm_loadu_pd(at); }
    static Floats splat(float value) { return _mm_set1_ps(value); }
    static Doubles splat(double value) { return _mm_set1_pd(value); }
    static Floats mul(Floats a, Floats b) { return _mm_mul_ps(a, b); }
    static Doubles mul(Doubles a, Doubles b) { return _mm_mul_pd(a, b); }
    static Floats min(Floats a, Floats b) { return _mm_min_ps(a, b); }
    static Doubles min(Doubles a, Doubles b) { return _mm_min_pd(a, b); }
    static Floats max(Floats a, Floats b) { return _mm_max_ps(a, b); }
    static Doubles max(Doubles a, Doubles b) { return _mm_max_pd(a, b); }
    static Ints round(Floats lanes) { return _mm_cvtps_epi32(lanes); }
    static Ints round(Doubles low, Doubles high) {
        return _mm_unpacklo_epi64(_mm_cvtpd_epi32(low), _mm_cvtpd_epi32(high));
    }
    // Signed saturation to 16 bits, then unsigned to 8: 0..255 stay,
    // everything below 0 becomes 0.
    static Ints pack_bytes(Ints a, Ints b, Ints c, Ints d) {
        return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    }
    // 0..65535 shifted down by 32768 packs into 16 bits without saturating;
    // flipping the top bit shifts it back.
    static Ints pack_words(Ints a, Ints b) {
        const __m128i bias = _mm_set1_epi32(32768);
        const __m128i flip = _mm_set1_epi16(std::int16_t(-32768));
        return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(a, bias), _mm_sub_epi32(b, bias)), flip);
    }
    static void store(char* at, Ints lanes) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), lanes);
    }
    // SSE2 has no half conversion.
    static std::ptrdiff_t widen_halves(const char*, float*, std::ptrdiff_t) { return 0; }
};

#endif  // __SSE2__

#if defined(TESSARO_AVX2_LOOPS)
TESSARO_AVX2_BEGIN

// 256-bit vectors, with F16C, which every AVX2 processor has. Its packs
// work within each 128-bit half, and a permutation puts the groups back in
// order.
struct Avx2Vectors {
    using Floats = __m256;
    using Doubles = __m256d;
    using Ints = __m256i;
    static constexpr std::ptrdiff_t kLanes = 8;
    static constexpr bool kWordPackClampsBelow = true;

    static Floats load(const float* at) { return _mm256_loadu_ps(at); }
    static Doubles load(const double* at) { return _mm256_loadu_pd(at); }
    static Floats splat(float value) { return _mm256_set1_ps(value); }
    static Doubles splat(double value) { return _mm256_set1_pd(value); }
    static Floats mul(Floats a, Floats b) { return _mm256_mul_ps(a, b); }
    static Doubles mul(Doubles a, Doubles b) { return _mm256_mul_pd(a, b); }
    static Floats min(Floats a, Floats b) { return _mm256_min_ps(a, b); }
    static Doubles min(Doubles a, Doubles b) { return _mm256_min_pd(a, b); }
    static Floats max(Floats a, Floats b) { return _mm256_max_ps(a, b); }
    static Doubles max(Doubles a, Doubles b) { return _mm256_max_pd(a, b); }
    static Ints round(Floats lanes) { return _mm256_cvtps_epi32(lanes); }
    static Ints round(Doubles low, Doubles high) {
        return _mm256_setr_m128i(_mm256_cvtpd_epi32(low), _mm256_cvtpd_epi32(high));
    }
    static Ints pack_bytes(Ints a, Ints b, Ints c, Ints d) {
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        return _mm256_permutevar8x32_epi32(
            _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d)), order);
    }
    static Ints pack_words(Ints a, Ints b) {
        return _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0b11'01'10'00);
    }
    static void store(char* at, Ints lanes) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), lanes);
    }
    static std::ptrdiff_t widen_halves(const char* source, float* target, std::ptrdiff_t count) {
        std::ptrdiff_t done = 0;
        for (; done + 8 <= count; done += 8) {
            const __m128i halves =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * done));
            _mm256_storeu_ps(target + done, _mm256_cvtph_ps(halves));
        }
        return done;
    }
};

TESSARO_AVX2_END
#endif  // TESSARO_AVX2_LOOPS

}  // namespace tessaro::samples
