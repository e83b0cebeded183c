// tessaro.io.framepack: a GPU image encoded to the bytes of a PNG, JPEG or
// TIFF file.
//
// The image may first have its red and blue channels swapped on the device.
// It is then copied to the host once, its samples converted to the depth the
// format stores, and handed to OpenCV's `cv2.imencode` with one option.
#include <Python.h>

#include <iterator>

#include "frame/failure.h"
#include "frame/function.h"
#include "frame/loader.h"
#include "frame/ref.h"

namespace tessaro::frame {

namespace {

constexpr const char kSourcePath[] = "src/tessaro_source/io/framepack";

// ---------------------------------------------------------------------------
// Constant pool

struct Pool {
    // Identifiers.
    PyObject* imwrite_jpeg_quality;
    PyObject* imwrite_png_compression;
    PyObject* imwrite_tiff_compression;
    PyObject* runtime_error_name;
    PyObject* value_error_name;
    PyObject* asnumpy;
    PyObject* bool_;
    PyObject* bytes;
    PyObject* color_bgr;
    PyObject* cp;
    PyObject* cupy;
    PyObject* cv2;
    PyObject* dtype;
    PyObject* encoded_image;
    PyObject* ext;
    PyObject* framepack;
    PyObject* image;
    PyObject* imencode;
    PyObject* int_;
    PyObject* jpeg;
    PyObject* jpg;
    PyObject* lower;
    PyObject* np;
    PyObject* numpy;
    PyObject* options;
    PyObject* param;
    PyObject* png;
    PyObject* return_;
    PyObject* rgb_to_bgr;
    PyObject* str;
    PyObject* success;
    PyObject* swap_rb;
    PyObject* tif;
    PyObject* tiff;
    PyObject* to_uint16;
    PyObject* to_uint8;
    PyObject* tobytes;
    PyObject* uint8;
    PyObject* utils_dtypes;
    // Texts.
    PyObject* dot;
    PyObject* default_ext;
    PyObject* format_suffix;
    PyObject* failed_prefix;
    PyObject* unsupported_prefix;
    PyObject* cp_ndarray;
    PyObject* subclass_note;
    // Numbers.
    PyObject* three;
    PyObject* five;
    PyObject* hundred;
    PyObject* minus_one;
    PyObject* false_;  // False, the default of `swap_rb`
    // Builtins, resolved once.
    PyObject* value_error;
    PyObject* runtime_error;
    // Cached constants.
    PyObject* defaults;
    PyObject* code;
};

Pool pool;

// `str.lower`, resolved on its first use.
CachedMethod str_lower;

const StringRecord kStrings[] = {
    identifier(&pool.imwrite_jpeg_quality, "IMWRITE_JPEG_QUALITY"),
    identifier(&pool.imwrite_png_compression, "IMWRITE_PNG_COMPRESSION"),
    identifier(&pool.imwrite_tiff_compression, "IMWRITE_TIFF_COMPRESSION"),
    identifier(&pool.runtime_error_name, "RuntimeError"),
    identifier(&pool.value_error_name, "ValueError"),
    identifier(&names::initializing, "_initializing"),
    identifier(&names::is_coroutine, "_is_coroutine"),
    identifier(&names::spec, "__spec__"),
    identifier(&names::test, "__test__"),
    identifier(&pool.asnumpy, "asnumpy"),
    identifier(&names::asyncio_coroutines, "asyncio.coroutines"),
    identifier(&pool.bool_, "bool"),
    identifier(&pool.bytes, "bytes"),
    identifier(&pool.color_bgr, "color.bgr"),
    identifier(&pool.cp, "cp"),
    identifier(&pool.cupy, "cupy"),
    identifier(&pool.cv2, "cv2"),
    identifier(&pool.dtype, "dtype"),
    identifier(&pool.encoded_image, "encoded_image"),
    identifier(&pool.ext, "ext"),
    identifier(&pool.framepack, "framepack"),
    identifier(&pool.image, "image"),
    identifier(&pool.imencode, "imencode"),
    identifier(&pool.int_, "int"),
    identifier(&pool.jpeg, "jpeg"),
    identifier(&pool.jpg, "jpg"),
    identifier(&pool.lower, "lower"),
    identifier(&pool.np, "np"),
    identifier(&pool.numpy, "numpy"),
    identifier(&pool.options, "options"),
    identifier(&pool.param, "param"),
    identifier(&pool.png, "png"),
    identifier(&pool.return_, "return"),
    identifier(&pool.rgb_to_bgr, "rgb_to_bgr"),
    identifier(&pool.str, "str"),
    identifier(&pool.success, "success"),
    identifier(&pool.swap_rb, "swap_rb"),
    identifier(&names::full_name, "tessaro.io.framepack"),
    identifier(&pool.tif, "tif"),
    identifier(&pool.tiff, "tiff"),
    identifier(&pool.to_uint16, "to_uint16"),
    identifier(&pool.to_uint8, "to_uint8"),
    identifier(&pool.tobytes, "tobytes"),
    identifier(&pool.uint8, "uint8"),
    identifier(&pool.utils_dtypes, "utils.dtypes"),
    text(&pool.dot, "."),
    text(&pool.default_ext, ".png"),
    text(&pool.format_suffix, " format"),
    text(&pool.failed_prefix, "Failed to encode image to "),
    text(&pool.unsupported_prefix, "Unsupported image format: "),
    text(&pool.cp_ndarray, "cp.ndarray"),
    text(&names::add_note, "add_note"),
    text(&names::source_path, kSourcePath),
    text(&pool.subclass_note,
         "Argument type checks are stricter than standard type-hint semantics: instances of "
         "subclasses of built-in types are rejected. Subclasses can be allowed by turning off "
         "annotation-based typing in the module's build settings "
         "(TESSARO_ANNOTATION_TYPING=OFF)."),
    {nullptr, nullptr, 0, 0},
};

// ---------------------------------------------------------------------------
// Formats

// One row of the format table: the keys that select it (tried in order on
// the lower-cased extension), its default option value, its sample
// conversion and its OpenCV option key, with the source line of each step.
struct Format {
    int test_line;
    PyObject* const* keys[2];
    int param_line;
    PyObject* const* default_param;
    int convert_line;
    bool always_uint8;
    int options_line;
    PyObject* const* option_key;
};

const Format kFormats[] = {
    {27, {&pool.jpg, &pool.jpeg}, 28, &pool.hundred, 30, true, 31, &pool.imwrite_jpeg_quality},
    {32, {&pool.png, nullptr}, 33, &pool.three, 35, false, 37, &pool.imwrite_png_compression},
    {38, {&pool.tiff, &pool.tif}, 39, &pool.five, 41, false, 43, &pool.imwrite_tiff_compression},
};

constexpr int kUnsupportedLine = 45;
constexpr int kEncodeLine = 47;
constexpr int kSuccessLine = 48;
constexpr int kFailedLine = 49;
constexpr int kBytesLine = 50;

// 1 when one of the row's keys is in `ext.lower()`, 0 when none is, -1 on error.
int format_matches(const Format& format, PyObject* ext) {
    for (PyObject* const* key : format.keys) {
        if (key == nullptr) {
            break;
        }
        Ref lowered(call_cached_method(str_lower, ext));
        if (!lowered) {
            return -1;
        }
        int found = PyUnicode_Contains(lowered.get(), *key);
        if (found != 0) {
            return found;
        }
    }
    return 0;
}

// `name(image)` for a module global `name`; the result replaces `image`.
int replace_by_call(PyObject* name, Ref& image) {
    Ref function(get_global(name));
    if (!function) {
        return -1;
    }
    Ref result(call1(function.get(), image.get()));
    if (!result) {
        return -1;
    }
    image = std::move(result);
    return 0;
}

// `image.dtype != np.uint8`, as a truth value.
int needs_uint16(PyObject* image) {
    Ref dtype(PyObject_GetAttr(image, pool.dtype));
    if (!dtype) {
        return -1;
    }
    Ref np(get_global(pool.np));
    if (!np) {
        return -1;
    }
    Ref uint8(PyObject_GetAttr(np.get(), pool.uint8));
    if (!uint8) {
        return -1;
    }
    Ref differs(PyObject_RichCompare(dtype.get(), uint8.get(), Py_NE));
    if (!differs) {
        return -1;
    }
    return truth(differs.get());
}

// The row's steps: its default for `param`, its conversion of `image`, and
// the options list for the encoder.
PyObject* prepare_format(const Format& format, Ref& image, Ref& param, FailureSite& site) {
    site.at(format.param_line);
    int use_default = equals_int_constant(param.get(), pool.minus_one, -1);
    if (use_default < 0) {
        return nullptr;
    }
    if (use_default) {
        site.at(format.param_line + 1);
        param = Ref::borrow(*format.default_param);
    }
    site.at(format.convert_line);
    if (format.always_uint8) {
        if (replace_by_call(pool.to_uint8, image) < 0) {
            return nullptr;
        }
    } else {
        int convert = needs_uint16(image.get());
        if (convert < 0) {
            return nullptr;
        }
        if (convert) {
            site.at(format.convert_line + 1);
            if (replace_by_call(pool.to_uint16, image) < 0) {
                return nullptr;
            }
        }
    }
    site.at(format.options_line);
    Ref cv2(get_global(pool.cv2));
    if (!cv2) {
        return nullptr;
    }
    Ref option_key(PyObject_GetAttr(cv2.get(), *format.option_key));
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

// Raises `exception_class(message)`, the message joined from exact str pieces.
PyObject* raise_with_message(PyObject* exception_class, PyObject* const* pieces, Py_ssize_t count,
                             PyObject* variable_piece) {
    Py_ssize_t length = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        length += PyUnicode_GET_LENGTH(pieces[i]);
    }
    Ref message(join_text(pieces, count, length, max_char_bound(variable_piece)));
    if (!message) {
        return nullptr;
    }
    Ref exception(call1(exception_class, message.get()));
    if (!exception) {
        return nullptr;
    }
    return raise_object(exception.get());
}

// `cv2.imencode("." + ext.lower(), image, options)`, unpacked into the
// success flag and the encoded buffer.
int encode(PyObject* ext, PyObject* image, PyObject* options, Ref* result) {
    Ref cv2(get_global(pool.cv2));
    if (!cv2) {
        return -1;
    }
    Ref imencode(PyObject_GetAttr(cv2.get(), pool.imencode));
    if (!imencode) {
        return -1;
    }
    Ref lowered(call_cached_method(str_lower, ext));
    if (!lowered) {
        return -1;
    }
    PyObject* pieces[] = {pool.dot, lowered.get()};
    Ref encoder_ext(join_text(pieces, 2, 1 + PyUnicode_GET_LENGTH(lowered.get()),
                              max_char_bound(lowered.get())));
    if (!encoder_ext) {
        return -1;
    }
    PyObject* args[] = {encoder_ext.get(), image, options};
    Ref encoded(call(imencode.get(), args, 3));
    if (!encoded) {
        return -1;
    }
    return unpack_exact(encoded.get(), result, 2);
}

PyObject* framepack_body(Ref* arguments, FailureSite& site) {
    Ref& image = arguments[0];
    PyObject* ext = arguments[1].get();
    Ref& param = arguments[2];

    site.at(21);
    int swap = truth(arguments[3].get());
    if (swap < 0) {
        return nullptr;
    }
    if (swap) {
        site.at(22);
        if (replace_by_call(pool.rgb_to_bgr, image) < 0) {
            return nullptr;
        }
    }

    site.at(23);
    {
        Ref cp(get_global(pool.cp));
        if (!cp) {
            return nullptr;
        }
        Ref asnumpy(PyObject_GetAttr(cp.get(), pool.asnumpy));
        if (!asnumpy) {
            return nullptr;
        }
        Ref host(call1(asnumpy.get(), image.get()));
        if (!host) {
            return nullptr;
        }
        image = std::move(host);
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
        site.at(kUnsupportedLine);
        PyObject* pieces[] = {pool.unsupported_prefix, ext};
        return raise_with_message(pool.value_error, pieces, 2, ext);
    }

    site.at(kEncodeLine);
    Ref result[2];
    if (encode(ext, image.get(), options.get(), result) < 0) {
        return nullptr;
    }
    Ref& success = result[0];
    Ref& encoded_image = result[1];

    site.at(kSuccessLine);
    int succeeded = truth(success.get());
    if (succeeded < 0) {
        return nullptr;
    }
    if (!succeeded) {
        site.at(kFailedLine);
        PyObject* pieces[] = {pool.failed_prefix, ext, pool.format_suffix};
        return raise_with_message(pool.runtime_error, pieces, 3, ext);
    }

    site.at(kBytesLine);
    PyObject* self = encoded_image.get();
    Ref bytes(PyObject_VectorcallMethod(pool.tobytes, &self,
                                        1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!bytes) {
        return nullptr;
    }
    if (!PyBytes_CheckExact(bytes.get()) && bytes.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                     Py_TYPE(bytes.get())->tp_name);
        return nullptr;
    }
    return bytes.release();
}

// ---------------------------------------------------------------------------
// Signature and function object

PyObject* const* const kParameters[] = {&pool.image, &pool.ext, &pool.param, &pool.swap_rb};
PyObject* const* const kDefaults[] = {&pool.default_ext, &pool.minus_one, &pool.false_};
const TypeTest kTypeTests[] = {
    {1, &PyUnicode_Type, &pool.subclass_note},
    {2, &PyLong_Type, &pool.subclass_note},
};

const Signature kSignature = {
    "framepack", "tessaro.io.framepack.framepack", 9, 1, 4, kParameters, kDefaults, kTypeTests, 2,
};

PyObject* framepack_wrapper(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return call_with_bound_arguments<4>(kSignature, args, nargs, kwnames, kSourcePath,
                                        framepack_body);
}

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

PyMethodDef framepack_method = {
    "framepack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(framepack_wrapper)),
    METH_FASTCALL | METH_KEYWORDS, kDoc};

PyObject* const* const kVariables[] = {&pool.image,   &pool.ext,     &pool.param,
                                       &pool.swap_rb, &pool.options, &pool.success,
                                       &pool.encoded_image};
const int kSteps[] = {21, 22, 23, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,
                      37, 38, 39, 40, 41, 42, 43, 45, 47, 48, 49, 50};
const CodeDescription kCode = {
    4, kVariables, 7, 9, &pool.framepack, 310, kSteps, static_cast<int>(std::size(kSteps)),
};

const Annotation kAnnotations[] = {
    {&pool.image, &pool.cp_ndarray}, {&pool.ext, &pool.str},       {&pool.param, &pool.int_},
    {&pool.swap_rb, &pool.bool_},    {&pool.return_, &pool.bytes},
};

const FunctionDefinition kDefinition = {
    &framepack_method, &pool.framepack, &pool.code, &pool.defaults, kAnnotations, 5,
};

// ---------------------------------------------------------------------------
// Module statements

int make_numbers() {
    pool.false_ = Py_False;
    if (make_once(pool.three, [] { return PyLong_FromLong(3); }) < 0 ||
        make_once(pool.five, [] { return PyLong_FromLong(5); }) < 0 ||
        make_once(pool.hundred, [] { return PyLong_FromLong(100); }) < 0 ||
        make_once(pool.minus_one, [] { return PyLong_FromLong(-1); }) < 0) {
        return -1;
    }
    return 0;
}

int make_constants() {
    str_lower.type = &PyUnicode_Type;
    str_lower.name = pool.lower;
    if (make_once(pool.value_error, [] { return get_builtin(pool.value_error_name); }) < 0 ||
        make_once(pool.runtime_error, [] { return get_builtin(pool.runtime_error_name); }) < 0 ||
        make_once(pool.defaults, [] {
            return PyTuple_Pack(3, pool.default_ext, pool.minus_one, pool.false_);
        }) < 0) {
        return -1;
    }
    Ref share(PyDict_New());
    if (!share || make_once(pool.code, [&] { return make_code_object(kCode, share.get()); }) < 0) {
        return -1;
    }
    return 0;
}

int run_statements(FailureSite& site) {
    site.at(1);
    if (import_module_as(pool.cupy, pool.cp) < 0) {
        return -1;
    }
    site.at(2);
    if (import_module_as(pool.cv2, pool.cv2) < 0) {
        return -1;
    }
    site.at(3);
    if (import_module_as(pool.numpy, pool.np) < 0) {
        return -1;
    }
    site.at(5);
    PyObject* bgr_names[] = {pool.rgb_to_bgr};
    if (import_names_from(pool.color_bgr, bgr_names, 1) < 0) {
        return -1;
    }
    site.at(6);
    PyObject* dtype_names[] = {pool.to_uint8, pool.to_uint16};
    if (import_names_from(pool.utils_dtypes, dtype_names, 2) < 0) {
        return -1;
    }
    site.at(9);
    return define_function(kDefinition);
}

}  // namespace

const ModuleDescription this_module = {
    "framepack", "tessaro.io.framepack", kSourcePath,    "init tessaro.io.framepack",
    kStrings,    make_numbers,           make_constants, run_statements,
};

}  // namespace tessaro::frame

PyMODINIT_FUNC PyInit_framepack() { return PyModuleDef_Init(tessaro::frame::module_definition()); }
