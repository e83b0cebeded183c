// The host meaning of the names that draw/raster_kernels.cu takes from the
// device: a kernel is a plain function, the launch position is the pool
// thread's record of the block and thread it runs, and memory goes through
// memcpy, so that the host build may paint images whose samples are not
// aligned to their size (a NumPy view of a byte buffer).
//
// Included only by draw/raster_module.cpp, right before the kernels.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "draw/raster_pool.h"

#define TESSARO_KERNEL inline
#define TESSARO_INLINE inline

typedef long long i64;
typedef unsigned long long u64;

inline i64 launch_thread() {
    const tessaro::raster::LaunchPosition& at = tessaro::raster::current_position();
    return at.block * at.threads_per_block + at.thread;
}
inline i64 launch_block() { return tessaro::raster::current_position().block; }

template <typename Word>
inline Word load_word(const unsigned char* from) {
    Word value;
    std::memcpy(&value, from, sizeof value);
    return value;
}
template <typename Word>
inline void store_word(unsigned char* to, Word value) {
    std::memcpy(to, &value, sizeof value);
}
inline double bits_as_double(i64 bits) { return std::bit_cast<double>(bits); }
// NumPy squares a float64 array with `x * x` (its power loop's fast path
// for the exponent 2), so `circle` on host arrays squares that way.
inline double square_distance(double offset) { return offset * offset; }
// The build compiles with -ffp-contract=off: no sum is fused with a product.
inline double add_rounded(double a, double b) { return a + b; }
inline double subtract_rounded(double a, double b) { return a - b; }
inline double multiply_rounded(double a, double b) { return a * b; }
inline float add_rounded_f(float a, float b) { return a + b; }
inline float subtract_rounded_f(float a, float b) { return a - b; }
inline float multiply_rounded_f(float a, float b) { return a * b; }
// The interpreter and NumPy leave the rounding mode at nearest: rint rounds
// half to even.
inline double round_half_even(double value) { return __builtin_rint(value); }
inline float bits_as_float(unsigned int bits) { return std::bit_cast<float>(bits); }
inline unsigned int float_as_bits(float value) { return std::bit_cast<unsigned int>(value); }
inline double square_root(double value) { return __builtin_sqrt(value); }
