// The row loops of sample_row_loops.inc, compiled for each instruction set
// in a namespace of its own, and the choice among them.
#include "utils/sample_rows.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "utils/sample_rules.h"
#include "utils/sample_vectors.h"

namespace tessaro::samples {
namespace {

namespace baseline {
#if defined(__SSE2__)
using Widths = VectorWidths<Sse2Vectors>;
#else
using Widths = VectorWidths<>;
#endif
#include "utils/sample_row_loops.inc"
}  // namespace baseline

#if defined(TESSARO_AVX2_LOOPS)
TESSARO_AVX2_BEGIN
namespace avx2 {
// The rest of a row that the AVX2 blocks leave goes through the SSE2 ones.
using Widths = VectorWidths<Avx2Vectors, Sse2Vectors>;
#include "utils/sample_row_loops.inc"
}  // namespace avx2
TESSARO_AVX2_END
#endif

}  // namespace

InstructionSet widest_instruction_set() {
#if defined(TESSARO_AVX2_LOOPS)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c")) {
        return InstructionSet::Avx2;
    }
#endif
    return InstructionSet::Baseline;
}

RowLoop row_loop(SampleType source, SampleType target, InstructionSet set) {
#if defined(TESSARO_AVX2_LOOPS)
    if (set == InstructionSet::Avx2) {
        return avx2::row_loop_for(source, target);
    }
#else
    (void)set;
#endif
    return baseline::row_loop_for(source, target);
}

}  // namespace tessaro::samples
