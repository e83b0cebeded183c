// tessaro.draw.shape: filled circles and rectangles painted into a GPU image.
//
// Both functions build whole-image coordinate grids with `cp.mgrid`, turn
// them into a boolean mask with element-wise arithmetic and comparisons, and
// write the colour through the mask in one masked assignment. The image is
// changed in place and returned.
#include "frame/python.h"

#include <array>

#include "frame/module.h"

namespace tessaro::shape {

using frame::FailureSite;
using frame::PooledString;
using frame::PooledValue;
using frame::Ref;

// ---------------------------------------------------------------------------
// Fixed external contract
//
// What users and tools see of this module and must keep seeing: the source
// path and lines that its traceback entries and code objects carry, the
// lengths of the code objects' location tables, and the docstrings (the
// names that tracebacks show stand in the records below). Tracebacks, saved
// profiles and documentation refer to them, so they stay as they are when
// the code below changes.

constexpr const char kSourcePath[] = "src/tessaro_source/draw/shape";

// The lines of one shape function: its `def`, then one per body step.
struct ShapeLines {
    int def;
    int shape;  // h, w = image.shape[:2]
    int grid;   // y_coords, x_coords = cp.mgrid[0:h, 0:w]
    int mask;
    int paint;   // image[mask] = color
    int result;  // return image

    constexpr std::array<int, 5> steps() const { return {shape, grid, mask, paint, result}; }
};

constexpr ShapeLines kCircleLines = {
    .def = 4, .shape = 20, .grid = 21, .mask = 22, .paint = 23, .result = 24};
constexpr ShapeLines kRectangleLines = {
    .def = 27, .shape = 45, .grid = 46, .mask = 47, .paint = 48, .result = 49};

constexpr int kCircleLocationTableLength = 95;
constexpr int kRectangleLocationTableLength = 100;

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
// Constant pool

// The strings that the bodies and statements use, one line per string.
struct Strings {
    PooledString cp{"cp"};
    PooledString cupy{"cupy"};
    PooledString mgrid{"mgrid"};
    PooledString shape{"shape"};
};

// The numbers that the bodies use.
struct Numbers {
    PooledValue zero{frame::integer(0)};
    PooledValue two{frame::integer(2)};
};

// Cached constants.
struct Constants {
    PyObject* first_two = nullptr;  // slice(None, 2, None)
};

Strings strings;
Numbers numbers;
Constants constants;

// ---------------------------------------------------------------------------
// Shared steps

struct Grid {
    Ref size[2];    // h, w
    Ref planes[2];  // y_coords (row indices), x_coords (column indices)

    PyObject* y_coords() const { return planes[0].get(); }
    PyObject* x_coords() const { return planes[1].get(); }
};

// `h, w = image.shape[:2]`, then `y_coords, x_coords = cp.mgrid[0:h, 0:w]`.
// Inlined into each body, which then sees that the grid starts out empty.
[[gnu::always_inline]] inline int read_grid(PyObject* image, Grid& grid, FailureSite& site,
                                            const ShapeLines& lines) {
    site.at(lines.shape);
    Ref shape(PyObject_GetAttr(image, strings.shape));
    if (!shape) {
        return -1;
    }
    Ref first_two(frame::get_slice(shape.get(), constants.first_two));
    if (!first_two) {
        return -1;
    }
    if (frame::unpack_exact(first_two.get(), grid.size, 2) < 0) {
        return -1;
    }

    site.at(lines.grid);
    Ref mgrid(frame::get_global_attribute(strings.cp, strings.mgrid));
    if (!mgrid) {
        return -1;
    }
    Ref key(PyTuple_New(2));
    if (!key) {
        return -1;
    }
    PyObject* rows = PySlice_New(numbers.zero, grid.size[0].get(), Py_None);
    if (rows == nullptr) {
        return -1;
    }
    PyTuple_SET_ITEM(key.get(), 0, rows);
    PyObject* columns = PySlice_New(numbers.zero, grid.size[1].get(), Py_None);
    if (columns == nullptr) {
        return -1;
    }
    PyTuple_SET_ITEM(key.get(), 1, columns);
    Ref grids(frame::get_item(mgrid.get(), key.get()));
    if (!grids) {
        return -1;
    }
    return frame::unpack_exact(grids.get(), grid.planes, 2);
}

// `image[mask] = color`, then `return image`.
PyObject* paint(PyObject* image, PyObject* mask, PyObject* color, FailureSite& site,
                const ShapeLines& lines) {
    site.at(lines.paint);
    if (PyObject_SetItem(image, mask, color) < 0) {
        return nullptr;
    }
    site.at(lines.result);
    return Py_NewRef(image);
}

// ---------------------------------------------------------------------------
// circle

// (x_coords - center_x) ** 2 + (y_coords - center_y) ** 2 <= radius ** 2
PyObject* disc_mask(const Grid& grid, PyObject* center_x, PyObject* center_y, PyObject* radius) {
    Ref dx(PyNumber_Subtract(grid.x_coords(), center_x));
    if (!dx) {
        return nullptr;
    }
    Ref dx2(PyNumber_Power(dx.get(), numbers.two, Py_None));
    if (!dx2) {
        return nullptr;
    }
    dx.reset();
    Ref dy(PyNumber_Subtract(grid.y_coords(), center_y));
    if (!dy) {
        return nullptr;
    }
    Ref dy2(PyNumber_Power(dy.get(), numbers.two, Py_None));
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
    Ref radius2(PyNumber_Power(radius, numbers.two, Py_None));
    if (!radius2) {
        return nullptr;
    }
    return PyObject_RichCompare(distance2.get(), radius2.get(), Py_LE);
}

PyObject* circle_body(PyObject* image, PyObject* center_x, PyObject* center_y, PyObject* radius,
                      PyObject* color, FailureSite& site) {
    Grid grid;
    if (read_grid(image, grid, site, kCircleLines) < 0) {
        return nullptr;
    }
    site.at(kCircleLines.mask);
    Ref circle_mask(disc_mask(grid, center_x, center_y, radius));
    if (!circle_mask) {
        return nullptr;
    }
    return paint(image, circle_mask.get(), color, site, kCircleLines);
}

// ---------------------------------------------------------------------------
// rectangle

// (x_coords >= top_left_x) & (x_coords < bottom_right_x)
//   & (y_coords >= top_left_y) & (y_coords < bottom_right_y)
PyObject* box_mask(const Grid& grid, PyObject* top_left_x, PyObject* top_left_y,
                   PyObject* bottom_right_x, PyObject* bottom_right_y) {
    Ref left(PyObject_RichCompare(grid.x_coords(), top_left_x, Py_GE));
    if (!left) {
        return nullptr;
    }
    Ref right(PyObject_RichCompare(grid.x_coords(), bottom_right_x, Py_LT));
    if (!right) {
        return nullptr;
    }
    Ref columns(PyNumber_And(left.get(), right.get()));
    if (!columns) {
        return nullptr;
    }
    left.reset();
    right.reset();
    Ref top(PyObject_RichCompare(grid.y_coords(), top_left_y, Py_GE));
    if (!top) {
        return nullptr;
    }
    Ref upper(PyNumber_And(columns.get(), top.get()));
    if (!upper) {
        return nullptr;
    }
    columns.reset();
    top.reset();
    Ref bottom(PyObject_RichCompare(grid.y_coords(), bottom_right_y, Py_LT));
    if (!bottom) {
        return nullptr;
    }
    return PyNumber_And(upper.get(), bottom.get());
}

PyObject* rectangle_body(PyObject* image, PyObject* top_left_x, PyObject* top_left_y,
                         PyObject* bottom_right_x, PyObject* bottom_right_y, PyObject* color,
                         FailureSite& site) {
    Grid grid;
    if (read_grid(image, grid, site, kRectangleLines) < 0) {
        return nullptr;
    }
    site.at(kRectangleLines.mask);
    Ref rect_mask(box_mask(grid, top_left_x, top_left_y, bottom_right_x, bottom_right_y));
    if (!rect_mask) {
        return nullptr;
    }
    return paint(image, rect_mask.get(), color, site, kRectangleLines);
}

// ---------------------------------------------------------------------------
// Published functions

// The default colour, one pooled tuple for both functions.
constexpr frame::Value kWhite = frame::tuple(frame::real(1.0), frame::real(1.0), frame::real(1.0));

constexpr frame::Parameter kCircleParameters[] = {
    {.name = "image", .annotation = "cp.ndarray"},
    {.name = "center_x"},
    {.name = "center_y"},
    {.name = "radius"},
    {.name = "color", .default_value = kWhite},
};
constexpr const char* kCircleLocals[] = {"h", "w", "y_coords", "x_coords", "circle_mask"};
constexpr std::array kCircleSteps = kCircleLines.steps();

constexpr frame::Function kCircle = {
    .name = "circle",
    .traceback_name = "tessaro.draw.shape.circle",
    .source_path = kSourcePath,
    .parameters = kCircleParameters,
    .locals = kCircleLocals,
    .return_annotation = "cp.ndarray",
    .def_line = kCircleLines.def,
    .step_lines = kCircleSteps,
    .location_table_length = kCircleLocationTableLength,
    .doc = kCircleDoc,
    .body = circle_body,
};

constexpr frame::Parameter kRectangleParameters[] = {
    {.name = "image", .annotation = "cp.ndarray"},
    {.name = "top_left_x"},
    {.name = "top_left_y"},
    {.name = "bottom_right_x"},
    {.name = "bottom_right_y"},
    {.name = "color", .default_value = kWhite},
};
constexpr const char* kRectangleLocals[] = {"h", "w", "y_coords", "x_coords", "rect_mask"};
constexpr std::array kRectangleSteps = kRectangleLines.steps();

constexpr frame::Function kRectangle = {
    .name = "rectangle",
    .traceback_name = "tessaro.draw.shape.rectangle",
    .source_path = kSourcePath,
    .parameters = kRectangleParameters,
    .locals = kRectangleLocals,
    .return_annotation = "cp.ndarray",
    .def_line = kRectangleLines.def,
    .step_lines = kRectangleSteps,
    .location_table_length = kRectangleLocationTableLength,
    .doc = kRectangleDoc,
    .body = rectangle_body,
};

// ---------------------------------------------------------------------------
// Module

const frame::ConstantRecord kCachedConstants[] = {
    {.slot = &constants.first_two,
     .make = [] { return PySlice_New(Py_None, numbers.two, Py_None); }},
};

const frame::Statement kStatements[] = {
    frame::import_as(1, &strings.cupy.object, &strings.cp.object),
    frame::define<kCircle>,
    frame::define<kRectangle>,
};

const frame::ModuleDescription kModule = {
    .short_name = "shape",
    .full_name = "tessaro.draw.shape",
    .source_path = kSourcePath,
    .init_traceback_name = "init tessaro.draw.shape",
    .strings = frame::string_table(strings),
    .numbers = frame::value_table(numbers),
    .constants = kCachedConstants,
    .constant_slots = frame::constant_slots(constants),
    .statements = kStatements,
};

}  // namespace tessaro::shape

PyMODINIT_FUNC PyInit_shape() {
    return PyModuleDef_Init(tessaro::frame::module_definition(tessaro::shape::kModule));
}
