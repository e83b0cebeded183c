// tessaro.draw._raster: the host build of the kernels of
// tessaro.draw.batch (draw/raster_kernels.cu), for images in host memory.
//
// `launch(name, grid, block, args)` runs one kernel as CuPy's RawKernel
// runs it on a device: `grid` blocks of `block` threads, with `args` in the
// kernel's parameter order, an array for each pointer and an int (a NumPy
// int64 or a Python int, which CuPy passes as 64 bits) for each 64-bit
// integer. The arrays are taken through the buffer protocol and checked
// against the sizes, strides and sample size that the other arguments give,
// so that no call can make a kernel reach outside them; then the blocks
// run on the pool of draw/raster_pool.h, without the interpreter lock.
//
// The files, by concern, each including only those below it:
// - raster_module.cpp (this one): the module, the kernels' table and the
//   checks of their arguments (the arrays held through utils/buffer_view.h);
// - raster_kernels.cu: the kernels, shared with the device build;
// - raster_host.h: what the kernels' device names mean on the host;
// - raster_pool.h: the launch of a grid of blocks on a pool of threads.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "utils/buffer_view.h"
#include "draw/raster_host.h"
#include "draw/raster_kernels.cu"

namespace tessaro::raster {
namespace {

// ---------------------------------------------------------------------------
// Arguments

using tessaro::BufferView;

// What a kernel parameter is: an image it writes, memory it reads, or a
// 64-bit integer.
enum class ParameterKind { Written, Read, Integer };

template <typename P>
constexpr ParameterKind kind_of() {
    if constexpr (std::is_same_v<P, unsigned char*>) {
        return ParameterKind::Written;
    } else if constexpr (std::is_pointer_v<P>) {
        return ParameterKind::Read;
    } else {
        static_assert(std::is_same_v<P, long long>, "kernel parameters are pointers or long long");
        return ParameterKind::Integer;
    }
}

constexpr int kMostParameters = 24;

// One launch's arguments, converted: a buffer for each pointer, the value
// of each integer.
struct Arguments {
    BufferView buffers[kMostParameters];
    long long integers[kMostParameters] = {};
    void* pointers[kMostParameters] = {};
};

// The kind of a buffer's native samples (the kernels' SampleKind): a bool,
// a signed or unsigned integer, a float or a complex number, with or
// without a mark of native byte order; -1 for any other format.
int sample_kind_of(const Py_buffer& view) {
    const char* format = view.format != nullptr ? view.format : "B";
    if (format[0] == '@' || format[0] == '=' || format[0] == '<') {
        ++format;
    }
    if (format[0] == 'Z') {
        ++format;
        const bool complex =
            (format[0] == 'f' || format[0] == 'd' || format[0] == 'g') && format[1] == '\0';
        return complex ? tessaro_raster::kComplex : -1;
    }
    if (format[0] == '\0' || format[1] != '\0') {
        return -1;
    }
    switch (format[0]) {
        case '?': return tessaro_raster::kBool;
        case 'b':
        case 'h':
        case 'i':
        case 'l':
        case 'q':
        case 'n': return tessaro_raster::kSigned;
        case 'B':
        case 'H':
        case 'I':
        case 'L':
        case 'Q':
        case 'N': return tessaro_raster::kUnsigned;
        case 'e':
        case 'f':
        case 'd':
        case 'g': return tessaro_raster::kFloat;
        default: return -1;
    }
}

bool is_int64(const Py_buffer& view) {
    const char* format = view.format != nullptr ? view.format : "B";
    if (format[0] == '@' || format[0] == '=' || format[0] == '<') {
        ++format;
    }
    return view.itemsize == 8 && (format[0] == 'q' || format[0] == 'l') && format[1] == '\0';
}

int refuse(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return -1;
}

// ---------------------------------------------------------------------------
// The checks of the painting kernels' arguments
//
// The image stack (pointer, frames, height, width, channels, four strides,
// sample size and kind), the record table and its count, the colour table
// with its count and two strides, the extra bytes and their size.

enum PaintParameter {
    kImage,
    kFrames,
    kHeight,
    kWidth,
    kChannels,
    kFrameStride,
    kRowStride,
    kColumnStride,
    kChannelStride,
    kItemSize,
    kSampleKind,
    kRecords,
    kCount,
    kColours,
    kColourCount,
    kColourStride,
    kColourChannelStride,
    kExtra,
    kExtraSize,
};

// `count` items of `item` bytes, each `stride` bytes after the last, fit
// in `size` bytes: no product or sum past 63 bits.
bool fits(long long count, long long stride, long long item, Py_ssize_t size) {
    if (count <= 0) {
        return true;
    }
    if (stride < 0 || item < 0) {
        return false;
    }
    if (stride != 0 && count - 1 > (PY_SSIZE_T_MAX - item) / stride) {
        return false;
    }
    return (count - 1) * stride + item <= size;
}

// The buffer is the stack the arguments describe: (H, W) or (H, W, C) for
// one frame, (B, H, W) or (B, H, W, C) for several (a 3-D buffer of one
// frame may be either), with the strides given for every axis it has.
bool same_stack(const Py_buffer& image, const Arguments& a) {
    const long long* n = a.integers;
    const Py_ssize_t* shape = image.shape;
    const Py_ssize_t* strides = image.strides;
    switch (image.ndim) {
        case 2:
            return n[kFrames] == 1 && n[kChannels] == 1 && shape[0] == n[kHeight] &&
                   shape[1] == n[kWidth] && strides[0] == n[kRowStride] &&
                   strides[1] == n[kColumnStride];
        case 3: {
            const bool one_frame = n[kFrames] == 1 && shape[0] == n[kHeight] &&
                                   shape[1] == n[kWidth] && shape[2] == n[kChannels] &&
                                   strides[0] == n[kRowStride] && strides[1] == n[kColumnStride] &&
                                   strides[2] == n[kChannelStride];
            const bool frames = n[kChannels] == 1 && shape[0] == n[kFrames] &&
                                shape[1] == n[kHeight] && shape[2] == n[kWidth] &&
                                strides[0] == n[kFrameStride] && strides[1] == n[kRowStride] &&
                                strides[2] == n[kColumnStride];
            return one_frame || frames;
        }
        case 4:
            return shape[0] == n[kFrames] && shape[1] == n[kHeight] && shape[2] == n[kWidth] &&
                   shape[3] == n[kChannels] && strides[0] == n[kFrameStride] &&
                   strides[1] == n[kRowStride] && strides[2] == n[kColumnStride] &&
                   strides[3] == n[kChannelStride];
        default: return false;
    }
}

int check_image(const Arguments& a) {
    const Py_buffer& image = *a.buffers[kImage];
    const int kind = sample_kind_of(image);
    if (kind < 0) {
        return refuse("the image must hold bools, integers, floats or complex numbers");
    }
    if (!same_stack(image, a) || image.itemsize != a.integers[kItemSize] ||
        kind != a.integers[kSampleKind]) {
        return refuse("the image's sizes, strides and samples must be those given");
    }
    const long long item = image.itemsize;
    if (item != 1 && item != 2 && item != 4 && item != 8 && item != 16) {
        return refuse("the image's samples must be 1, 2, 4, 8 or 16 bytes");
    }
    return 0;
}

int check_colours(const Arguments& a) {
    const Py_buffer& colours = *a.buffers[kColours];
    if (sample_kind_of(colours) < 0 || colours.itemsize != a.integers[kItemSize]) {
        return refuse("the colours must be samples of the image's size");
    }
    const long long count = a.integers[kColourCount];
    const long long channels = a.integers[kChannels];
    // The last colour starts within the buffer, and its last channel ends
    // within it.
    const long long stride = a.integers[kColourStride];
    const long long channel_stride = a.integers[kColourChannelStride];
    if (count > 0 && channels > 0 &&
        !(fits(count, stride, 0, colours.len) &&
          fits(channels, channel_stride, colours.itemsize, colours.len - (count - 1) * stride))) {
        return refuse("the colours' strides reach outside them");
    }
    return 0;
}

int check_painting(const Arguments& a) {
    if (check_image(a) < 0 || check_colours(a) < 0) {
        return -1;
    }
    const Py_buffer& records = *a.buffers[kRecords];
    constexpr long long kRecordBytes = tessaro_raster::kRecordWords * 8;
    if (!is_int64(records) || !fits(a.integers[kCount], kRecordBytes, kRecordBytes, records.len)) {
        return refuse("the record table must hold 64-bit integers, a record for each shape");
    }
    const long long extra = a.integers[kExtraSize];
    if (extra < 0 || extra > a.buffers[kExtra]->len) {
        return refuse("the extra bytes must be at most the buffer's size");
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The kernels

using Check = int (*)(const Arguments&);

// One kernel of the table: its name, its parameters' kinds, the call of one
// thread, and the check of a launch's arguments.
struct Kernel {
    const char* name;
    const ParameterKind* kinds;
    int parameters;
    ThreadBody body;
    Check check;
};

template <typename Function, Function kKernel>
struct Entry;

template <typename... P, void (*kKernel)(P...)>
struct Entry<void (*)(P...), kKernel> {
    static_assert(sizeof...(P) <= kMostParameters);
    static constexpr ParameterKind kinds[] = {kind_of<P>()...};

    template <typename T>
    static T argument(const Arguments& a, std::size_t i) {
        if constexpr (std::is_pointer_v<T>) {
            return static_cast<T>(a.pointers[i]);
        } else {
            return a.integers[i];
        }
    }

    template <std::size_t... I>
    static void call(const Arguments& a, std::index_sequence<I...>) {
        kKernel(argument<P>(a, I)...);
    }

    static void body(const void* context) {
        call(*static_cast<const Arguments*>(context), std::index_sequence_for<P...>{});
    }

    static Kernel make(const char* name, Check check) {
        return Kernel{name, kinds, sizeof...(P), body, check};
    }
};

#define TESSARO_ENTRY(function, check) \
    Entry<decltype(&tessaro_raster::function), &tessaro_raster::function>::make(#function, check)

const Kernel* find_kernel(PyObject* name) {
    static const Kernel kernels[] = {
        TESSARO_ENTRY(tessaro_paint, check_painting),
        TESSARO_ENTRY(tessaro_block_order_probe, check_painting),
    };
    const char* wanted = PyUnicode_AsUTF8(name);
    if (wanted == nullptr) {
        return nullptr;
    }
    for (const Kernel& kernel : kernels) {
        if (std::strcmp(kernel.name, wanted) == 0) {
            return &kernel;
        }
    }
    PyErr_Format(PyExc_ValueError, "no kernel named %R", name);
    return nullptr;
}

// ---------------------------------------------------------------------------
// The launch

// A grid or block size: an int or a tuple of one to three ints, of which
// only the first may differ from 1 (the kernels use the x axis alone).
bool launch_size(PyObject* value, const char* what, long long& size) {
    PyObject* first = value;
    if (PyTuple_Check(value)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(value);
        if (n < 1 || n > 3) {
            PyErr_Format(PyExc_ValueError, "%s must have 1 to 3 sizes", what);
            return false;
        }
        for (Py_ssize_t k = 1; k < n; ++k) {
            const long long other = PyLong_AsLongLong(PyTuple_GET_ITEM(value, k));
            if (other == -1 && PyErr_Occurred()) {
                return false;
            }
            if (other != 1) {
                PyErr_Format(PyExc_ValueError, "%s may use its first axis only", what);
                return false;
            }
        }
        first = PyTuple_GET_ITEM(value, 0);
    }
    size = PyLong_AsLongLong(first);
    if (size == -1 && PyErr_Occurred()) {
        return false;
    }
    if (size < 0) {
        PyErr_Format(PyExc_ValueError, "%s must not be negative", what);
        return false;
    }
    return true;
}

struct ModuleState {
    PyObject* int64_type;  // numpy.int64
};

bool convert_integer(const ModuleState& state, PyObject* value, long long& out) {
    if (!PyLong_CheckExact(value) &&
        Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(state.int64_type)) {
        PyErr_Format(PyExc_TypeError,
                     "a 64-bit integer parameter takes a numpy.int64 or an int, got %s",
                     Py_TYPE(value)->tp_name);
        return false;
    }
    out = PyLong_AsLongLong(value);
    return !(out == -1 && PyErr_Occurred());
}

PyObject* launch(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 4) {
        PyErr_Format(PyExc_TypeError, "launch() takes 4 arguments (%zd given)", nargs);
        return nullptr;
    }
    if (!PyUnicode_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "the kernel's name must be a str");
        return nullptr;
    }
    const Kernel* kernel = find_kernel(args[0]);
    if (kernel == nullptr) {
        return nullptr;
    }
    long long blocks = 0;
    long long threads = 0;
    if (!launch_size(args[1], "grid", blocks) || !launch_size(args[2], "block", threads)) {
        return nullptr;
    }
    if (!PyTuple_Check(args[3]) || PyTuple_GET_SIZE(args[3]) != kernel->parameters) {
        PyErr_Format(PyExc_TypeError, "%s takes a tuple of %d arguments", kernel->name,
                     kernel->parameters);
        return nullptr;
    }
    const auto& state = *static_cast<ModuleState*>(PyModule_GetState(module));
    Arguments arguments;
    for (int i = 0; i < kernel->parameters; ++i) {
        PyObject* value = PyTuple_GET_ITEM(args[3], i);
        switch (kernel->kinds[i]) {
            case ParameterKind::Written:
                if (!arguments.buffers[i].acquire(value, PyBUF_RECORDS)) {
                    return nullptr;
                }
                arguments.pointers[i] = arguments.buffers[i]->buf;
                break;
            case ParameterKind::Read:
                if (!arguments.buffers[i].acquire(value, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) {
                    return nullptr;
                }
                arguments.pointers[i] = arguments.buffers[i]->buf;
                break;
            case ParameterKind::Integer:
                if (!convert_integer(state, value, arguments.integers[i])) {
                    return nullptr;
                }
                break;
        }
    }
    if (kernel->check(arguments) < 0) {
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS
        run_launch(blocks, threads, kernel->body, &arguments);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* threads(PyObject*, PyObject*) { return PyLong_FromLong(pool_threads()); }

PyObject* set_threads(PyObject*, PyObject* count) {
    const long wanted = PyLong_AsLong(count);
    if (wanted == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (wanted < 1 || wanted > 1024) {
        PyErr_SetString(PyExc_ValueError, "the thread count must be 1 to 1024");
        return nullptr;
    }
    int previous = 0;
    // Stopping the workers waits for a launch under way in another thread.
    Py_BEGIN_ALLOW_THREADS
        previous = set_pool_threads(static_cast<int>(wanted));
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(previous);
}

PyMethodDef methods[] = {
    {"launch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(launch)), METH_FASTCALL,
     "launch($module, name, grid, block, args, /)\n--\n\n"
     "Run the kernel `name` of tessaro.draw.batch on host memory: `grid`\n"
     "blocks of `block` threads (an int or a tuple of sizes whose others are\n"
     "1), with `args` in the kernel's parameter order: a writable array for\n"
     "the image, C-contiguous arrays for the tables, and a numpy.int64 or an\n"
     "int for each 64-bit integer. The arrays must match the sizes, strides\n"
     "and sample size given. The blocks run in no fixed order on the pool's\n"
     "threads, without the interpreter lock."},
    {"threads", threads, METH_NOARGS,
     "threads($module, /)\n--\n\nThe number of threads that run a launch, the caller's included."},
    {"set_threads", set_threads, METH_O,
     "set_threads($module, count, /)\n--\n\n"
     "Set the number of threads that run a launch (1 runs it on the calling\n"
     "thread alone); returns the previous number."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) {
        return -1;
    }
    PyObject* int64_type = PyObject_GetAttrString(numpy, "int64");
    Py_DECREF(numpy);
    if (int64_type == nullptr) {
        return -1;
    }
    static_cast<ModuleState*>(PyModule_GetState(module))->int64_type = int64_type;
    return 0;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    Py_VISIT(state->int64_type);
    return 0;
}

int clear_module(PyObject* module) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    Py_CLEAR(state->int64_type);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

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
    "tessaro.draw._raster",
    "The host build of the kernels of tessaro.draw.batch.",
    sizeof(ModuleState),
    methods,
    slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace
}  // namespace tessaro::raster

PyMODINIT_FUNC PyInit__raster() { return PyModuleDef_Init(&tessaro::raster::module_def); }
