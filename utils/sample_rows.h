// One row of samples: the loops that convert a row of each source sample
// type into uint8 or uint16, compiled once per instruction set, and the
// choice among them. No Python object is touched here: the loops run
// without the interpreter lock.
#pragma once

#include <cstddef>

namespace tessaro::samples {

enum class Kind { Bool, Unsigned, Signed, Float };

// A native sample type: its kind and its size in bytes (that of the
// platform's long double for a long double).
struct SampleType {
    Kind kind;
    std::ptrdiff_t size;
};

// The instruction sets the loops are compiled for: the build's baseline
// (SSE2 on x86-64) and, on x86-64, AVX2 with F16C, which every AVX2
// processor has. With AVX2 the float blocks are twice as wide, half
// samples are widened by F16C, and the integer loops vectorise at twice
// the width; the results are the same.
enum class InstructionSet { Baseline, Avx2 };

// The widest set this processor runs. It asks the processor, so the module
// does it once, when it is loaded.
InstructionSet widest_instruction_set();

// Converts `count` samples, `source_step` and `target_step` bytes apart.
using RowLoop = void (*)(const char* source, std::ptrdiff_t source_step, char* target,
                         std::ptrdiff_t target_step, std::ptrdiff_t count);

// The loop from `source` samples into `target` samples, compiled for `set`;
// null unless `target` is uint8 or uint16. `source` must be a type that
// the module's format check accepted.
RowLoop row_loop(SampleType source, SampleType target, InstructionSet set);

}  // namespace tessaro::samples
