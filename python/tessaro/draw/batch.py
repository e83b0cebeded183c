"""Many boxes or discs in one call, filled or outlined.

``rectangles`` and ``circles`` paint a batch of shapes into an image in
place and return the image. Each shape paints exactly the pixels that one
call of ``tessaro.draw.shape.rectangle`` or ``circle`` paints, with the same
colour conversion, and the shapes are painted in the order given, so that
where two overlap the later one shows: the picture is the one that the same
single-shape calls, one after another, leave. An outline of thickness t
(``thickness`` >= 1) is the filled shape less the same shape shrunk by t.

The rules both functions share:

- ``image`` is a CuPy array laid out (H, W, C) or (H, W), of any sample
  type.
- Coordinates are ints or floats, in a list of rows, a NumPy array or a
  CuPy array (whose numbers are read to the host: a few bytes per shape).
  Shapes may reach beyond the image and are clipped to it; a NaN coordinate
  or radius paints nothing, an infinite box corner or radius reaches to the
  image's edge, and an infinite centre with a finite radius paints nothing.
- ``colors`` is decided by its rank, never by broadcasting: a number is
  every channel of every shape; a 1-D sequence of C numbers (C = the
  image's channels) is one colour for every shape, even when there are C
  shapes; an (N, C) array-like is one colour per shape. A 2-D image takes a
  number, or N numbers, one per shape. The values are converted to the
  image's sample type as the single-shape functions convert their
  ``color``: neither scaled nor reordered.
- ``thickness`` is an ``int``: negative (the default -1) fills the shapes,
  1 or more draws their outlines that many pixels thick, growing inwards.
- Unlike the single-shape functions, which check nothing, these check every
  argument before they paint anything: a refused argument raises
  ValueError or TypeError with a message that names it and the form it
  should have, and leaves the image untouched. A colour that the image's
  sample type cannot hold (300 on ``uint8``), which a single-shape call
  refuses as it paints, is a ValueError here too, before anything is
  painted. An empty batch (N = 0) returns the image unchanged.

The work is in proportion to each shape's bounding box, not to the image:
every shape is painted through a view of the image cut to its box, and a
disc's mask is computed on grids of that box alone. On CuPy a filled box is
one device operation (a copy of its colour into the view), an outlined box
at most four (one per side), and a disc or ring about ten, with one read of
the count of its pixels back to the host, which CuPy's masked assignment
makes; a call adds the transfer of the coordinates to the host and of the
colours to the device.

The module imports ``cupy`` when it loads, as the extension modules do, so
the backend is chosen first (``tessaro.testing.use_cupy_or_standin``).
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import cupy as cp
import numpy as np
import numpy.typing as npt

__all__ = ["rectangles", "circles"]

# The colour of shape i: a device array of the image's sample type.
_Colour = Callable[[int], Any]


def rectangles(
    image: cp.ndarray,
    boxes: npt.ArrayLike,
    colors: npt.ArrayLike = 1.0,
    thickness: int = -1,
) -> cp.ndarray:
    """Paint N axis-aligned boxes into ``image`` in place and return it.

    ``boxes`` holds N rows ``(top_left_x, top_left_y, bottom_right_x,
    bottom_right_y)``, an (N, 4) array-like (``[]`` is no box). Filled (a
    negative ``thickness``), box i paints exactly the pixels that
    ``rectangle(image, *boxes[i], color_i)`` paints: pixel (x, y) when
    top_left_x <= x < bottom_right_x and top_left_y <= y < bottom_right_y,
    so the bottom-right corner is left out and corners given the other way
    round paint nothing. An outline of thickness t >= 1 is those pixels less
    the pixels of the box ``(top_left_x + t, top_left_y + t,
    bottom_right_x - t, bottom_right_y - t)``; a box too thin to have that
    inner box is filled.

    ``colors`` is one number, one colour of C numbers for every box, or N
    colours (an (N, C) array-like); on a 2-D image one number or N numbers.
    The boxes are painted in order, the later over the earlier.

    Raises ValueError for ``boxes`` that are not (N, 4), colours that do not
    match N or the channel count or do not fit the image's sample type, an
    image that is not 2-D or 3-D and a ``thickness`` of 0; TypeError for
    numbers that are not ints or floats, a ``thickness`` that is not an
    ``int`` and an image that is not a CuPy array. The image is then left as
    it was.
    """
    inset = _thickness(thickness)
    height, width, channels = _image_form(image)
    corners, _ = _coordinates(
        boxes, "boxes", 4, "(top_left_x, top_left_y, bottom_right_x, bottom_right_y)"
    )
    colour = _colours(colors, len(corners), channels, image)
    if len(corners) == 0:
        return image
    with np.errstate(invalid="ignore", over="ignore"):
        x0, y0, x1, y1 = corners.astype(np.float64).T
        outer = _spans(x0, x1, width, y0, y1, height)
        inner = outer
        if inset > 0:
            t = _as_float(inset)
            inner = _spans(x0 + t, x1 - t, width, y0 + t, y1 - t, height)
    for i, (left, right, top, bottom) in enumerate(outer):
        if left == right:
            continue
        paint = colour(i)
        if inset < 0 or inner[i][0] == inner[i][1]:
            image[top:bottom, left:right] = paint
            continue
        # The outline: the rows above and below the inner box, and the
        # columns beside it. Each band is a view of the image.
        in_left, in_right, in_top, in_bottom = inner[i]
        if top < in_top:
            image[top:in_top, left:right] = paint
        if in_bottom < bottom:
            image[in_bottom:bottom, left:right] = paint
        if left < in_left:
            image[in_top:in_bottom, left:in_left] = paint
        if in_right < right:
            image[in_top:in_bottom, in_right:right] = paint
    return image


def circles(
    image: cp.ndarray,
    centers: npt.ArrayLike,
    radii: npt.ArrayLike,
    colors: npt.ArrayLike = 1.0,
    thickness: int = -1,
) -> cp.ndarray:
    """Paint N discs into ``image`` in place and return it.

    ``centers`` holds N rows ``(center_x, center_y)``, an (N, 2) array-like
    (``[]`` is no disc); ``radii`` is one number for every disc or N
    numbers. Filled (a negative ``thickness``), disc i paints exactly the
    pixels that ``circle(image, *centers[i], radii[i], color_i)`` paints:
    pixel (x, y) when (x - center_x)² + (y - center_y)² <= radius², so the
    boundary is included and a negative radius paints as its absolute value
    R. A ring of thickness t >= 1 is that disc less the disc of radius
    R - t; where R - t <= 0 nothing is taken away, so a ring as thick as its
    radius is the whole disc.

    ``colors`` is one number, one colour of C numbers for every disc, or N
    colours (an (N, C) array-like); on a 2-D image one number or N numbers.
    The discs are painted in order, the later over the earlier.

    Raises ValueError for ``centers`` that are not (N, 2), radii or colours
    that do not match N or the channel count, colours that do not fit the
    image's sample type, an image that is not 2-D or 3-D and a
    ``thickness`` of 0; TypeError for numbers that are not ints or
    floats, a ``thickness`` that is not an ``int`` and an image that is not
    a CuPy array. The image is then left as it was.
    """
    inset = _thickness(thickness)
    height, width, channels = _image_form(image)
    points, from_array = _coordinates(centers, "centers", 2, "(center_x, center_y)")
    count = len(points)
    # Each centre as the numbers a single call would be given: NumPy
    # scalars of the array's own type from an array, Python numbers from a
    # list.
    point_values = list(zip(*points.T)) if from_array else points.tolist()
    lengths, radius_values = _radii(radii, count)
    colour = _colours(colors, count, channels, image)
    if count == 0:
        return image
    with np.errstate(invalid="ignore", over="ignore"):
        cx, cy = points.astype(np.float64).T
        reach = np.abs(np.broadcast_to(lengths.astype(np.float64), (count,)))
        unknown = np.isnan(cx) | np.isnan(cy) | np.isnan(reach)
        # The bounding box of each disc, with a margin for the rounding of
        # the squares in the mask (the radius squared in float16 is within
        # 1/2000 of the exact value).
        margin = 2 + reach / 1000
        columns = _bounds(cx - reach - margin, cx + reach + margin, width, unknown)
        rows = _bounds(cy - reach - margin, cy + reach + margin, height, unknown)
    # The column and row indices of the image, as the grids of `circle`
    # hold them; each disc takes the part of them that its box spans.
    xs = cp.arange(width)
    ys = cp.arange(height).reshape(height, 1)
    with np.errstate(invalid="ignore", over="ignore"):
        for i in range(count):
            if unknown[i]:
                continue
            center_x, center_y = point_values[i]
            radius = radius_values(i)
            reach_squared = _square(radius)
            if reach_squared == math.inf:
                # The disc takes in every pixel, even at an infinite
                # distance (inf <= inf).
                left, right, top, bottom = 0, width, 0, height
            else:
                (left, right), (top, bottom) = columns[i], rows[i]
            if left >= right or top >= bottom:
                continue
            hole: Any = None
            if 0 < inset < float(reach[i]):
                hole = abs(radius) - inset
            mask = _disc_mask(xs[left:right] - center_x, ys[top:bottom] - center_y,
                              reach_squared, hole)
            image[top:bottom, left:right][mask] = colour(i)
            # One disc's temporaries at a time.
            del mask
    return image


def _disc_mask(dx: Any, dy: Any, reach_squared: Any, hole: Any) -> Any:
    """The pixels of the disc on its box, as `circle` computes them: the
    squared distances (x offsets first) compared with the squared radius;
    for a ring, less the disc of radius `hole` (given when positive). The
    squared distances are released on return, before the paint."""
    d2 = dx**2 + dy**2
    mask = d2 <= reach_squared
    if hole is not None:
        mask = mask & (d2 > _square(hole))
    return mask


# ---------------------------------------------------------------------------
# Arguments


def _thickness(thickness: object) -> int:
    if not isinstance(thickness, int) or isinstance(thickness, bool):
        raise TypeError(f"thickness must be an int, got {type(thickness).__name__}")
    if thickness == 0:
        raise ValueError("thickness must be negative (filled) or at least 1 (an outline), got 0")
    return thickness


def _image_form(image: object) -> tuple[int, int, int | None]:
    """Height, width and channel count (None for a 2-D image)."""
    if not isinstance(image, cp.ndarray):
        raise TypeError(f"image must be a cupy.ndarray, got {type(image).__name__}")
    shape = image.shape
    if len(shape) == 2:
        return shape[0], shape[1], None
    if len(shape) == 3:
        return shape[0], shape[1], shape[2]
    raise ValueError(f"image must be (H, W) or (H, W, C), got shape {shape}")


def _host(value: object, name: str) -> tuple[np.ndarray[Any, Any], bool]:
    """`value` as a host array, and whether it was an array (whose scalars
    are NumPy's) rather than Python numbers."""
    if isinstance(value, cp.ndarray):
        return cp.asnumpy(value), True
    if isinstance(value, (np.ndarray, np.generic)):
        return np.asarray(value), True
    try:
        return np.asarray(value), False
    except ValueError as error:
        raise ValueError(f"{name} must be an array-like of numbers: {error}") from None


def _real(value: object, name: str) -> tuple[np.ndarray[Any, Any], bool]:
    """`_host`, for ints and floats. Python ints beyond 64 bits, which NumPy
    keeps as objects, become floats (infinite beyond the floats' range): no
    pixel tells them apart."""
    host, from_array = _host(value, name)
    if host.dtype.kind == "O" and not from_array:
        items = host.ravel().tolist()
        if all(type(item) in (int, float) for item in items):
            host = np.array([_as_float(item) for item in items], np.float64).reshape(host.shape)
    return host, from_array


def _check_real(host: np.ndarray[Any, Any], name: str) -> None:
    if host.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold ints or floats, got dtype {host.dtype}")


def _coordinates(value: npt.ArrayLike, name: str, columns: int, row: str
                 ) -> tuple[np.ndarray[Any, Any], bool]:
    """The (N, columns) host array of `value`, and whether it was an array."""
    host, from_array = _real(value, name)
    if host.shape == (0,):
        host = host.reshape(0, columns)
    if host.ndim != 2 or host.shape[1] != columns:
        raise ValueError(f"{name} must be (N, {columns}): N rows {row}, got shape {host.shape}")
    _check_real(host, name)
    return host, from_array


def _radii(value: npt.ArrayLike, count: int) -> tuple[np.ndarray[Any, Any], Callable[[int], Any]]:
    """The radii as a host array (0-d or (N,)), and the radius of disc i."""
    host, from_array = _real(value, "radii")
    if host.ndim > 1 or (host.ndim == 1 and host.shape[0] != count):
        raise ValueError(
            f"radii must be one number or N = {count} numbers, got shape {host.shape}"
        )
    _check_real(host, "radii")
    values: Any = host if from_array else host.tolist()
    if host.ndim == 0:
        shared = values[()] if from_array else values
        return host, lambda i: shared
    return host, values.__getitem__


def _colours(colors: npt.ArrayLike, count: int, channels: int | None, image: Any) -> _Colour:
    """Checks the form of `colors` and converts them to the image's sample
    type, as a masked assignment of `colors` (or of one row of it) into the
    image converts them: a host value with ``numpy.array(value,
    dtype=image.dtype)``, a device array with ``astype``. Returns the colour
    of shape i, on the device."""
    given: Any = colors
    on_device = isinstance(given, cp.ndarray)
    if on_device:
        shape = given.shape
    else:
        host, _ = _host(colors, "colors")
        if host.dtype.kind not in "biufc":
            raise TypeError(f"colors must be numbers, got dtype {host.dtype}")
        shape = host.shape
    if channels is None:
        per_shape = len(shape) == 1
        if len(shape) > 1 or (per_shape and shape[0] != count):
            raise ValueError(
                f"colors for a 2-D image must be one number or N = {count} numbers, "
                f"got shape {shape}"
            )
    else:
        # No colours for no shapes may be written [], as no boxes may.
        per_shape = shape == (count, channels) or (count == 0 and shape == (0,))
        if not (per_shape or len(shape) == 0 or shape == (channels,)):
            raise ValueError(
                f"colors must be one number, one colour of C = {channels} numbers, or "
                f"(N, C) = ({count}, {channels}) colours, one per shape, got shape {shape}"
            )
    if on_device:
        device = given.astype(image.dtype, copy=False)
    else:
        try:
            converted = np.array(colors, dtype=image.dtype)
        except (OverflowError, ValueError, TypeError) as error:
            raise ValueError(
                f"colors do not convert to the image's {image.dtype} samples: {error}"
            ) from None
        device = cp.asarray(converted)
    if per_shape:
        return lambda i: device[i]
    return lambda i: device


# ---------------------------------------------------------------------------
# Extents


def _as_float(value: int) -> float:
    try:
        return float(value)
    except OverflowError:
        return math.inf


def _square(value: Any) -> Any:
    """``value ** 2`` as `circle` computes it for its radius, except where
    that raises or gives a Python int beyond what CuPy compares with: a
    float then, infinite where it overflows."""
    try:
        squared = value**2
    except OverflowError:
        return math.inf
    if type(squared) is int and squared >= 1 << 64:
        return _as_float(squared)
    return squared


def _clipped_ceil(values: np.ndarray[Any, Any], size: int) -> np.ndarray[Any, Any]:
    clipped: np.ndarray[Any, Any] = np.clip(np.ceil(values), 0, size)
    return clipped


def _spans(x0: np.ndarray[Any, Any], x1: np.ndarray[Any, Any], width: int,
           y0: np.ndarray[Any, Any], y1: np.ndarray[Any, Any], height: int
           ) -> list[tuple[int, int, int, int]]:
    """(left, right, top, bottom) of the pixels with x0 <= x < x1 and
    y0 <= y < y1, clipped to the image; (0, 0, 0, 0) where there are none.

    For an integer x, x0 <= x exactly when ceil(x0) <= x, and x < x1
    exactly when x < ceil(x1); NaN bounds contain nothing."""
    left, right = _clipped_ceil(x0, width), _clipped_ceil(x1, width)
    top, bottom = _clipped_ceil(y0, height), _clipped_ceil(y1, height)
    some = (left < right) & (top < bottom)
    extents = np.where(some[:, None], np.stack([left, right, top, bottom], axis=1), 0)
    return [(a, b, c, d) for a, b, c, d in extents.astype(np.intp).tolist()]


def _bounds(low: np.ndarray[Any, Any], high: np.ndarray[Any, Any], size: int,
            unknown: np.ndarray[Any, Any]) -> list[tuple[int, int]]:
    """[floor(low), ceil(high) + 1) clipped to 0..size, as (start, stop)."""
    start = np.clip(np.floor(low), 0, size)
    stop = np.clip(np.ceil(high) + 1, 0, size)
    both = np.stack([start, stop], axis=1)
    # NaN: a NaN coordinate (`unknown`), or an infinite centre and radius,
    # whose discs take no box or the whole image.
    both[unknown | np.isnan(both).any(axis=1)] = 0
    return [(a, b) for a, b in both.astype(np.intp).tolist()]
