// tessaro.io.framepack: a GPU image encoded to the bytes of a PNG, JPEG or
// TIFF file.
//
// The image may first have its red and blue channels swapped on the device.
// It is then copied to the host once, its samples converted to the depth the
// format stores, and handed to OpenCV's `cv2.imencode` with one option.
#include "frame/python.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "frame/module.h"

namespace tessaro::framepack {

using frame::FailureSite;
using frame::Local;
using frame::PooledString;
using frame::PooledValue;
using frame::Ref;

// ---------------------------------------------------------------------------
// Fixed external contract
//
// What users and tools see of this module and must keep seeing: the source
// path and lines that its traceback entries and code objects carry (the
// format rows below carry theirs), the length of the code object's location
// table, and the docstring (the names that tracebacks show stand in the
// record below). Tracebacks, saved profiles and documentation refer to them,
// so they stay as they are when the code below changes.

constexpr const char kSourcePath[] = "src/tessaro_source/io/framepack";

// framepack's lines outside the format rows.
struct Lines {
    int def;
    int swap_test;    // if swap_rb:
    int swap;         // image = rgb_to_bgr(image)
    int to_host;      // image = cp.asnumpy(image)
    int unsupported;  // raise ValueError(...)
    int encode;       // success, encoded_image = cv2.imencode(...)
    int success;      // if not success:
    int failed;       // raise RuntimeError(...)
    int bytes;        // return encoded_image.tobytes()
};

constexpr Lines kLines = {
    .def = 9,
    .swap_test = 21,
    .swap = 22,
    .to_host = 23,
    .unsupported = 45,
    .encode = 47,
    .success = 48,
    .failed = 49,
    .bytes = 50,
};

constexpr int kLocationTableLength = 310;

constexpr const char kDoc[] =
    "\n"
    "    Encode an image to a bytes object from a CuPy array.\n"
    "\n"
    "    Args:\n"
    "        image (cp.ndarray): The input image as a CuPy array.\n"
    "        format (str): The image format to encode. Default is \"png\".\n"
    "        param (int): Optional parameter for image encoding.\n"
    "        swap_rb (bool): If True, the image will be encoded with red and blue channels "
    "swapped. Default is False.\n"
    "    Returns:\n"
    "        bytes: The encoded image as bytes.\n"
    "    ";
static_assert(sizeof(kDoc) - 1 == 431);

// ---------------------------------------------------------------------------
// Constant pool

// The strings that the body and the statements use, one line per string.
struct Strings {
    PooledString imwrite_jpeg_quality{"IMWRITE_JPEG_QUALITY"};
    PooledString imwrite_png_compression{"IMWRITE_PNG_COMPRESSION"};
    PooledString imwrite_tiff_compression{"IMWRITE_TIFF_COMPRESSION"};
    PooledString runtime_error_name{"RuntimeError"};
    PooledString value_error_name{"ValueError"};
    PooledString asnumpy{"asnumpy"};
    PooledString color_bgr{"color.bgr"};
    PooledString cp{"cp"};
    PooledString cupy{"cupy"};
    PooledString cv2{"cv2"};
    PooledString dtype{"dtype"};
    PooledString imencode{"imencode"};
    PooledString jpeg{"jpeg"};
    PooledString jpg{"jpg"};
    PooledString lower{"lower"};
    PooledString np{"np"};
    PooledString numpy{"numpy"};
    PooledString png{"png"};
    PooledString rgb_to_bgr{"rgb_to_bgr"};
    PooledString tif{"tif"};
    PooledString tiff{"tiff"};
    PooledString to_uint16{"to_uint16"};
    PooledString to_uint8{"to_uint8"};
    PooledString tobytes{"tobytes"};
    PooledString uint8{"uint8"};
    PooledString utils_dtypes{"utils.dtypes"};
    PooledString dot{".", frame::kText};
    PooledString format_suffix{" format", frame::kText};
    PooledString failed_prefix{"Failed to encode image to ", frame::kText};
    PooledString unsupported_prefix{"Unsupported image format: ", frame::kText};
};

// The numbers that the body uses.
struct Numbers {
    PooledValue three{frame::integer(3)};
    PooledValue five{frame::integer(5)};
    PooledValue hundred{frame::integer(100)};
    PooledValue minus_one{frame::integer(-1)};
};

// Builtins resolved once.
struct Constants {
    PyObject* value_error = nullptr;
    PyObject* runtime_error = nullptr;
};

Strings strings;
Numbers numbers;
Constants constants;

// `str.lower`, resolved on its first use.
frame::CachedMethod str_lower = {.type = &PyUnicode_Type, .name = &strings.lower.object};

// ---------------------------------------------------------------------------
// Formats

// One row of the format table: the keys that select it (tried in order on
// the lower-cased extension), its default option value, its sample
// conversion and its OpenCV option key, with the source line of each step.
struct Format {
    PyObject* const* keys[2];
    PyObject* const* default_param;
    PyObject* const* option_key;
    bool always_uint8;      // to_uint8 always, else to_uint16 for samples other than uint8
    int test_line;          // the substring tests
    int param_line;         // if param == -1:
    int default_line;       // param = <default>
    int convert_line;       // the conversion, or the dtype test before it
    int convert_call_line;  // the to_uint16 call after the dtype test
    int options_line;       // options = [cv2.<key>, param]
};

constexpr Format kFormats[] = {
    {.keys = {&strings.jpg.object, &strings.jpeg.object},
     .default_param = &numbers.hundred.object,
     .option_key = &strings.imwrite_jpeg_quality.object,
     .always_uint8 = true,
     .test_line = 27,
     .param_line = 28,
     .default_line = 29,
     .convert_line = 30,
     .convert_call_line = 30,
     .options_line = 31},
    {.keys = {&strings.png.object, nullptr},
     .default_param = &numbers.three.object,
     .option_key = &strings.imwrite_png_compression.object,
     .always_uint8 = false,
     .test_line = 32,
     .param_line = 33,
     .default_line = 34,
     .convert_line = 35,
     .convert_call_line = 36,
     .options_line = 37},
    {.keys = {&strings.tiff.object, &strings.tif.object},
     .default_param = &numbers.five.object,
     .option_key = &strings.imwrite_tiff_compression.object,
     .always_uint8 = false,
     .test_line = 38,
     .param_line = 39,
     .default_line = 40,
     .convert_line = 41,
     .convert_call_line = 42,
     .options_line = 43},
};

// Every line of the body, ascending and each once: the code object's steps.
constexpr auto kSteps = [] {
    std::array<int, 9 + 6 * std::size(kFormats)> lines{};
    std::size_t count = 0;
    for (int line : {kLines.swap_test, kLines.swap, kLines.to_host, kLines.unsupported,
                     kLines.encode, kLines.success, kLines.failed, kLines.bytes}) {
        lines[count++] = line;
    }
    for (const Format& format : kFormats) {
        for (int line : {format.test_line, format.param_line, format.default_line,
                         format.convert_line, format.convert_call_line, format.options_line}) {
            lines[count++] = line;
        }
    }
    std::sort(lines.begin(), lines.begin() + count);
    std::size_t unique = std::unique(lines.begin(), lines.begin() + count) - lines.begin();
    return std::pair{lines, unique};
}();
constexpr std::span<const int> kStepLines(kSteps.first.data(), kSteps.second);

// 1 when one of the row's keys is in `ext.lower()`, 0 when none is, -1 on error.
int format_matches(const Format& format, PyObject* ext) {
    for (PyObject* const* key : format.keys) {
        if (key == nullptr) {
            break;
        }
        Ref lowered(frame::call_cached_method(str_lower, ext));
        if (!lowered) {
            return -1;
        }
        int found = PySequence_Contains(lowered.get(), *key);
        if (found != 0) {
            return found;
        }
    }
    return 0;
}

// `name(image)` for a module global `name`; the result replaces `image`.
int replace_by_call(PyObject* name, Local& image) {
    Ref function(frame::get_global(name));
    if (!function) {
        return -1;
    }
    Ref result(frame::call1(function.get(), image.get()));
    if (!result) {
        return -1;
    }
    image.rebind(std::move(result));
    return 0;
}

// `image.dtype != np.uint8`, as a truth value.
int needs_uint16(PyObject* image) {
    Ref dtype(PyObject_GetAttr(image, strings.dtype));
    if (!dtype) {
        return -1;
    }
    Ref uint8(frame::get_global_attribute(strings.np, strings.uint8));
    if (!uint8) {
        return -1;
    }
    Ref differs(PyObject_RichCompare(dtype.get(), uint8.get(), Py_NE));
    if (!differs) {
        return -1;
    }
    return frame::truth(differs.get());
}

// The row's steps: its default for `param`, its conversion of `image`, and
// the options list for the encoder.
PyObject* prepare_format(const Format& format, Local& image, Local& param, FailureSite& site) {
    site.at(format.param_line);
    int use_default = frame::equals_int_constant(param.get(), numbers.minus_one);
    if (use_default < 0) {
        return nullptr;
    }
    if (use_default) {
        site.at(format.default_line);
        param.rebind(Ref::borrow(*format.default_param));
    }
    site.at(format.convert_line);
    if (format.always_uint8) {
        if (replace_by_call(strings.to_uint8, image) < 0) {
            return nullptr;
        }
    } else {
        int convert = needs_uint16(image.get());
        if (convert < 0) {
            return nullptr;
        }
        if (convert) {
            site.at(format.convert_call_line);
            if (replace_by_call(strings.to_uint16, image) < 0) {
                return nullptr;
            }
        }
    }
    site.at(format.options_line);
    Ref option_key(frame::get_global_attribute(strings.cv2, *format.option_key));
    if (!option_key) {
        return nullptr;
    }
    PyObject* options = PyList_New(2);
    if (options == nullptr) {
        return nullptr;
    }
    PyList_SET_ITEM(options, 0, option_key.release());
    PyList_SET_ITEM(options, 1, Py_NewRef(param.get()));
    return options;
}

// Raises `exception_class(message)`, the message the sum of `pieces`.
[[gnu::cold, gnu::noinline]] PyObject* raise_with_message(PyObject* exception_class,
                                                          std::span<PyObject* const> pieces) {
    Ref message(frame::concatenate(pieces.data(), static_cast<Py_ssize_t>(pieces.size())));
    if (!message) {
        return nullptr;
    }
    Ref exception(frame::call1(exception_class, message.get()));
    if (!exception) {
        return nullptr;
    }
    return frame::raise_object(exception.get());
}

[[gnu::cold, gnu::noinline]] PyObject* raise_not_bytes(PyObject* result) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(result)->tp_name);
    return nullptr;
}

// `cv2.imencode("." + ext.lower(), image, options)`, unpacked into the
// success flag and the encoded buffer.
int encode(PyObject* ext, PyObject* image, PyObject* options, Ref* result) {
    Ref imencode(frame::get_global_attribute(strings.cv2, strings.imencode));
    if (!imencode) {
        return -1;
    }
    Ref lowered(frame::call_cached_method(str_lower, ext));
    if (!lowered) {
        return -1;
    }
    PyObject* pieces[] = {strings.dot, lowered.get()};
    Ref encoder_ext(frame::concatenate(pieces, 2));
    if (!encoder_ext) {
        return -1;
    }
    PyObject* args[] = {encoder_ext.get(), image, options};
    Ref encoded(frame::call(imencode.get(), args, 3));
    if (!encoded) {
        return -1;
    }
    return frame::unpack_exact(encoded.get(), result, 2);
}

// `image` and `param` are rebound by the body, as the function's locals are.
PyObject* framepack_body(PyObject* image_argument, PyObject* ext, PyObject* param_argument,
                         PyObject* swap_rb, FailureSite& site) {
    Local image(image_argument);
    Local param(param_argument);

    site.at(kLines.swap_test);
    int swap = frame::truth(swap_rb);
    if (swap < 0) {
        return nullptr;
    }
    if (swap) {
        site.at(kLines.swap);
        if (replace_by_call(strings.rgb_to_bgr, image) < 0) {
            return nullptr;
        }
    }

    site.at(kLines.to_host);
    {
        Ref asnumpy(frame::get_global_attribute(strings.cp, strings.asnumpy));
        if (!asnumpy) {
            return nullptr;
        }
        Ref host(frame::call1(asnumpy.get(), image.get()));
        if (!host) {
            return nullptr;
        }
        image.rebind(std::move(host));
    }

    Ref options;
    for (const Format& format : kFormats) {
        site.at(format.test_line);
        int matches = format_matches(format, ext);
        if (matches < 0) {
            return nullptr;
        }
        if (matches) {
            options.reset(prepare_format(format, image, param, site));
            if (!options) {
                return nullptr;
            }
            break;
        }
    }
    if (!options) {
        site.at(kLines.unsupported);
        PyObject* pieces[] = {strings.unsupported_prefix, ext};
        return raise_with_message(constants.value_error, pieces);
    }

    site.at(kLines.encode);
    Ref result[2];
    if (encode(ext, image.get(), options.get(), result) < 0) {
        return nullptr;
    }
    Ref& success = result[0];
    Ref& encoded_image = result[1];

    site.at(kLines.success);
    int succeeded = frame::truth(success.get());
    if (succeeded < 0) {
        return nullptr;
    }
    if (!succeeded) {
        site.at(kLines.failed);
        PyObject* pieces[] = {strings.failed_prefix, ext, strings.format_suffix};
        return raise_with_message(constants.runtime_error, pieces);
    }

    site.at(kLines.bytes);
    Ref bytes(PyObject_CallMethodNoArgs(encoded_image.get(), strings.tobytes));
    if (!bytes) {
        return nullptr;
    }
    if (!PyBytes_CheckExact(bytes.get()) && bytes.get() != Py_None) [[unlikely]] {
        return raise_not_bytes(bytes.get());
    }
    return bytes.release();
}

// ---------------------------------------------------------------------------
// Published function

constexpr frame::Parameter kParameters[] = {
    {.name = "image", .annotation = "cp.ndarray"},
    {.name = "ext",
     .default_value = frame::text(".png"),
     .type_test = &PyUnicode_Type,
     .annotation = "str"},
    {.name = "param",
     .default_value = frame::integer(-1),
     .type_test = &PyLong_Type,
     .annotation = "int"},
    {.name = "swap_rb", .default_value = frame::boolean(false), .annotation = "bool"},
};
constexpr const char* kLocals[] = {"options", "success", "encoded_image"};

constexpr frame::Function kFramepack = {
    .name = "framepack",
    .traceback_name = "tessaro.io.framepack.framepack",
    .source_path = kSourcePath,
    .parameters = kParameters,
    .locals = kLocals,
    .return_annotation = "bytes",
    .def_line = kLines.def,
    .step_lines = kStepLines,
    .location_table_length = kLocationTableLength,
    .doc = kDoc,
    .body = framepack_body,
};

// ---------------------------------------------------------------------------
// Module

const frame::ConstantRecord kCachedConstants[] = {
    {.slot = &constants.value_error,
     .make = [] { return frame::get_builtin(strings.value_error_name); }},
    {.slot = &constants.runtime_error,
     .make = [] { return frame::get_builtin(strings.runtime_error_name); }},
};

constexpr PyObject* const* kBgrNames[] = {&strings.rgb_to_bgr.object};
constexpr PyObject* const* kDtypeNames[] = {&strings.to_uint8.object, &strings.to_uint16.object};

const frame::Statement kStatements[] = {
    frame::import_as(1, &strings.cupy.object, &strings.cp.object),
    frame::import_as(2, &strings.cv2.object, &strings.cv2.object),
    frame::import_as(3, &strings.numpy.object, &strings.np.object),
    frame::import_from(5, &strings.color_bgr.object, kBgrNames),
    frame::import_from(6, &strings.utils_dtypes.object, kDtypeNames),
    frame::define<kFramepack>,
};

const frame::ModuleDescription kModule = {
    .short_name = "framepack",
    .full_name = "tessaro.io.framepack",
    .source_path = kSourcePath,
    .init_traceback_name = "init tessaro.io.framepack",
    .strings = frame::string_table(strings),
    .numbers = frame::value_table(numbers),
    .constants = kCachedConstants,
    .constant_slots = frame::constant_slots(constants),
    .statements = kStatements,
};

}  // namespace tessaro::framepack

PyMODINIT_FUNC PyInit_framepack() {
    return PyModuleDef_Init(tessaro::frame::module_definition(tessaro::framepack::kModule));
}
