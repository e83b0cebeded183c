// tessaro.draw.shape: filled circles and rectangles painted into a GPU image.
//
// Both functions build whole-image coordinate grids with `cp.mgrid`, turn
// them into a boolean mask with element-wise arithmetic and comparisons, and
// write the colour through the mask in one masked assignment. The image is
// changed in place and returned.
#include <Python.h>

#include "frame/failure.h"
#include "frame/function.h"
#include "frame/loader.h"
#include "frame/ref.h"

namespace tessaro::frame {

namespace {

constexpr const char kSourcePath[] = "src/tessaro_source/draw/shape";

// ---------------------------------------------------------------------------
// Constant pool

struct Pool {
    // Identifiers.
    PyObject* bottom_right_x;
    PyObject* bottom_right_y;
    PyObject* center_x;
    PyObject* center_y;
    PyObject* circle;
    PyObject* circle_mask;
    PyObject* color;
    PyObject* cp;
    PyObject* cupy;
    PyObject* h;
    PyObject* image;
    PyObject* mgrid;
    PyObject* radius;
    PyObject* rect_mask;
    PyObject* rectangle;
    PyObject* return_;
    PyObject* shape;
    PyObject* top_left_x;
    PyObject* top_left_y;
    PyObject* w;
    PyObject* x_coords;
    PyObject* y_coords;
    // Texts.
    PyObject* cp_ndarray;
    // Numbers.
    PyObject* one;
    PyObject* zero;
    PyObject* two;
    // Cached constants.
    PyObject* default_color;  // (1.0, 1.0, 1.0)
    PyObject* first_two;      // slice(None, 2, None)
    PyObject* circle_defaults;
    PyObject* rectangle_defaults;
    PyObject* circle_code;
    PyObject* rectangle_code;
};

Pool pool;

const StringRecord kStrings[] = {
    identifier(&names::initializing, "_initializing"),
    identifier(&names::is_coroutine, "_is_coroutine"),
    identifier(&names::class_getitem, "__class_getitem__"),
    identifier(&names::spec, "__spec__"),
    identifier(&names::test, "__test__"),
    identifier(&names::asyncio_coroutines, "asyncio.coroutines"),
    identifier(&pool.bottom_right_x, "bottom_right_x"),
    identifier(&pool.bottom_right_y, "bottom_right_y"),
    identifier(&pool.center_x, "center_x"),
    identifier(&pool.center_y, "center_y"),
    identifier(&pool.circle, "circle"),
    identifier(&pool.circle_mask, "circle_mask"),
    identifier(&pool.color, "color"),
    identifier(&pool.cp, "cp"),
    identifier(&pool.cupy, "cupy"),
    identifier(&pool.h, "h"),
    identifier(&pool.image, "image"),
    identifier(&pool.mgrid, "mgrid"),
    identifier(&pool.radius, "radius"),
    identifier(&pool.rect_mask, "rect_mask"),
    identifier(&pool.rectangle, "rectangle"),
    identifier(&pool.return_, "return"),
    identifier(&pool.shape, "shape"),
    identifier(&names::full_name, "tessaro.draw.shape"),
    identifier(&pool.top_left_x, "top_left_x"),
    identifier(&pool.top_left_y, "top_left_y"),
    identifier(&pool.w, "w"),
    identifier(&pool.x_coords, "x_coords"),
    identifier(&pool.y_coords, "y_coords"),
    text(&pool.cp_ndarray, "cp.ndarray"),
    text(&names::source_path, kSourcePath),
    {nullptr, nullptr, 0, 0},
};

// ---------------------------------------------------------------------------
// Shared steps

struct Grid {
    Ref h;
    Ref w;
    Ref y_coords;
    Ref x_coords;
};

// `h, w = image.shape[:2]` at `shape_line`, then
// `y_coords, x_coords = cp.mgrid[0:h, 0:w]` on the next line.
int read_grid(PyObject* image, Grid& grid, FailureSite& site, int shape_line) {
    site.at(shape_line);
    Ref shape(PyObject_GetAttr(image, pool.shape));
    if (!shape) {
        return -1;
    }
    Ref first_two(get_slice(shape.get(), pool.first_two));
    if (!first_two) {
        return -1;
    }
    Ref size[2];
    if (unpack_exact(first_two.get(), size, 2) < 0) {
        return -1;
    }
    grid.h = std::move(size[0]);
    grid.w = std::move(size[1]);

    site.at(shape_line + 1);
    Ref cp(get_global(pool.cp));
    if (!cp) {
        return -1;
    }
    Ref mgrid(PyObject_GetAttr(cp.get(), pool.mgrid));
    if (!mgrid) {
        return -1;
    }
    Ref key(PyTuple_New(2));
    if (!key) {
        return -1;
    }
    PyObject* rows = PySlice_New(pool.zero, grid.h.get(), Py_None);
    if (rows == nullptr) {
        return -1;
    }
    PyTuple_SET_ITEM(key.get(), 0, rows);
    PyObject* columns = PySlice_New(pool.zero, grid.w.get(), Py_None);
    if (columns == nullptr) {
        return -1;
    }
    PyTuple_SET_ITEM(key.get(), 1, columns);
    Ref grids(get_item(mgrid.get(), key.get()));
    if (!grids) {
        return -1;
    }
    Ref planes[2];
    if (unpack_exact(grids.get(), planes, 2) < 0) {
        return -1;
    }
    grid.y_coords = std::move(planes[0]);
    grid.x_coords = std::move(planes[1]);
    return 0;
}

// `image[mask] = color` at `paint_line`, then `return image`.
PyObject* paint(PyObject* image, PyObject* mask, PyObject* color, FailureSite& site,
                int paint_line) {
    site.at(paint_line);
    if (PyObject_SetItem(image, mask, color) < 0) {
        return nullptr;
    }
    site.at(paint_line + 1);
    return Py_NewRef(image);
}

// ---------------------------------------------------------------------------
// circle

// (x_coords - center_x) ** 2 + (y_coords - center_y) ** 2 <= radius ** 2
PyObject* disc_mask(const Grid& grid, PyObject* center_x, PyObject* center_y, PyObject* radius) {
    Ref dx(PyNumber_Subtract(grid.x_coords.get(), center_x));
    if (!dx) {
        return nullptr;
    }
    Ref dx2(PyNumber_Power(dx.get(), pool.two, Py_None));
    if (!dx2) {
        return nullptr;
    }
    dx.reset();
    Ref dy(PyNumber_Subtract(grid.y_coords.get(), center_y));
    if (!dy) {
        return nullptr;
    }
    Ref dy2(PyNumber_Power(dy.get(), pool.two, Py_None));
    if (!dy2) {
        return nullptr;
    }
    dy.reset();
    Ref distance2(PyNumber_Add(dx2.get(), dy2.get()));
    if (!distance2) {
        return nullptr;
    }
    dx2.reset();
    dy2.reset();
    Ref radius2(PyNumber_Power(radius, pool.two, Py_None));
    if (!radius2) {
        return nullptr;
    }
    return PyObject_RichCompare(distance2.get(), radius2.get(), Py_LE);
}

PyObject* circle_body(Ref* arguments, FailureSite& site) {
    PyObject* image = arguments[0].get();
    Grid grid;
    if (read_grid(image, grid, site, 20) < 0) {
        return nullptr;
    }
    site.at(22);
    Ref mask(disc_mask(grid, arguments[1].get(), arguments[2].get(), arguments[3].get()));
    if (!mask) {
        return nullptr;
    }
    return paint(image, mask.get(), arguments[4].get(), site, 23);
}

PyObject* const* const kCircleParameters[] = {&pool.image, &pool.center_x, &pool.center_y,
                                              &pool.radius, &pool.color};
PyObject* const* const kColorDefault[] = {&pool.default_color};

const Signature kCircleSignature = {
    "circle", "tessaro.draw.shape.circle", 4, 4, 5, kCircleParameters, kColorDefault, nullptr, 0,
};

PyObject* circle_wrapper(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_with_bound_arguments<5>(kCircleSignature, args, nargs, kwnames, kSourcePath,
                                        circle_body);
}

constexpr const char kCircleDoc[] =
    "\n"
    "    Draw a circle on the image using CuPy.\n"
    "\n"
    "    Args:\n"
    "        image: cp.ndarray\n"
    "            Target image array (H, W, C)\n"
    "        center_x: int\n"
    "            Pixel X coordinate of the circle center\n"
    "        center_y: int\n"
    "            Pixel Y coordinate of the circle center\n"
    "        radius: int\n"
    "            Circle radius\n"
    "        color: tuple, optional\n"
    "            Circle color (R, G, B), by default (1.0, 1.0, 1.0)\n"
    "    ";
static_assert(sizeof(kCircleDoc) - 1 == 414);

// ---------------------------------------------------------------------------
// rectangle

// (x_coords >= top_left_x) & (x_coords < bottom_right_x)
//   & (y_coords >= top_left_y) & (y_coords < bottom_right_y)
PyObject* box_mask(const Grid& grid, PyObject* top_left_x, PyObject* top_left_y,
                   PyObject* bottom_right_x, PyObject* bottom_right_y) {
    Ref left(PyObject_RichCompare(grid.x_coords.get(), top_left_x, Py_GE));
    if (!left) {
        return nullptr;
    }
    Ref right(PyObject_RichCompare(grid.x_coords.get(), bottom_right_x, Py_LT));
    if (!right) {
        return nullptr;
    }
    Ref columns(PyNumber_And(left.get(), right.get()));
    if (!columns) {
        return nullptr;
    }
    left.reset();
    right.reset();
    Ref top(PyObject_RichCompare(grid.y_coords.get(), top_left_y, Py_GE));
    if (!top) {
        return nullptr;
    }
    Ref upper(PyNumber_And(columns.get(), top.get()));
    if (!upper) {
        return nullptr;
    }
    columns.reset();
    top.reset();
    Ref bottom(PyObject_RichCompare(grid.y_coords.get(), bottom_right_y, Py_LT));
    if (!bottom) {
        return nullptr;
    }
    return PyNumber_And(upper.get(), bottom.get());
}

PyObject* rectangle_body(Ref* arguments, FailureSite& site) {
    PyObject* image = arguments[0].get();
    Grid grid;
    if (read_grid(image, grid, site, 45) < 0) {
        return nullptr;
    }
    site.at(47);
    Ref mask(box_mask(grid, arguments[1].get(), arguments[2].get(), arguments[3].get(),
                      arguments[4].get()));
    if (!mask) {
        return nullptr;
    }
    return paint(image, mask.get(), arguments[5].get(), site, 48);
}

PyObject* const* const kRectangleParameters[] = {&pool.image,          &pool.top_left_x,
                                                 &pool.top_left_y,     &pool.bottom_right_x,
                                                 &pool.bottom_right_y, &pool.color};

const Signature kRectangleSignature = {
    "rectangle", "tessaro.draw.shape.rectangle", 27, 5, 6, kRectangleParameters, kColorDefault,
    nullptr,     0,
};

PyObject* rectangle_wrapper(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return call_with_bound_arguments<6>(kRectangleSignature, args, nargs, kwnames, kSourcePath,
                                        rectangle_body);
}

constexpr const char kRectangleDoc[] =
    "\n"
    "    Draw a rectangle on the image using CuPy.\n"
    "\n"
    "    Args:\n"
    "        image: cp.ndarray\n"
    "            Target image array (H, W, C)\n"
    "        top_left_x: int\n"
    "            Pixel X coordinate of the top-left corner\n"
    "        top_left_y: int\n"
    "            Pixel Y coordinate of the top-left corner\n"
    "        bottom_right_x: int\n"
    "            Pixel X coordinate of the bottom-right corner\n"
    "        bottom_right_y: int\n"
    "            Pixel Y coordinate of the bottom-right corner\n"
    "        color: tuple, optional\n"
    "            Rectangle color (R, G, B), by default (1.0, 1.0, 1.0)\n"
    "    ";
static_assert(sizeof(kRectangleDoc) - 1 == 554);

// ---------------------------------------------------------------------------
// Module statements

PyMethodDef circle_method = {
    "circle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(circle_wrapper)),
    METH_FASTCALL | METH_KEYWORDS, kCircleDoc};
PyMethodDef rectangle_method = {
    "rectangle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rectangle_wrapper)),
    METH_FASTCALL | METH_KEYWORDS, kRectangleDoc};

PyObject* const* const kCircleVariables[] = {
    &pool.image, &pool.center_x, &pool.center_y, &pool.radius,   &pool.color,
    &pool.h,     &pool.w,        &pool.y_coords, &pool.x_coords, &pool.circle_mask};
PyObject* const* const kRectangleVariables[] = {
    &pool.image, &pool.top_left_x, &pool.top_left_y, &pool.bottom_right_x,
    &pool.bottom_right_y, &pool.color, &pool.h, &pool.w, &pool.y_coords, &pool.x_coords,
    &pool.rect_mask};
const int kCircleSteps[] = {20, 21, 22, 23, 24};
const int kRectangleSteps[] = {45, 46, 47, 48, 49};

const CodeDescription kCircleCode = {5, kCircleVariables, 10, 4, &pool.circle, 95, kCircleSteps, 5};
const CodeDescription kRectangleCode = {
    6, kRectangleVariables, 11, 27, &pool.rectangle, 100, kRectangleSteps, 5};

const Annotation kImageAnnotations[] = {
    {&pool.image, &pool.cp_ndarray},
    {&pool.return_, &pool.cp_ndarray},
};

const FunctionDefinition kCircleDefinition = {
    &circle_method, &pool.circle, &pool.circle_code, &pool.circle_defaults, kImageAnnotations, 2,
};
const FunctionDefinition kRectangleDefinition = {
    &rectangle_method, &pool.rectangle,        &pool.rectangle_code,
    &pool.rectangle_defaults, kImageAnnotations, 2,
};

int make_numbers() {
    if (make_once(pool.one, [] { return PyFloat_FromDouble(1.0); }) < 0 ||
        make_once(pool.zero, [] { return PyLong_FromLong(0); }) < 0 ||
        make_once(pool.two, [] { return PyLong_FromLong(2); }) < 0) {
        return -1;
    }
    return 0;
}

int make_constants() {
    if (make_once(pool.default_color,
                  [] { return PyTuple_Pack(3, pool.one, pool.one, pool.one); }) < 0 ||
        make_once(pool.first_two, [] { return PySlice_New(Py_None, pool.two, Py_None); }) < 0 ||
        make_once(pool.circle_defaults, [] { return PyTuple_Pack(1, pool.default_color); }) < 0 ||
        make_once(pool.rectangle_defaults, [] { return PyTuple_Pack(1, pool.default_color); }) <
            0) {
        return -1;
    }
    Ref share(PyDict_New());
    if (!share ||
        make_once(pool.circle_code, [&] { return make_code_object(kCircleCode, share.get()); }) <
            0 ||
        make_once(pool.rectangle_code,
                  [&] { return make_code_object(kRectangleCode, share.get()); }) < 0) {
        return -1;
    }
    return 0;
}

int run_statements(FailureSite& site) {
    site.at(1);
    if (import_module_as(pool.cupy, pool.cp) < 0) {
        return -1;
    }
    site.at(4);
    if (define_function(kCircleDefinition) < 0) {
        return -1;
    }
    site.at(27);
    if (define_function(kRectangleDefinition) < 0) {
        return -1;
    }
    return 0;
}

}  // namespace

const ModuleDescription this_module = {
    "shape",  "tessaro.draw.shape", kSourcePath,     "init tessaro.draw.shape",
    kStrings, make_numbers,         make_constants, run_statements,
};

}  // namespace tessaro::frame

PyMODINIT_FUNC PyInit_shape() { return PyModuleDef_Init(tessaro::frame::module_definition()); }
