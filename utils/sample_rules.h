// The rules of one sample: how each sample type converts to an unsigned
// 8-bit or 16-bit value. The row loops (sample_row_loops.inc) convert every
// sample that their vector blocks leave over by these, and the blocks must
// give the same values. Every step follows the arithmetic of the original
// NumPy expressions exactly (same precision, same rounding); the values are
// those of the module docstring of tessaro.utils.dtypes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tessaro::samples {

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
inline float widen(Half half) {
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
// does in the rounding mode that the walk (sample_walk.h) sets around the
// loops. The product lies in 0..65535, so the integer conversion is exact.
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

}  // namespace tessaro::samples
