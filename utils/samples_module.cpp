// tessaro.utils._samples: the one-pass kernel behind `to_uint8` and
// `to_uint16` of tessaro.utils.dtypes.
//
// `convert(source, out)` reads every sample of `source` and writes its
// unsigned 8-bit or 16-bit value into `out`, an array of the same shape made
// by the caller. Both are taken through the buffer protocol, with any
// strides; the sample types come from the buffers' formats. The loop runs
// on the calling thread, without the interpreter lock once both buffers are
// held (for all but the smallest arrays). The Python side chooses the
// output layout, handles byte-swapped input and builds the result object;
// the rules of the values are the module docstring's of
// tessaro.utils.dtypes.
//
// The files, by concern, each including only those below it:
// - samples_module.cpp (this one): the module: the buffers (held through
//   buffer_view.h), their sample types and the checks of what they hold,
//   the interpreter lock, and the processor's instruction sets, read once
//   when the module is loaded;
// - sample_walk.h: two strided arrays of one shape: whether they overlap,
//   and the walk over all their rows, rounding to nearest;
// - sample_rows.h: one row: the loop for each pair of sample types and
//   each instruction set (sample_rows.cpp compiles sample_row_loops.inc,
//   the loops written once, for each set);
// - sample_vectors.h: the vector widths of the float blocks, SSE2 and AVX2;
// - sample_rules.h: one sample: the rules of its value.
// Below this file nothing touches a Python object.
#include <Python.h>

#include <bit>
#include <cstddef>
#include <type_traits>

#include "utils/buffer_view.h"
#include "utils/sample_rows.h"
#include "utils/sample_walk.h"

namespace tessaro::samples {
namespace {

static_assert(PyBUF_MAX_NDIM == kMaxAxes);
// The walk reads the shapes and strides of the buffer views as they are.
static_assert(std::is_same_v<Py_ssize_t, std::ptrdiff_t>);

// What the module keeps: the widest instruction set of the processor, read
// once when the module is executed (as NumPy reads the processor's
// features once, at import), so that a call only reads the state.
struct ModuleState {
    InstructionSet widest;
};

// ---------------------------------------------------------------------------
// Sample types from buffer formats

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
        case 'b':
        case 'h':
        case 'i':
        case 'l':
        case 'q':
        case 'n': type = {Kind::Signed, size}; return integer_size;
        case 'B':
        case 'H':
        case 'I':
        case 'L':
        case 'Q':
        case 'N': type = {Kind::Unsigned, size}; return integer_size;
        case 'e': type = {Kind::Float, 2}; return size == 2;
        case 'f': type = {Kind::Float, 4}; return size == std::ptrdiff_t(sizeof(float));
        case 'd': type = {Kind::Float, 8}; return size == std::ptrdiff_t(sizeof(double));
        case 'g':
            // Only in native form: the standard sizes have no long double.
            type = {Kind::Float, size};
            return size == std::ptrdiff_t(sizeof(long double)) && native_sizes;
        default: return false;
    }
}

// The array a buffer view exports: with its own strides, or with those of
// C order, written into `c_strides`, for a view that has none (ctypes
// gives none even when they are asked for).
Strided strided(const Py_buffer& view, Py_ssize_t (&c_strides)[PyBUF_MAX_NDIM]) {
    const Py_ssize_t* strides = view.strides;
    if (strides == nullptr) {
        Py_ssize_t stride = view.itemsize;
        for (int axis = view.ndim - 1; axis >= 0; --axis) {
            c_strides[axis] = stride;
            stride *= view.shape[axis];
        }
        strides = c_strides;
    }
    return {static_cast<const char*>(view.buf), view.itemsize, view.ndim, view.shape, strides};
}

// Below this many samples the loop keeps the interpreter lock: handing it
// over and taking it back costs more than the loop, and with other threads
// waiting it could stall a tiny call for a whole switch interval.
constexpr Py_ssize_t kReleaseLockFrom = 4096;

// ---------------------------------------------------------------------------
// The module

using tessaro::BufferView;

PyObject* convert(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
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
    const InstructionSet set = wide != 0
                                   ? static_cast<ModuleState*>(PyModule_GetState(module))->widest
                                   : InstructionSet::Baseline;
    SampleType target_type;
    const RowLoop row =
        sample_type(*target, target_type) ? row_loop(source_type, target_type, set) : nullptr;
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

    Py_ssize_t c_strides[2][PyBUF_MAX_NDIM];
    const Strided source_array = strided(*source, c_strides[0]);
    const Strided target_array = strided(*target, c_strides[1]);
    // Refused before any sample is written: loops that read samples they
    // had overwritten would give wrong values, not an error.
    if (may_overlap(source_array, target_array)) {
        PyErr_SetString(PyExc_ValueError, "the output must not overlap the source");
        return nullptr;
    }

    const Walk walk = plan_walk(source_array, target_array);
    const char* source_start = static_cast<const char*>(source->buf);
    char* target_start = static_cast<char*>(target->buf);
    const Py_ssize_t count = source->len / source->itemsize;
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
    {"convert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(convert)), METH_FASTCALL,
     "convert($module, source, out, wide=True, /)\n--\n\n"
     "Write every sample of source, converted to the unsigned sample type of\n"
     "out (uint8 or uint16), into out, which has the same shape and shares\n"
     "no memory with source. Both are buffers of native samples with any\n"
     "strides; the rules are those of tessaro.utils.dtypes. A false wide runs\n"
     "the baseline loops even where the processor has AVX2 (the results are\n"
     "the same)."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    static_cast<ModuleState*>(PyModule_GetState(module))->widest = widest_instruction_set();
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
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
    sizeof(ModuleState),
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tessaro::samples

PyMODINIT_FUNC PyInit__samples() { return PyModuleDef_Init(&tessaro::samples::module_def); }