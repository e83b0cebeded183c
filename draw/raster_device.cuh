// What the kernels' names mean on a device (NVRTC or nvcc), and the few
// helpers every kernel file shares. The host build defines the device
// names itself (raster_host.h) before it includes the kernels; this file
// then gives only the helpers. Included by raster_kernels.cu and
// raster_lines.cu, so that each compiles on its own.
#ifndef TESSARO_RASTER_DEVICE
#define TESSARO_RASTER_DEVICE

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
TESSARO_INLINE double multiply_rounded(double a, double b) { return __dmul_rn(a, b); }
TESSARO_INLINE float add_rounded_f(float a, float b) { return __fadd_rn(a, b); }
TESSARO_INLINE float subtract_rounded_f(float a, float b) { return __fsub_rn(a, b); }
TESSARO_INLINE float multiply_rounded_f(float a, float b) { return __fmul_rn(a, b); }
TESSARO_INLINE double round_half_even(double value) { return rint(value); }
TESSARO_INLINE float bits_as_float(unsigned int bits) { return __uint_as_float(bits); }
TESSARO_INLINE unsigned int float_as_bits(float value) { return __float_as_uint(value); }
TESSARO_INLINE double square_root(double value) { return sqrt(value); }
TESSARO_INLINE double subtract_rounded(double a, double b) { return __dsub_rn(a, b); }
#endif

namespace tessaro_raster {

TESSARO_INLINE i64 smaller(i64 a, i64 b) { return a < b ? a : b; }
TESSARO_INLINE i64 larger(i64 a, i64 b) { return a > b ? a : b; }

}  // namespace tessaro_raster

#endif  // TESSARO_RASTER_DEVICE
