"""The kernels of `tessaro.draw.batch` and their host build,
`tessaro.draw._raster`: each disc rule in the number types that `circle`
computes in, every sample type, many shapes on one pixel, the launch's
checks (no table or argument reaches outside the arrays), blocks run out of
order, the interpreter lock released while a batch paints, the pool after
fork, and what a call costs a device, counted on the stand-in."""

from __future__ import annotations

import math
import threading
import time

import cupy as cp
import numpy as np
import pytest

import tessaro.draw.batch as batch
from tessaro.draw import _raster
from tessaro.draw.batch import circles, rectangles
from tessaro.draw.shape import circle, rectangle

i64 = np.int64


def start_image(shape, dtype):
    values = np.arange(math.prod(shape)).reshape(shape) % 97 + 100
    return cp.asarray(values.astype(dtype))


def assert_same(ours, theirs):
    np.testing.assert_array_equal(cp.asnumpy(ours), cp.asnumpy(theirs))


# ---------------------------------------------------------------------------
# The disc rule in each number type: one disc at a time against `circle`
# given the same numbers (NumPy scalars taken from the same arrays).

DISCS = [
    # (centers, radii), each as the caller gives them
    pytest.param(np.array([[9, 7], [3, 12]], np.int32), np.array([6, 5], np.int8), id="int32-int8"),
    # np.int8(17) ** 2 wraps to 33 in int8: `circle` paints radius sqrt(33).
    pytest.param(np.array([[9, 7]], np.int64), np.array([17], np.int8), id="int8-square-wraps"),
    pytest.param([(9, 7)], [np.uint8(17)], id="list-of-numpy-scalars"),
    pytest.param(
        np.array([[9.5, 7.25], [1, 1]], np.float32),
        np.array([4.7, 3.3], np.float16),
        id="float32-float16",
    ),
    pytest.param(np.array([[9, 7]], np.uint64), np.array([5], np.uint64), id="uint64-uint64"),
    pytest.param(np.array([[9.1, 7.3]]), np.array([4.123456789]), id="float64"),
    pytest.param([(9.1, 7.3)], [4.123456789], id="python-floats"),
    pytest.param([(9, 7), (2, 3)], [6, -4], id="python-ints"),
    pytest.param(np.array([[9, 7]], np.int16), np.array([6.5], np.float32), id="int16-float32"),
    # Integer squares that may wrap past 64 bits: tested pixel by pixel.
    pytest.param(
        np.array([[3_000_000_010, 7]], np.int64),
        np.array([3_000_000_005], np.int64),
        id="int64-near-overflow",
    ),
    pytest.param([(3_000_000_010, 7)], [3_000_000_005], id="python-ints-beyond-int64-squares"),
]


@pytest.mark.parametrize("thickness", [-1, 2])
@pytest.mark.parametrize(("centers", "radii"), DISCS)
def test_disc_arithmetic_is_circles_in_each_number_type(centers, radii, thickness):
    image, expected = start_image((16, 20, 3), np.float32), start_image((16, 20, 3), np.float32)
    with np.errstate(over="ignore"):
        circles(image, centers, radii, (1, 2, 3), thickness)
        radius_values = np.asarray(radii)
        center_values = np.asarray(centers)
        for i in range(len(center_values)):
            cx, cy = center_values[i] if isinstance(centers, np.ndarray) else centers[i]
            r = (
                radius_values[i]
                if isinstance(radii, np.ndarray) or batch._holds_numpy_scalars(radii)
                else radii[i]
            )
            ring = cp.zeros(expected.shape[:2], cp.float32)
            circle(ring, cx, cy, r, 1.0)
            if thickness > 0 and 0 < thickness < abs(float(r)):
                hole = cp.zeros(expected.shape[:2], cp.float32)
                circle(hole, cx, cy, abs(r) - thickness, 1.0)
                ring[hole != 0] = 0
            expected[ring != 0] = (1, 2, 3)
    assert_same(image, expected)


# ---------------------------------------------------------------------------
# Sample types

DTYPES = [
    "bool",
    "int8",
    "uint8",
    "int16",
    "uint16",
    "int32",
    "uint32",
    "int64",
    "uint64",
    "float16",
    "float32",
    "float64",
    "complex64",
    "complex128",
]


@pytest.mark.parametrize("dtype", DTYPES)
def test_every_sample_type_takes_the_colour_the_single_call_gives(dtype):
    boxes = [(1, 1, 6, 5), (4, 2, 9, 7)]
    colors = [(1, 0, 7), (3, 120, 0)]
    image, expected = start_image((8, 10, 3), dtype), start_image((8, 10, 3), dtype)
    rectangles(image, boxes, colors)
    circles(image, [(5, 4)], 2, colors[1], 1)
    for (x0, y0, x1, y1), color in zip(boxes, colors):
        rectangle(expected, x0, y0, x1, y1, color)
    ring = cp.zeros((8, 10), cp.float32)
    circle(ring, 5, 4, 2, 1.0)
    hole = cp.zeros((8, 10), cp.float32)
    circle(hole, 5, 4, 1, 1.0)
    expected[(ring != 0) & (hole == 0)] = colors[1]
    assert_same(image, expected)


@pytest.mark.parametrize("dtype", ["longdouble", "float16", "complex128"])
def test_numpy_images_of_any_number_type(dtype):
    # NumPy's own sample types too (long double: 16 bytes), against a mask.
    image = np.zeros((6, 9, 2), dtype)
    rectangles(image, [(2, 1, 7, 5)], (3, 4), 1)
    expected = np.zeros((6, 9, 2), dtype)
    expected[1:5, 2:7] = (3, 4)
    expected[2:4, 3:6] = 0
    np.testing.assert_array_equal(image, expected)


def test_unaligned_numpy_image():
    # float32 samples at an odd address: the host build stores bytes.
    raw = np.zeros(1 + 4 * 5 * 6, np.uint8)
    image = raw[1:].view(np.float32).reshape(5, 6)
    assert not image.flags.aligned
    rectangles(image, [(1, 1, 4, 3)], 2.5)
    expected = np.zeros((5, 6), np.float32)
    expected[1:3, 1:4] = 2.5
    np.testing.assert_array_equal(image, expected)


# ---------------------------------------------------------------------------
# Order and views


@pytest.mark.parametrize("function", ["rectangles", "circles"])
def test_many_shapes_on_one_pixel_paint_in_order(function):
    # 60 shapes over pixel (20, 20), each of its own colour, in an order
    # that no block of rows or columns follows.
    count = 60
    colors = [(i, 2 * i, 3 * i) for i in range(count)]
    rng = np.random.default_rng(5)
    image, expected = cp.zeros((40, 50, 3), cp.float64), cp.zeros((40, 50, 3), cp.float64)
    if function == "rectangles":
        corners = rng.integers(0, 20, (count, 2))
        boxes = np.concatenate([corners, corners + rng.integers(21, 30, (count, 2))], 1)
        rectangles(image, boxes, colors)
        for box, color in zip(boxes.tolist(), colors):
            rectangle(expected, *box, color)
    else:
        centers = rng.uniform(15, 25, (count, 2))
        circles(image, centers, 14.0, colors)
        for (cx, cy), color in zip(centers.tolist(), colors):
            circle(expected, cx, cy, 14.0, color)
    assert_same(image, expected)
    assert cp.asnumpy(image)[20, 20].tolist() == list(colors[-1])


def test_views_with_negative_and_wide_strides():
    base = start_image((30, 40, 4), np.uint16)
    expected = start_image((30, 40, 4), np.uint16)
    view, expected_view = base[25:2:-2, 35:3:-3, 2::-1], expected[25:2:-2, 35:3:-3, 2::-1]
    rectangles(view, [(1, 1, 8, 7), (2, 3, 11, 12)], [(1, 2, 3), (4, 5, 6)], 2)
    circles(view, [(5, 6)], 3.5, (7, 8, 9))
    for box, color in zip([(1, 1, 8, 7), (2, 3, 11, 12)], [(1, 2, 3), (4, 5, 6)]):
        outer = cp.zeros(expected_view.shape[:2], cp.float32)
        rectangle(outer, *box, 1.0)
        inner = cp.zeros(expected_view.shape[:2], cp.float32)
        x0, y0, x1, y1 = box
        rectangle(inner, x0 + 2, y0 + 2, x1 - 2, y1 - 2, 1.0)
        expected_view[(outer != 0) & (inner == 0)] = color
    circle(expected_view, 5, 6, 3.5, (7, 8, 9))
    assert_same(base, expected)


# ---------------------------------------------------------------------------
# The launch's checks


def paint_args(image, records, colours, count=None, extra=None, **changes):
    """The arguments of the painting kernel for a host image of one frame,
    with `changes` by parameter name."""
    channels = image.shape[2] if image.ndim == 3 else 1
    extra = np.zeros(1, np.uint8) if extra is None else extra
    named = {
        "image": image,
        "frames": i64(1),
        "height": i64(image.shape[0]),
        "width": i64(image.shape[1]),
        "channels": i64(channels),
        "frame_stride": i64(0),
        "row_stride": i64(image.strides[0]),
        "column_stride": i64(image.strides[1]),
        "channel_stride": i64(image.strides[2] if image.ndim == 3 else image.itemsize),
        "item_size": i64(image.itemsize),
        "sample_kind": i64("biufc".find(image.dtype.kind)),
        "records": records,
        "count": i64(len(records) if count is None else count),
        "colours": colours,
        "colour_count": i64(len(colours)),
        "colour_stride": i64(channels * image.itemsize),
        "colour_channel_stride": i64(image.itemsize),
        "extra": extra,
        "extra_size": i64(extra.size),
        "segment": i64(image.shape[1]),
    }
    named.update(changes)
    return tuple(named.values())


def box_records(*boxes):
    """Filled boxes (left, top, right, bottom), box i in colour i."""
    records = np.zeros((len(boxes), 12), np.int64)
    for i, (left, top, right, bottom) in enumerate(boxes):
        records[i, :7] = [top, bottom, 1, 0, i, np.float64(1.0).view(np.int64), left]
        records[i, 7] = right
    return records


IMAGE = np.zeros((6, 8, 3), np.uint8)
COLOURS = np.full((2, 3), 9, np.uint8)
TABLE = box_records((0, 0, 4, 4), (2, 2, 8, 6))

REFUSED_LAUNCHES = [
    (
        "no-such-kernel",
        "tessaro_nothing",
        paint_args(IMAGE, TABLE, COLOURS),
        ValueError,
        "no kernel named",
    ),
    (
        "height",
        "tessaro_paint",
        paint_args(IMAGE, TABLE, COLOURS, height=i64(7)),
        ValueError,
        "sizes, strides and samples",
    ),
    (
        "frames",
        "tessaro_paint",
        paint_args(IMAGE, TABLE, COLOURS, frames=i64(2)),
        ValueError,
        "sizes, strides and samples",
    ),
    (
        "row-stride",
        "tessaro_paint",
        paint_args(IMAGE, TABLE, COLOURS, row_stride=i64(48)),
        ValueError,
        "sizes, strides",
    ),
    (
        "item-size",
        "tessaro_paint",
        paint_args(IMAGE, TABLE, COLOURS, item_size=i64(2)),
        ValueError,
        "sizes, strides",
    ),
    (
        "sample-kind",
        "tessaro_paint",
        paint_args(IMAGE, TABLE, COLOURS, sample_kind=i64(3)),
        ValueError,
        "sizes, strides and samples",
    ),
    (
        "count-beyond-table",
        "tessaro_paint",
        paint_args(IMAGE, TABLE, COLOURS, count=3),
        ValueError,
        "record table",
    ),
    (
        "table-of-int32",
        "tessaro_paint",
        paint_args(IMAGE, TABLE.astype(np.int32), COLOURS),
        ValueError,
        "record table",
    ),
    (
        "colour-count",
        "tessaro_paint",
        paint_args(IMAGE, TABLE, COLOURS, colour_count=i64(3)),
        ValueError,
        "colours' strides",
    ),
    (
        "colour-stride",
        "tessaro_paint",
        paint_args(IMAGE, TABLE, COLOURS, colour_stride=i64(4)),
        ValueError,
        "colours' strides",
    ),
    (
        "colour-stride-negative",
        "tessaro_paint",
        paint_args(IMAGE, TABLE, COLOURS, colour_stride=i64(-3)),
        ValueError,
        "colours' strides",
    ),
    (
        "colour-size",
        "tessaro_paint",
        paint_args(IMAGE, TABLE, COLOURS.astype(np.uint16)),
        ValueError,
        "colours must be samples",
    ),
    (
        "extra-size",
        "tessaro_paint",
        paint_args(IMAGE, TABLE, COLOURS, extra_size=i64(2)),
        ValueError,
        "extra bytes",
    ),
    (
        "object-image",
        "tessaro_paint",
        paint_args(
            np.zeros((6, 8, 3), object), TABLE, COLOURS, item_size=i64(8), sample_kind=i64(0)
        ),
        ValueError,
        "must hold bools",
    ),
    (
        "int32-scalar",
        "tessaro_paint",
        paint_args(IMAGE, TABLE, COLOURS, segment=np.int32(8)),
        TypeError,
        "numpy.int64 or an int",
    ),
    (
        "float-scalar",
        "tessaro_paint",
        paint_args(IMAGE, TABLE, COLOURS, segment=8.0),
        TypeError,
        "numpy.int64 or an int",
    ),
    (
        "read-only-image",
        "tessaro_paint",
        paint_args(
            np.broadcast_to(IMAGE, IMAGE.shape),
            TABLE,
            COLOURS,
            row_stride=i64(24),
            column_stride=i64(3),
            channel_stride=i64(1),
        ),
        (ValueError, BufferError),
        "read-only",
    ),
    (
        "strided-table",
        "tessaro_paint",
        paint_args(IMAGE, np.repeat(TABLE, 2, 1)[:, ::2], COLOURS),
        (ValueError, BufferError),
        "contiguous",
    ),
    (
        "too-few-arguments",
        "tessaro_paint",
        paint_args(IMAGE, TABLE, COLOURS)[:-1],
        TypeError,
        "tuple of 20 arguments",
    ),
]


@pytest.mark.parametrize(
    ("name", "args", "error", "message"),
    [entry[1:] for entry in REFUSED_LAUNCHES],
    ids=[entry[0] for entry in REFUSED_LAUNCHES],
)
def test_launches_that_could_reach_outside_the_arrays_are_refused(name, args, error, message):
    image = args[0]
    before = np.array(image)
    with pytest.raises(error, match=message):
        _raster.launch(name, (1,), (8,), args)
    np.testing.assert_array_equal(image, before)


def test_grid_and_block_sizes():
    image = np.zeros((6, 8, 3), np.uint8)
    args = paint_args(image, TABLE, COLOURS)
    for grid, block, error in [
        ((1, 2), (8,), ValueError),
        ((1,), (8, 1, 1, 1), ValueError),
        ((-1,), (8,), ValueError),
        (("1",), (8,), TypeError),
    ]:
        with pytest.raises(error):
            _raster.launch("tessaro_paint", grid, block, args)
    _raster.launch("tessaro_paint", 1, (8, 1, 1), args)
    assert image[3, 3].tolist() == [9, 9, 9]


@pytest.mark.parametrize("seed", [11, 1, 2, 3, 4, 5])
def test_no_record_makes_the_kernel_read_or_write_outside_its_arrays(seed):
    # Random words in every field of the records, every kind, of a view
    # into a larger array whose margin must stay as it is; small extra
    # bytes that coverage and mask records point anywhere around. (The
    # sanitizer build also sees every read and every overflow.)
    rng = np.random.default_rng(seed)
    records = rng.integers(-(1 << 62), 1 << 62, (400, 12))
    records[::2] = rng.integers(-20, 40, (200, 12))
    records[:, 2] = rng.integers(0, 7, 400)  # every kind, and none
    records[:, 3] = rng.integers(-1, 2, 400)
    records[:, 4] = rng.integers(-1, 4, 400)
    records[1::3, 5] = np.float64(0.5).view(np.int64)
    records[2::3, 5] = np.float64(1.0).view(np.int64)
    records[records[:, 2] == 2, 6] = rng.integers(0, 32, np.count_nonzero(records[:, 2] == 2))
    guarded = np.zeros((30, 34, 3), np.uint8)
    image = guarded[5:25, 5:29]
    colours = np.full((3, 3), 7, np.uint8)
    extra = rng.integers(0, 256, 64).astype(np.uint8)
    args = paint_args(image, records, colours, extra=extra, segment=i64(5))
    _raster.launch("tessaro_paint", (-(-20 * 5 // 8),), (8,), args)
    outside = np.ones(guarded.shape[:2], bool)
    outside[5:25, 5:29] = False
    assert not guarded[outside].any()


# ---------------------------------------------------------------------------
# Blocks out of order, threads, the interpreter lock, fork


@pytest.fixture
def one_thread():
    previous = _raster.set_threads(1)
    yield
    _raster.set_threads(previous)


def test_a_kernel_that_relies_on_block_order_gives_the_wrong_picture(one_thread):
    # Two boxes over one pixel; the later one must show. The probe paints
    # box i in block i, so its picture depends on the order of the blocks;
    # the painting kernel's does not.
    image = np.zeros((6, 8, 3), np.uint8)
    colours = np.array([[1, 1, 1], [2, 2, 2]], np.uint8)
    _raster.launch("tessaro_block_order_probe", (2,), (1,), paint_args(image, TABLE, colours))
    assert image[3, 3].tolist() == [1, 1, 1]  # the first box over the second: wrong
    image[...] = 0
    rectangles(image, [(0, 0, 4, 4), (2, 2, 8, 6)], colours)
    assert image[3, 3].tolist() == [2, 2, 2]


def test_thread_count():
    previous = _raster.set_threads(3)
    try:
        assert _raster.threads() == 3
        assert _raster.set_threads(1) == 3
        for wrong, error in [(0, ValueError), (5000, ValueError), ("2", TypeError)]:
            with pytest.raises(error):
                _raster.set_threads(wrong)
        assert _raster.threads() == 1
    finally:
        _raster.set_threads(previous)


@pytest.mark.parametrize("threads", [1, 4])
def test_the_interpreter_lock_is_released_while_a_batch_paints(threads):
    # A batch that takes a while (every box over a large image), and a
    # Python thread that counts: it counts while the batch paints.
    previous = _raster.set_threads(threads)
    try:
        image = np.zeros((2000, 2000, 3), np.uint8)
        boxes = np.tile([0, 0, 2000, 2000], (200, 1))
        counted = []
        running = threading.Event()
        stop = threading.Event()

        def count():
            n = 0
            running.set()
            while not stop.is_set():
                n += 1
                counted.append(n)

        counter = threading.Thread(target=count)
        counter.start()
        running.wait()
        started = time.perf_counter()
        before = len(counted)
        rectangles(image, boxes, 3)
        during = len(counted) - before
        took = time.perf_counter() - started
        stop.set()
        counter.join()
        assert took > 0.02, "the batch was too quick to tell"
        assert during > 100
    finally:
        _raster.set_threads(previous)


def test_the_pool_works_in_a_child_process_after_fork(run_python):
    result = run_python(
        """
        import os
        import numpy as np
        from tessaro.draw import _raster
        from tessaro.draw.batch import rectangles

        _raster.set_threads(4)
        image = np.zeros((300, 200), np.uint8)
        rectangles(image, [(0, 0, 200, 300)], 1)   # the workers start
        pid = os.fork()
        if pid == 0:
            rectangles(image, [(0, 0, 200, 300)], 2)
            os._exit(0 if (image == 2).all() and _raster.threads() == 4 else 1)
        _, status = os.waitpid(pid, 0)
        rectangles(image, [(0, 0, 200, 300)], 3)
        print(os.waitstatus_to_exitcode(status), int(image.min()))
        """,
        timeout=60,
    )
    assert result.stdout.split() == ["0", "3"], result.stderr


# ---------------------------------------------------------------------------
# What a call costs a device: launches, uploads and reads, counted by the
# stand-in (which counts as CuPy runs each operation).

counted = pytest.mark.skipif(not hasattr(cp, "count_operations"), reason="counts need the stand-in")


def counts(call):
    with cp.count_operations() as c:
        call()
    return c.launches, c.uploads, c.reads


@counted
@pytest.mark.parametrize("count", [1, 7, 300])
@pytest.mark.parametrize("thickness", [-1, 2])
def test_a_batch_is_a_fixed_number_of_device_operations(count, thickness):
    rng = np.random.default_rng(count)
    image = cp.zeros((60, 80, 3), cp.uint8)
    corners = rng.uniform(-20, 80, (count, 2))
    boxes = np.concatenate([corners, corners + rng.uniform(0, 70, (count, 2))], 1)
    colours = rng.uniform(0, 255, (count, 3))
    for call in (
        lambda: rectangles(image, boxes, colours, thickness),
        lambda: rectangles(image, boxes.tolist(), (1, 2, 3), thickness),
        lambda: circles(image, corners, rng.uniform(-5, 30, count), colours, thickness),
        lambda: circles(image, corners.tolist(), 4, 9, thickness),
    ):
        launches, uploads, reads = counts(call)
        assert launches <= 4 and uploads <= 2 and reads == 0, (launches, uploads, reads)


@counted
def test_device_inputs_are_read_at_most_once_and_empty_batches_cost_nothing():
    image = cp.zeros((20, 30, 3), cp.float32)
    centers, radii = cp.asarray([[5.0, 6.0], [9.0, 3.0]]), cp.asarray([3.0, 4.0])
    colours = cp.asarray([[1, 2, 3], [4, 5, 6]], dtype=cp.float64)
    boxes = cp.asarray([[1, 2, 8, 9], [3, 3, 30, 4]])
    assert counts(lambda: circles(image, centers, radii, colours, 2)) == (2, 1, 2)
    assert counts(lambda: rectangles(image, boxes, colours)) == (2, 1, 1)
    for call in (
        lambda: rectangles(image, [], (1, 2, 3)),
        lambda: circles(image, [], [], 5),
        lambda: rectangles(image, np.zeros((0, 4)), [], 2),
    ):
        assert counts(call) == (0, 0, 0)
