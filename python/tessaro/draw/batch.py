"""Many shapes in one call: boxes, discs, lines, text and masks.

``rectangles``, ``circles``, ``lines``, ``texts`` and ``masks`` paint a
batch of shapes into an image in place and return the image, each shape
with its colour stored or blended with weight ``alpha`` (x + alpha * (c -
x), keyword-only), and with ``frames``, into the frames of a stack
(B, H, W[, C]) that the shapes name. ``rectangles`` and ``circles`` paint a
batch of shapes into an image in place and return the image. Each shape
paints exactly the pixels that one call of ``tessaro.draw.shape.rectangle``
or ``circle`` paints, with the same colour conversion, and the shapes are
painted in the order given, so that where two overlap the later one shows:
the picture is the one that the same single-shape calls, one after
another, leave. An outline of thickness t
(``thickness`` >= 1) is the filled shape less the same shape shrunk by t.

The rules both functions share:

- ``image`` is a CuPy array laid out (H, W, C) or (H, W), of any sample
  type, or a writable NumPy array of numbers (bools, integers, floats,
  complex numbers) in host memory, with any strides.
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

A call is one kernel launch, whatever N is: the arguments are checked and
each shape's few numbers (its rows or corners, the squares of its radius
in the number types ``circle`` uses, its flags) worked out on the host,
then the kernel paints every row of the image, each row's segments owned by
one thread that applies the shapes in order, writing only the spans of
their pixels. On a GPU (CuPy's ``RawModule``, compiled at first use and
launched on the current stream) a call makes at most 4 launches and 2
uploads (the table of shapes and the colours): 1 launch for host
coordinates and colours, plus 1 to convert colours given as a CuPy array;
it reads nothing back, but for coordinates or radii given as CuPy arrays,
which are read once each. An empty batch makes no device operation. On a
NumPy image, or on the NumPy stand-in for CuPy, the same kernel runs on the
host (``tessaro.draw._raster``), on a pool of threads, without the
interpreter lock: for 100 detection-sized boxes or discs on a 1280 × 720 × 3
uint8 image, a quarter to three quarters of the time of OpenCV's
``cv2.rectangle`` or ``cv2.circle`` called for each shape.

The module imports ``cupy`` when it loads, as the extension modules do, so
the backend is chosen first (``tessaro.testing.use_cupy_or_standin``).
"""

from __future__ import annotations

import math
import threading
from collections.abc import Sequence
from importlib import resources
from typing import Any

import cupy as cp
import numpy as np
import numpy.typing as npt

__all__ = ["rectangles", "circles", "lines", "texts", "masks"]

# The images the functions paint: a CuPy array, or a NumPy array in host
# memory.
_Image = Any


def rectangles(
    image: cp.ndarray,
    boxes: npt.ArrayLike,
    colors: npt.ArrayLike = 1.0,
    thickness: int = -1,
    *,
    alpha: float = 1.0,
    frames: npt.ArrayLike | None = None,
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
    image that is not 2-D or 3-D or not writable and a ``thickness`` of 0;
    TypeError for numbers that are not ints or floats, a ``thickness`` that
    is not an ``int`` and an image that is not a CuPy or NumPy array of
    numbers. The image is then left as it was.

    >>> import numpy as np
    >>> image = np.zeros((4, 6), np.uint8)
    >>> _ = rectangles(image, [(1, 0, 5, 4)], 7, thickness=1)
    >>> image
    array([[0, 7, 7, 7, 7, 0],
           [0, 7, 0, 0, 7, 0],
           [0, 7, 0, 0, 7, 0],
           [0, 7, 7, 7, 7, 0]], dtype=uint8)
    """
    plan = _Plan(image, frames is not None)
    plan.add(*_box_part(plan, boxes, colors, thickness, alpha, frames))
    plan.run()
    return image


def circles(
    image: cp.ndarray,
    centers: npt.ArrayLike,
    radii: npt.ArrayLike,
    colors: npt.ArrayLike = 1.0,
    thickness: int = -1,
    *,
    alpha: float = 1.0,
    frames: npt.ArrayLike | None = None,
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
    radius is the whole disc. Radii given as NumPy numbers (an array, or a
    list of NumPy scalars) are squared in their own type, as ``circle``
    squares a NumPy radius.

    ``colors`` is one number, one colour of C numbers for every disc, or N
    colours (an (N, C) array-like); on a 2-D image one number or N numbers.
    The discs are painted in order, the later over the earlier.

    Raises ValueError for ``centers`` that are not (N, 2), radii or colours
    that do not match N or the channel count, colours that do not fit the
    image's sample type, an image that is not 2-D or 3-D or not writable and
    a ``thickness`` of 0; TypeError for numbers that are not ints or floats,
    a ``thickness`` that is not an ``int`` and an image that is not a CuPy or
    NumPy array of numbers. The image is then left as it was.

    >>> import numpy as np
    >>> image = np.zeros((5, 5), np.uint8)
    >>> _ = circles(image, [(2, 2)], 2, 1)
    >>> image
    array([[0, 0, 1, 0, 0],
           [0, 1, 1, 1, 0],
           [1, 1, 1, 1, 1],
           [0, 1, 1, 1, 0],
           [0, 0, 1, 0, 0]], dtype=uint8)
    """
    plan = _Plan(image, frames is not None)
    plan.add(*_disc_part(plan, centers, radii, colors, thickness, alpha, frames))
    plan.run()
    return image


def lines(
    image: cp.ndarray,
    segments: npt.ArrayLike,
    colors: npt.ArrayLike = 1.0,
    thickness: int = 1,
    *,
    alpha: float = 1.0,
    frames: npt.ArrayLike | None = None,
) -> cp.ndarray:
    """Paint N line segments into ``image`` in place and return it.

    ``segments`` holds N rows ``(x0, y0, x1, y1)``, an (N, 4) array-like.
    The end points are rounded half to even to whole pixels, and pixel
    (x, y) is painted when the distance from the point (x + s, y + s) to the
    segment is less than t/2, with t the ``thickness`` (an int >= 1) and
    s = 0 for an odd t, 0.5 for an even one: a horizontal or vertical
    segment covers exactly t pixels across, both end points are painted with
    round caps, a line of thickness 1 has no gaps at any angle, the end
    points' order does not matter, and a segment of length 0 is a dot.

    ``colors``, ``alpha`` and ``frames`` are as for ``rectangles``; the
    segments are painted in order, the later over the earlier.

    >>> import numpy as np
    >>> image = np.zeros((5, 7), np.uint8)
    >>> _ = lines(image, [(1, 1, 5, 3)], 1)
    >>> image
    array([[0, 0, 0, 0, 0, 0, 0],
           [0, 1, 1, 0, 0, 0, 0],
           [0, 0, 1, 1, 1, 0, 0],
           [0, 0, 0, 0, 1, 1, 0],
           [0, 0, 0, 0, 0, 0, 0]], dtype=uint8)
    """
    plan = _Plan(image, frames is not None)
    plan.add(*_line_part(plan, segments, colors, thickness, alpha, frames))
    plan.run()
    return image


def texts(
    image: cp.ndarray,
    origins: npt.ArrayLike,
    strings: Sequence[str],
    colors: npt.ArrayLike = 1.0,
    *,
    size: int = 16,
    font: Any = None,
    background: npt.ArrayLike | None = None,
    padding: int = 2,
    alpha: float = 1.0,
    frames: npt.ArrayLike | None = None,
) -> cp.ndarray:
    """Write N strings into ``image`` in place and return it.

    ``origins`` holds N rows ``(x, y)``, rounded half to even to whole
    pixels; ``strings`` is a sequence of N ``str``. Each string is
    rasterised on the host by Pillow's FreeType fonts and placed as
    ``PIL.ImageDraw.Draw(im).text((x, y), string, font=font)`` places it;
    its pixels blend towards its colour with the weight coverage / 255 *
    ``alpha``. ``font`` is None (Pillow's ``ImageFont.load_default(size)``),
    a path to a TrueType or OpenType file (opened at ``size``), or a
    ``PIL.ImageFont.FreeTypeFont`` (which keeps its own size). With
    ``background`` (colours by the rank rules of ``colors``), each string is
    first given a filled box: its ``textbbox`` grown by ``padding`` pixels
    on every side, painted as ``rectangles`` paints, with the same
    ``alpha``. Strings are painted in order, each over its own box and over
    the strings and boxes before it. Rasterised strings are kept in a cache
    of 4,096 (by font and string), and one call uploads the coverage of all
    its strings at once.
    """
    from tessaro.draw import _text

    plan = _Plan(image, frames is not None)
    extent = _integer(padding, "padding", 0)
    typeface = _text.resolve_font(font, size)
    records, colours, boxes = _text_part(plan, origins, strings, colors, typeface, alpha, frames)
    if background is None:
        plan.add(records, colours)
    else:
        grown = boxes + np.array([-extent, -extent, extent, extent])
        # String by string: its box, then the string over it.
        _interleave(plan, _box_part(plan, grown, background, -1, alpha, frames), (records, colours))
    plan.run()
    return image


def masks(
    image: cp.ndarray,
    masks: npt.ArrayLike,
    colors: npt.ArrayLike = 1.0,
    *,
    alpha: float = 0.5,
    frames: npt.ArrayLike | None = None,
) -> cp.ndarray:
    """Blend N masks into ``image`` in place and return it.

    ``masks`` is an (N, H, W) boolean array on the host or the device with
    the image's H and W; mask i blends colour i (by the rank rules of
    ``rectangles``) with weight ``alpha`` where it is true, the masks in
    order, the later over the earlier.
    """
    plan = _Plan(image, frames is not None)
    stack = plan.stack
    given: Any = masks
    on_device = isinstance(given, cp.ndarray)
    chosen = given if on_device else np.asarray(given)
    if chosen.dtype != np.bool_:
        raise TypeError(f"masks must be booleans, got dtype {chosen.dtype}")
    if chosen.ndim != 3 or chosen.shape[1:] != (stack.height, stack.width):
        raise ValueError(
            f"masks must be (N, H, W) = (N, {stack.height}, {stack.width}), got shape "
            f"{chosen.shape}"
        )
    count = chosen.shape[0]
    weight = _alpha(alpha, stack)
    indices = _frames(frames, count, stack)
    colours, per_shape = _colours(colors, count, stack.channels, stack.image)
    records = _new_records(count, _MASK, weight, indices, per_shape)
    if count and weight > 0:
        if on_device and isinstance(stack.image, np.ndarray):
            chosen = cp.asnumpy(chosen)
            on_device = False
        contiguous = (cp.ascontiguousarray if on_device else np.ascontiguousarray)(chosen)
        offset = plan.add_bytes(contiguous.view(np.uint8))
        plane = stack.height * stack.width
        records[:, _BOTTOM] = stack.height
        records[:, _OWN] = offset + plane * np.arange(count)
        records[:, _OWN + 1] = stack.width
        records[:, _OWN + 2] = 1
    plan.add(records, colours)
    plan.run()
    return image


# ---------------------------------------------------------------------------
# The launch

# Each thread of a launch owns a segment of one row and applies every shape
# to it in order. On the host a thread owns a whole row and a block is a
# few rows, so that the pool's threads share the rows; on a device a thread
# owns 64 columns and a block is 128 threads.
_HOST_ROWS_PER_BLOCK = 16
_DEVICE_SEGMENT = 64
_DEVICE_BLOCK = 128

_module: Any = None
_functions: dict[str, Any] = {}
_loading = threading.Lock()


def _kernel_source() -> str:
    return resources.files("tessaro.draw").joinpath("raster_kernels.cu").read_text()


def _device_function(name: str) -> Any:
    """The kernel `name` compiled for the device, at its first use."""
    function = _functions.get(name)
    if function is None:
        global _module
        with _loading:
            if _module is None:
                # The source includes raster_lines.cu from the same folder.
                folder = str(resources.files("tessaro.draw"))
                _module = cp.RawModule(code=_kernel_source(), options=("-I" + folder,))
            function = _functions.setdefault(name, _module.get_function(name))
    return function


def _on_host(image: _Image) -> bool:
    """Whether `image`'s memory is host memory: a NumPy array, or a device
    array of a CuPy whose kernels run on the host (the NumPy stand-in)."""
    if isinstance(image, np.ndarray):
        return True
    _device_function("tessaro_paint")
    return bool(getattr(_module, "runs_on_host", False))


def _launch(image: _Image, name: str, grid: int, block: int, args: tuple[Any, ...]) -> None:
    """The one call that runs a kernel: on the host build for a NumPy image,
    else as a CuPy RawKernel on the image's device."""
    if isinstance(image, np.ndarray):
        from tessaro.draw import _raster

        _raster.launch(name, (grid,), (block,), args)
    else:
        _device_function(name)((grid,), (block,), args)


# A record's words (the kernels' RecordWord) and its kinds (ShapeKind).
_RECORD_WORDS = 12
_TOP, _BOTTOM, _KIND, _FRAME, _COLOUR, _ALPHA, _OWN = range(7)
_BOX, _DISC, _LINE, _COVERAGE, _MASK = 1, 2, 3, 4, 5
# The kernels' SampleKind, by NumPy's dtype kind.
_SAMPLE_KINDS = {"b": 0, "i": 1, "u": 2, "f": 3, "c": 4}


class _Stack:
    """The image as a stack of frames: their count, height, width, channels
    (None for grey images) and sample type."""

    __slots__ = ("image", "frames", "height", "width", "channels", "dtype")

    def __init__(self, image: _Image, framed: bool) -> None:
        self.image = image
        self.frames, self.height, self.width, self.channels = _image_form(image, framed)
        self.dtype = image.dtype


class _Plan:
    """What one launch paints, in order: parts of records, each with its
    rows of colours (in the image's sample type) and the bytes they read
    (coverage, masks). `run` uploads the records, the colours and the bytes,
    one copy each, and launches the kernel once."""

    def __init__(self, image: _Image, framed: bool) -> None:
        self.stack = _Stack(image, framed)
        self.framed = framed
        self.records: list[np.ndarray[Any, Any]] = []
        self.colours: list[Any] = []
        self.colour_count = 0
        self.extra: list[np.ndarray[Any, Any]] = []
        self.extra_size = 0

    def add(self, records: np.ndarray[Any, Any], colours: Any) -> None:
        """Appends `records` (their colour words counted from their own
        colours' first row) and `colours`, a (K, C) array. Records of
        weight 0 change nothing and are left out."""
        if len(records) == 0 or records[0, _ALPHA] == 0:
            return
        records[:, _COLOUR] += self.colour_count
        self.records.append(records)
        self.colours.append(colours)
        self.colour_count += len(colours)

    def add_bytes(self, data: Any) -> int:
        """Appends `data`, a C-ordered uint8 array (on the device only as the
        plan's one piece), to the bytes the records read; returns its
        offset."""
        offset = self.extra_size
        self.extra.append(data.reshape(-1))
        self.extra_size += data.size
        return offset

    def run(self) -> None:
        stack = self.stack
        if not self.records or stack.height == 0 or stack.width == 0:
            return
        image = stack.image
        on_device = not isinstance(image, np.ndarray)
        records: Any = self.records[0] if len(self.records) == 1 else np.concatenate(self.records)
        if len(self.colours) == 1:
            colours: Any = self.colours[0]
        else:
            colours = np.concatenate([cp.asnumpy(c) for c in self.colours])
        extra: Any = None
        if self.extra:
            extra = self.extra[0] if len(self.extra) == 1 else np.concatenate(self.extra)
            if not on_device and not isinstance(extra, np.ndarray):
                extra = cp.asnumpy(extra)
        if on_device:
            records = cp.asarray(records)
            if isinstance(colours, np.ndarray):
                colours = cp.asarray(colours)
            if isinstance(extra, np.ndarray):
                extra = cp.asarray(extra)
        elif not isinstance(colours, np.ndarray):
            colours = cp.asnumpy(colours)
        if extra is None:
            # No bytes to read: any array serves as the pointer.
            extra = records
        item = stack.dtype.itemsize
        strides = image.strides
        channels = stack.channels or 1
        framed = self.framed
        frame_stride = strides[0] if framed else 0
        row, column = strides[framed], strides[framed + 1]
        channel_stride = strides[framed + 2] if stack.channels is not None else item
        colour_channel_stride = item if colours.shape[1] == channels else 0
        if _on_host(image):
            segment, block = stack.width, _HOST_ROWS_PER_BLOCK
            threads = stack.frames * stack.height
        else:
            segment, block = _DEVICE_SEGMENT, _DEVICE_BLOCK
            threads = stack.frames * stack.height * -(-stack.width // segment)
        i64 = np.int64
        args = (
            image,
            i64(stack.frames),
            i64(stack.height),
            i64(stack.width),
            i64(channels),
            i64(frame_stride),
            i64(row),
            i64(column),
            i64(channel_stride),
            i64(item),
            i64(_SAMPLE_KINDS[stack.dtype.kind]),
            records,
            i64(len(records)),
            colours,
            i64(len(colours)),
            i64(colours.shape[1] * item if colour_channel_stride else item),
            i64(colour_channel_stride),
            extra,
            i64(self.extra_size),
            i64(segment),
        )
        _launch(image, "tessaro_paint", -(-threads // block), block, args)


def _new_records(
    count: int, kind: int, alpha: float, frames: np.ndarray[Any, Any] | int, per_shape: bool
) -> np.ndarray[Any, Any]:
    """`count` records of `kind` with their weight, frames and colour rows
    (row i for shape i, or row 0 for all); the rest of each is for the
    caller."""
    records = np.zeros((count, _RECORD_WORDS), np.int64)
    records[:, _KIND] = kind
    records[:, _FRAME] = frames
    records[:, _ALPHA] = np.float64(alpha).view(np.int64)
    if per_shape:
        records[:, _COLOUR] = np.arange(count)
    return records


def _box_part(
    plan: _Plan,
    boxes: npt.ArrayLike,
    colors: npt.ArrayLike,
    thickness: object,
    alpha: object,
    frames: object,
) -> tuple[np.ndarray[Any, Any], Any]:
    """The records and colours of `rectangles`' boxes, its arguments checked."""
    inset = _thickness(thickness)
    stack = plan.stack
    corners, _ = _coordinates(
        boxes, "boxes", 4, "(top_left_x, top_left_y, bottom_right_x, bottom_right_y)"
    )
    weight = _alpha(alpha, stack)
    indices = _frames(frames, len(corners), stack)
    colours, per_shape = _colours(colors, len(corners), stack.channels, stack.image)
    records = _new_records(len(corners), _BOX, weight, indices, per_shape)
    records[:, [_TOP, _BOTTOM, 6, 7, 8, 9, 10, 11]] = _box_table(
        corners, inset, stack.width, stack.height
    )
    return records, colours


def _line_part(
    plan: _Plan,
    segments: npt.ArrayLike,
    colors: npt.ArrayLike,
    thickness: object,
    alpha: object,
    frames: object,
) -> tuple[np.ndarray[Any, Any], Any]:
    """The records and colours of `lines`' segments, its arguments checked."""
    from tessaro.draw import _lines

    width = _lines.check_thickness(thickness)
    stack = plan.stack
    ends, _ = _coordinates(segments, "segments", 4, "(x0, y0, x1, y1)")
    weight = _alpha(alpha, stack)
    indices = _frames(frames, len(ends), stack)
    colours, per_shape = _colours(colors, len(ends), stack.channels, stack.image)
    records = _new_records(len(ends), _LINE, weight, indices, per_shape)
    if len(ends):
        table = _lines.line_records(ends.astype(np.float64), width, stack.height)
        records[:, [_TOP, _BOTTOM]] = table[:, 0:2]
        records[:, _OWN : _OWN + 6] = table[:, 2:8]
    return records, colours


def _text_part(
    plan: _Plan,
    origins: npt.ArrayLike,
    strings: Sequence[str],
    colors: npt.ArrayLike,
    typeface: Any,
    alpha: object,
    frames: object,
    at_zero: tuple[Any, Any, Any] | None = None,
) -> tuple[np.ndarray[Any, Any], Any, np.ndarray[Any, Any]]:
    """The records and colours of `texts`' strings, their coverage added to
    the plan's bytes, and each string's textbbox at its origin; the
    arguments checked. `at_zero` is the strings' layout at the origin (0,
    0), when the caller has it: the bitmaps are the same at every whole
    origin, only moved."""
    from tessaro.draw import _text

    stack = plan.stack
    points, _ = _coordinates(origins, "origins", 2, "(x, y)")
    count = len(points)
    if isinstance(strings, str) or not isinstance(strings, Sequence):
        raise TypeError(f"strings must be a sequence of str, got {type(strings).__name__}")
    if len(strings) != count:
        raise ValueError(f"strings must be N = {count} strings, got {len(strings)}")
    weight = _alpha(alpha, stack)
    if stack.dtype.kind in "bc" or stack.dtype.itemsize > 8:
        raise ValueError(f"texts need an image of ints or floats, got {stack.dtype}")
    indices = _frames(frames, count, stack)
    colours, per_shape = _colours(colors, count, stack.channels, stack.image)
    with np.errstate(invalid="ignore", over="ignore"):
        whole = np.rint(points.astype(np.float64))
    if count and not np.isfinite(whole).all():
        raise ValueError("origins must be finite numbers")
    places = whole.astype(np.int64)
    if at_zero is None:
        coverage, bitmaps, boxes = _text.layout(strings, places, typeface)
    else:
        coverage, bitmaps, boxes = at_zero
        bitmaps = bitmaps.copy()
        bitmaps[:, 3:5] += places
        boxes = boxes + places[:, [0, 1, 0, 1]]
    records = _new_records(count, _COVERAGE, weight, indices, per_shape)
    if count:
        offset = plan.add_bytes(coverage)
        tops: Any = bitmaps[:, 4]
        records[:, _TOP] = np.clip(tops, 0, stack.height)
        records[:, _BOTTOM] = np.clip(tops + bitmaps[:, 2], 0, stack.height)
        records[:, _OWN] = bitmaps[:, 0] + offset
        records[:, _OWN + 1] = bitmaps[:, 3]
        records[:, _OWN + 2] = bitmaps[:, 4]
        records[:, _OWN + 3] = bitmaps[:, 1]
        records[:, _OWN + 4] = bitmaps[:, 2]
    return records, colours, boxes


def _interleave(
    plan: _Plan, first: tuple[np.ndarray[Any, Any], Any], second: tuple[np.ndarray[Any, Any], Any]
) -> None:
    """Adds two parts of as many records, one of each in turn: first[0][i]
    then second[0][i], for each i (a string's box, then the string)."""
    (one, one_colours), (two, two_colours) = first, second
    both = np.empty((2 * len(one), _RECORD_WORDS), np.int64)
    both[0::2] = one
    both[1::2] = two
    both[1::2, _COLOUR] += len(one_colours)
    plan.add(both, np.concatenate([cp.asnumpy(one_colours), cp.asnumpy(two_colours)]))


def _disc_part(
    plan: _Plan,
    centers: npt.ArrayLike,
    radii: npt.ArrayLike,
    colors: npt.ArrayLike,
    thickness: object,
    alpha: object,
    frames: object,
) -> tuple[np.ndarray[Any, Any], Any]:
    """The records and colours of `circles`' discs, its arguments checked."""
    inset = _thickness(thickness)
    stack = plan.stack
    points, _ = _coordinates(centers, "centers", 2, "(center_x, center_y)")
    count = len(points)
    lengths, typed = _radii(radii, count)
    weight = _alpha(alpha, stack)
    indices = _frames(frames, count, stack)
    colours, per_shape = _colours(colors, count, stack.channels, stack.image)
    records = _new_records(count, _DISC, weight, indices, per_shape)
    if count:
        _fill_discs(records, points, lengths, typed, inset, stack.width, stack.height)
    return records, colours


# ---------------------------------------------------------------------------
# Shape tables


def _box_table(
    corners: np.ndarray[Any, Any], inset: int, width: int, height: int
) -> np.ndarray[Any, Any]:
    """The boxes' records for the kernel: the rows and columns each paints,
    and the inner box that an outline leaves out (no rows for a filled box,
    and for an outline too thin to have one)."""
    table = np.zeros((len(corners), 8), np.int64)
    with np.errstate(invalid="ignore", over="ignore"):
        # (x0, y0, x1, y1) to the kernel's (top, bottom, left, right).
        bounds = corners.astype(np.float64)[:, [1, 3, 0, 2]]
        limits = np.array([height, height, width, width], np.float64)
        table[:, 0:4] = _box_spans(bounds, limits)
        if inset > 0:
            t = _as_float(inset)
            table[:, 4:8] = _box_spans(bounds + (t, -t, t, -t), limits)
    return table


# The disc record's flags (the kernels' DiscFlag).
_FLOAT_CENTER, _FLOAT_RADIUS, _RING, _FLOAT_HOLE, _EVERY_PIXEL = 1, 2, 4, 8, 16
# Integer squared distances below this cannot wrap around 64 bits.
_SAFE_SQUARES = float(1 << 62)


def _fill_discs(
    records: np.ndarray[Any, Any],
    points: np.ndarray[Any, Any],
    lengths: np.ndarray[Any, Any],
    typed: bool,
    inset: int,
    width: int,
    height: int,
) -> None:
    """Writes the discs' rows and own words into their `records`: the rows
    that hold each disc, its flags, its centre, its radius² and hole² in the
    number types that `circle` computes them in, and the extent of its box
    about the centre; the kernel finds each row's span."""
    count = len(points)
    real = records.view(np.float64)
    radii = lengths if lengths.ndim else lengths.reshape(1).repeat(count)
    kind, size = points.dtype.kind, points.dtype.itemsize
    # `circle`'s grids are int64: an integer centre keeps the offsets in
    # int64, a float or uint64 centre makes them float64.
    float_center = kind == "f" or (kind == "u" and size == 8)
    with np.errstate(invalid="ignore", over="ignore"):
        reach = np.abs(radii.astype(np.float64))
        # The box's extent about the centre, with a margin for the rounding
        # of the squares (the radius squared in float16 is within 1/2000 of
        # the exact value): rows [floor(cy - e), ceil(cy + e) + 1), clipped.
        # A NaN centre or radius paints nothing, and the kernel finds no
        # pixel of it; NaN rows (an infinite centre and radius) hold none.
        # (Any: mypy's resolution of NumPy's overloads, nested, takes it
        # a minute for these lines otherwise.)
        extent: Any = reach + (2 + reach / 1000)
        cy: Any = points[:, 1].astype(np.float64)
        records[:, _TOP] = np.clip(np.floor(cy - extent), 0, height)
        records[:, _BOTTOM] = np.clip(np.ceil(cy + extent) + 1, 0, height)
        real[:, _OWN + 5] = extent
        squares, float_squares = _squares(radii, typed)
        records[:, _OWN + 3] = squares
        if float_squares is not False:
            # A disc of infinite radius² takes in every row, even at an
            # infinite distance (inf <= inf).
            everywhere = float_squares & (real[:, _OWN + 3] == math.inf)
            if everywhere.any():
                records[everywhere, _TOP], records[everywhere, _BOTTOM] = 0, height
        flags: Any = float_squares * _FLOAT_RADIUS
        if inset > 0:
            ring = reach > inset
            if ring.any():
                holes, float_holes = _squares(_less(np.abs(radii), inset, typed), typed)
                records[:, _OWN + 4] = holes
                flags = flags | ring * _RING | (ring & float_holes) * _FLOAT_HOLE
        if float_center:
            flags = flags | _FLOAT_CENTER
            real[:, _OWN + 1 : _OWN + 3] = points
        else:
            records[:, _OWN + 1 : _OWN + 3] = points
            # Squares that may pass 2**62 within the image (a centre far
            # beyond it) are tested pixel by pixel, wrapping as `circle`'s
            # int64 arithmetic does.
            farthest = float(np.abs(points).max()) + max(width, height)
            if 2 * farthest * farthest >= _SAFE_SQUARES:
                far = np.abs(points.astype(np.float64)) + (width, height)
                flags = flags | ((far * far).sum(axis=1) >= _SAFE_SQUARES) * _EVERY_PIXEL
        records[:, _OWN] = flags


# Veltkamp's splitting constants (2**ceil(p/2) + 1 for p bits), and how near
# half a unit in the last place a product's rounding error may come before
# the power of the C library, which rounds within about 0.52 of a unit, may
# round it the other way.
_SPLIT = {np.dtype(np.float32): 4097.0, np.dtype(np.float64): 134217729.0}
_SAFE_ROUNDING = 0.45


def _float_squares(values: np.ndarray[Any, Any], typed: bool) -> np.ndarray[Any, Any]:
    """``value ** 2`` for float values as a scalar computes it: a Python
    float or a NumPy float32 or float64 through the C library's power, a
    float16 as the product of the two (exact in float32, rounded once).
    The product rounded once is that power's value except where the exact
    square lies within a few hundredths of a unit of a midpoint between two
    floats (Dekker's exact product tells); those few are computed one at a
    time, as the scalar power computes them."""
    squares: np.ndarray[Any, Any] = values * values
    split = _SPLIT.get(values.dtype)
    if split is None:
        return squares
    scaled = values * values.dtype.type(split)
    high = scaled - (scaled - values)
    low = values - high
    error = ((high * high - squares) + 2 * high * low) + low * low
    hard = ~(np.abs(error) < _SAFE_ROUNDING * np.spacing(np.abs(squares)))
    for i in np.flatnonzero(hard).tolist():
        squares[i] = _square(values[i] if typed else float(values[i]))
    return squares


def _less(values: Any, inset: int, typed: bool) -> Any:
    """``abs(radius) - inset`` as `circle`'s caller computes it, in the
    radius's own type (Python numbers for Python numbers)."""
    if typed:
        return values - inset
    return np.array([value - inset for value in values.tolist()], dtype=object)


def _squares(values: Any, typed: bool) -> tuple[np.ndarray[Any, Any], Any]:
    """``value ** 2`` for each value, as `circle` computes its radius²: a
    NumPy number in its own type (NumPy's scalar power), a Python number
    exactly, an overflowing float as infinity. Returns the squares as 64-bit
    words (integers, or the bits of doubles) and which are doubles (True or
    False when all or none are, else a boolean array): an
    integer square is compared as an integer when it fits int64 (uint64
    squares are compared as floats, as NumPy compares int64 with uint64)."""
    count = len(values)
    words = np.zeros(count, np.int64)
    if typed and values.dtype.kind in "iu":
        squared = values**2
        if squared.dtype.kind == "u" and squared.dtype.itemsize == 8:
            words.view(np.float64)[:] = squared
            return words, True
        words[:] = squared
        return words, False
    if not typed and values.dtype.kind == "i" and count and np.abs(values).max() <= 3037000499:
        words[:] = values.astype(np.int64) ** 2
        return words, False
    real = words.view(np.float64)
    if values.dtype.kind == "f":
        real[:] = _float_squares(values, typed)
        return words, True
    floats = np.zeros(count, bool)
    items = list(values) if typed else values.tolist()
    for i, value in enumerate(items):
        squared = _square(value)
        if type(squared) is int and -(1 << 63) <= squared < (1 << 63):
            words[i] = squared
        else:
            real[i] = _as_float(squared) if type(squared) is int else squared
            floats[i] = True
    return words, floats


# ---------------------------------------------------------------------------
# Arguments


def _integer(value: object, name: str, least: int) -> int:
    """`value` as an int of at least `least` (a bool or float refused)."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if value < least:
        raise ValueError(f"{name} must be at least {least}, got {value}")
    return value


def _thickness(thickness: object) -> int:
    if not isinstance(thickness, int) or isinstance(thickness, bool):
        raise TypeError(f"thickness must be an int, got {type(thickness).__name__}")
    if thickness == 0:
        raise ValueError("thickness must be negative (filled) or at least 1 (an outline), got 0")
    return thickness


# Sample sizes the kernels write: every CuPy dtype, and NumPy's numbers but
# for the 32-byte complex long double.
_SAMPLE_SIZES = (1, 2, 4, 8, 16)


def _image_form(image: object, framed: bool) -> tuple[int, int, int, int | None]:
    """Frames, height, width and channel count (None for grey images): a
    stack (B, H, W, C) or (B, H, W) with `frames`, one image (H, W, C) or
    (H, W) without."""
    if isinstance(image, np.ndarray):
        if image.dtype.kind not in "biufc" or image.dtype.itemsize not in _SAMPLE_SIZES:
            raise TypeError(f"image must hold numbers, got dtype {image.dtype}")
        if not image.flags.writeable:
            raise ValueError("image must be writable, got a read-only array")
    elif not isinstance(image, cp.ndarray):
        raise TypeError(
            f"image must be a cupy.ndarray or a numpy.ndarray, got {type(image).__name__}"
        )
    shape = image.shape
    if framed:
        if len(shape) == 3:
            return shape[0], shape[1], shape[2], None
        if len(shape) == 4:
            return shape[0], shape[1], shape[2], shape[3]
        raise ValueError(
            f"image must be a stack (B, H, W) or (B, H, W, C) with frames, got shape {shape}"
        )
    if len(shape) == 2:
        return 1, shape[0], shape[1], None
    if len(shape) == 3:
        return 1, shape[0], shape[1], shape[2]
    if len(shape) == 4:
        raise ValueError(
            f"image must be (H, W) or (H, W, C) without frames, got shape {shape}: a stack "
            f"of frames (B, H, W, C) takes frames, the frame of each shape"
        )
    raise ValueError(f"image must be (H, W) or (H, W, C), got shape {shape}")


def _alpha(alpha: object, stack: Any) -> float:
    """The weight of a call's shapes: a real number in [0, 1]; below 1 only
    on images whose samples blend (not bools, complex numbers or NumPy's
    long doubles)."""
    if isinstance(alpha, bool) or not isinstance(alpha, (int, float, np.integer, np.floating)):
        raise TypeError(f"alpha must be a real number, got {type(alpha).__name__}")
    weight = _as_float(int(alpha)) if isinstance(alpha, (int, np.integer)) else float(alpha)
    if not 0.0 <= weight <= 1.0:
        raise ValueError(f"alpha must be in [0, 1], got {alpha!r}")
    if weight < 1.0:
        dtype = stack.dtype
        if dtype.kind == "b":
            raise ValueError("alpha below 1 needs an image of numbers other than bool")
        if dtype.kind == "c" or dtype.itemsize > 8:
            raise ValueError(f"alpha below 1 needs an image of ints or floats, got {dtype}")
    return weight


def _frames(frames: object, count: int, stack: Any) -> np.ndarray[Any, Any] | int:
    """The frame of each shape: N ints in [0, B), or 0 for all without
    `frames`."""
    if frames is None:
        return 0
    host, _ = _host(frames, "frames")
    if host.dtype.kind not in "iu":
        raise TypeError(f"frames must hold ints, got dtype {host.dtype}")
    if host.shape != (count,) and not (count == 0 and host.shape == (0,)):
        raise ValueError(f"frames must be N = {count} ints, got shape {host.shape}")
    if count and (host.min() < 0 or host.max() >= stack.frames):
        wrong = host[(host < 0) | (host >= stack.frames)][0]
        raise ValueError(f"frames must be in [0, B) = [0, {stack.frames}), got {wrong}")
    return host.astype(np.int64)


def _holds_numpy_scalars(value: object) -> bool:
    """Whether `value`, a sequence of numbers, holds a NumPy scalar."""
    return isinstance(value, (list, tuple)) and any(isinstance(v, np.generic) for v in value)


def _host(value: object, name: str) -> tuple[np.ndarray[Any, Any], bool]:
    """`value` as a host array, and whether its numbers are NumPy's (an
    array, a NumPy scalar, or a sequence of NumPy scalars, which
    ``numpy.asarray`` reads as NumPy reads it) rather than Python's."""
    if isinstance(value, cp.ndarray):
        return cp.asnumpy(value), True
    if isinstance(value, (np.ndarray, np.generic)):
        return np.asarray(value), True
    try:
        return np.asarray(value), _holds_numpy_scalars(value)
    except ValueError as error:
        raise ValueError(f"{name} must be an array-like of numbers: {error}") from None


def _python_numbers(host: np.ndarray[Any, Any]) -> np.ndarray[Any, Any] | None:
    """Python ints and floats that NumPy keeps as objects (ints beyond 64
    bits) as floats, infinite beyond the floats' range: no pixel tells them
    apart. None when `host` holds anything else."""
    items = host.ravel().tolist()
    if not all(type(item) in (int, float) for item in items):
        return None
    return np.array([_as_float(item) for item in items], np.float64).reshape(host.shape)


def _real(value: object, name: str) -> tuple[np.ndarray[Any, Any], bool]:
    """`_host`, for ints and floats."""
    host, typed = _host(value, name)
    if host.dtype.kind == "O" and not typed:
        floats = _python_numbers(host)
        if floats is not None:
            host = floats
    return host, typed


def _check_real(host: np.ndarray[Any, Any], name: str) -> None:
    if host.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold ints or floats, got dtype {host.dtype}")


def _coordinates(
    value: npt.ArrayLike, name: str, columns: int, row: str
) -> tuple[np.ndarray[Any, Any], bool]:
    """The (N, columns) host array of `value`, and whether it was NumPy's."""
    host, typed = _real(value, name)
    if host.shape == (0,):
        host = host.reshape(0, columns)
    if host.ndim != 2 or host.shape[1] != columns:
        raise ValueError(f"{name} must be (N, {columns}): N rows {row}, got shape {host.shape}")
    _check_real(host, name)
    return host, typed


def _radii(value: npt.ArrayLike, count: int) -> tuple[np.ndarray[Any, Any], bool]:
    """The radii as a host array (0-d or (N,)), and whether they are NumPy
    numbers, which are squared in their own type."""
    host, typed = _real(value, "radii")
    if host.ndim > 1 or (host.ndim == 1 and host.shape[0] != count):
        raise ValueError(f"radii must be one number or N = {count} numbers, got shape {host.shape}")
    _check_real(host, "radii")
    return host, typed


def _colours(
    colors: npt.ArrayLike, count: int, channels: int | None, image: Any
) -> tuple[Any, bool]:
    """Checks the form of `colors` and converts them to the image's sample
    type, as a masked assignment of `colors` (or of one row of it) into the
    image converts them: a host value with ``numpy.array(value,
    dtype=image.dtype)``, a device array with ``astype``. Returns them as
    a C-ordered (K, C) array of colour rows (on the host unless they came as
    a device array for a device image), and whether there is a row per
    shape."""
    given: Any = colors
    on_device = isinstance(given, cp.ndarray)
    if on_device:
        shape = given.shape
    else:
        host, _ = _host(colors, "colors")
        numbers = host.dtype.kind in "biufc"
        if host.dtype.kind == "O":
            # Python ints beyond 64 bits: a float image's assignment takes
            # them as floats, an integer image's refuses them (below).
            floats = _python_numbers(host)
            numbers = floats is not None
            if floats is not None and image.dtype.kind in "fc":
                colors = host = floats
        if not numbers:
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
    # The colours' rows: one per shape or one for all, of the image's
    # channels (one for a grey image); a device array keeps one column for
    # a single number (read for every channel).
    rows = count if per_shape else 1
    columns = channels or 1
    samples: Any
    if on_device:
        samples = given.astype(image.dtype, copy=False)
        samples = samples.reshape(rows, -1 if samples.size else columns)
        if isinstance(image, np.ndarray):
            samples = np.broadcast_to(cp.asnumpy(samples), (rows, columns))
        samples = (np.ascontiguousarray if isinstance(image, np.ndarray) else cp.ascontiguousarray)(
            samples
        )
    else:
        try:
            converted = np.array(colors, dtype=image.dtype)
        except (OverflowError, ValueError, TypeError) as error:
            raise ValueError(
                f"colors do not convert to the image's {image.dtype} samples: {error}"
            ) from None
        samples = np.ascontiguousarray(
            np.broadcast_to(
                converted.reshape(rows, -1 if converted.size else columns), (rows, columns)
            )
        )
    return samples, per_shape


# ---------------------------------------------------------------------------
# Extents


def _as_float(value: int) -> float:
    try:
        return float(value)
    except OverflowError:
        return math.inf


def _square(value: Any) -> Any:
    """``value ** 2`` as `circle` computes it for its radius, except where
    that raises: a float then, infinite where it overflows."""
    try:
        return value**2
    except OverflowError:
        return math.inf


def _box_spans(bounds: np.ndarray[Any, Any], limits: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """The rows [top, bottom) and columns [left, right) of the pixels with
    y0 <= y < y1 and x0 <= x < x1, for `bounds` rows (y0, y1, x0, x1),
    clipped to the image's `limits`; (0, 0, 0, 0) where there are none.

    For an integer x, x0 <= x exactly when ceil(x0) <= x, and x < x1
    exactly when x < ceil(x1); NaN bounds contain nothing."""
    ceiling: Any = np.ceil(bounds)
    spans: np.ndarray[Any, Any] = np.minimum(np.maximum(ceiling, 0), limits)
    some = (spans[:, 0] < spans[:, 1]) & (spans[:, 2] < spans[:, 3])
    spans[~some] = 0
    return spans
