"""Sample conversions of host arrays to uint8 and uint16.

Besides the documented rules, every result must equal that of the original
NumPy implementation, kept in `dtypes_reference`: value, dtype, shape,
strides and type (a 0-d input gives a NumPy scalar there)."""

from __future__ import annotations

import ctypes
import ctypes.util
import platform
import sys
import threading
import time
from typing import Any

import numpy as np
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

import dtypes_reference as reference
from tessaro.utils import _samples
from tessaro.utils.dtypes import to_uint8, to_uint16

I8, I16, I32, I64 = (np.iinfo(t).max for t in (np.int8, np.int16, np.int32, np.int64))
U32, U64 = np.iinfo(np.uint32).max, np.iinfo(np.uint64).max
NAN, INF = float("nan"), float("inf")

CASES = [
    # (function, input dtype, input samples, expected samples)
    (to_uint8, np.bool_, [False, True], [0, 255]),
    (to_uint16, np.bool_, [False, True], [0, 65535]),
    # Floating samples: 0..1 scaled, rounded half to even, clipped; NaN -> 0.
    (
        to_uint8,
        np.float64,
        [0.0, 0.5, 1.0, 0.2, -0.2, 1.7, NAN, INF, -INF],
        [0, 128, 255, 51, 0, 255, 0, 255, 0],
    ),
    (
        to_uint16,
        np.float32,
        [0.0, 0.5, 1.0, 1 / 65535, -1.0, 2.0, NAN],
        [0, 32768, 65535, 1, 0, 65535, 0],
    ),
    (to_uint16, np.float16, [1.0, 0.25], [65535, 16384]),
    # Exact ties round to even: 0.5, 1.5, 2.5, 127.5, 254.5 steps.
    (
        to_uint8,
        np.float64,
        [0.5 / 255, 1.5 / 255, 2.5 / 255, 0.5, 254.5 / 255],
        [0, 2, 2, 128, 254],
    ),
    (to_uint16, np.float64, [0.5 / 65535, 32767.5 / 65535, 65534.5 / 65535], [0, 32768, 65534]),
    # float32 samples are scaled in float32: float32(0.5 / 255) * 255 is the
    # tie 0.5 there, while in float64 the same sample gives 0.50000003.
    (to_uint8, np.float32, [np.float32(0.5 / 255)], [0]),
    (to_uint8, np.float64, [np.float32(0.5 / 255)], [1]),
    # Negative zero and subnormals.
    (to_uint8, np.float64, [-0.0, 5e-324, -5e-324, 1e-310], [0, 0, 0, 0]),
    (to_uint16, np.float32, [1e-45, np.float32(2**-126)], [0, 0]),
    (to_uint16, np.float16, [2**-24, 2**-14 - 2**-24, 0.5 / 65535], [0, 4, 0]),
    # Unsigned: low bits dropped when narrowing, v * 257 for uint8 -> uint16.
    (to_uint8, np.uint16, [0, 255, 256, 65535], [0, 0, 1, 255]),
    (to_uint16, np.uint8, [0, 1, 128, 255], [0, 257, 32896, 65535]),
    (to_uint16, np.uint32, [3 * 65536 + 5, U32], [3, 65535]),
    (to_uint8, np.uint64, [U64, 1 << 56], [255, 1]),
    # Signed: negatives clipped to 0, positive range rescaled by its depth.
    (to_uint8, np.int8, [-128, -1, 0, 1, 64, I8], [0, 0, 0, 2, 129, 255]),
    (to_uint16, np.int8, [I8, 1, 21, 22, 64, 106], [65535, 516, 10836, 11353, 33026, 54699]),
    (to_uint8, np.int16, [-5, 127, 128, I16], [0, 0, 1, 255]),
    (to_uint16, np.int16, [I16, 1, -I16], [65535, 2, 0]),
    (to_uint16, np.int32, [I32, 32768, -1], [65535, 1, 0]),
    (to_uint8, np.int64, [I64, -I64], [255, 0]),
]


@pytest.mark.parametrize(
    ("convert", "dtype", "samples", "expected"),
    CASES,
    ids=[f"{c[0].__name__}-{np.dtype(c[1]).name}" for c in CASES],
)
def test_conversion_table(convert, dtype, samples, expected):
    result = convert(np.array(samples, dtype=dtype))
    target = np.uint8 if convert is to_uint8 else np.uint16
    assert result.dtype == target
    assert result.tolist() == expected


@pytest.mark.parametrize(("convert", "dtype"), [(to_uint8, np.uint8), (to_uint16, np.uint16)])
def test_target_type_is_passed_through(convert, dtype):
    image = np.arange(24, dtype=dtype).reshape(2, 4, 3)
    assert convert(image) is image


@pytest.mark.parametrize("convert", [to_uint8, to_uint16])
def test_image_shape_is_kept_and_input_untouched(convert):
    image = np.linspace(0.0, 1.0, 2 * 4 * 3, dtype=np.float32).reshape(2, 4, 3)
    before = image.copy()
    result = convert(image)
    assert result.shape == (2, 4, 3)
    np.testing.assert_array_equal(image, before)


@pytest.mark.parametrize(("convert", "top"), [(to_uint8, 255), (to_uint16, 65535)])
def test_array_likes_are_accepted(convert, top):
    assert convert([0.0, 1.0]).tolist() == [0, top]


@pytest.mark.parametrize("convert", [to_uint8, to_uint16])
@pytest.mark.parametrize("samples", [np.array([1 + 2j]), np.array(["a"]), np.array([None])])
def test_samples_without_a_scale_are_refused(convert, samples):
    with pytest.raises(TypeError, match="cannot convert"):
        convert(samples)


@given(arrays(np.uint8, (3, 5, 3)))
def test_uint8_survives_a_round_trip_through_uint16(image):
    np.testing.assert_array_equal(to_uint8(to_uint16(image)), image)


@given(arrays(np.float64, 16, elements={"min_value": 0.0, "max_value": 1.0}))
def test_float_error_is_at_most_half_a_step(samples):
    assert np.all(np.abs(to_uint8(samples) / 255.0 - samples) <= 0.5 / 255 + 1e-12)
    assert np.all(np.abs(to_uint16(samples) / 65535.0 - samples) <= 0.5 / 65535 + 1e-12)


# ---------------------------------------------------------------------------
# Equality with the original implementation

CONVERSIONS = [(to_uint8, reference.to_uint8), (to_uint16, reference.to_uint16)]
FLOAT_TYPES = [np.float16, np.float32, np.float64, np.longdouble]
INTEGER_TYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


def assert_same_result(got: Any, want: Any) -> None:
    assert type(got) is type(want)
    assert got.dtype == want.dtype
    assert np.shape(got) == np.shape(want)
    if isinstance(want, np.ndarray):
        assert got.strides == want.strides
    np.testing.assert_array_equal(got, want)


def assert_baseline_loops_agree(samples: np.ndarray, result: Any) -> None:
    """The kernel's baseline loops, which its AVX2 loops replace on most
    x86-64 machines, give the same result."""
    baseline = np.empty_like(samples, dtype=np.asarray(result).dtype)
    _samples.convert(samples, baseline, False)
    np.testing.assert_array_equal(baseline, result)


def float_boundaries(top: int) -> list[float]:
    """Values around the rounding ties k + 0.5 and the ends of 0..1."""
    ties = [(k + 0.5) / top for k in (0, 1, 2, 127, top // 2, top - 2, top - 1)]
    ends = [0.0, 1.0, -0.0, 0.5 / top, 1 - 0.5 / top]
    return ties + ends


SPECIAL_FLOATS = (
    [
        float("nan"),
        float("inf"),
        float("-inf"),
        -0.0,
        5e-324,
        -5e-324,
        1e-310,
        1e-40,
        1e-45,
        2.0**-24,
        6e-5,
        1e300,
        -1e300,
        65504.0,
        70000.0,
    ]
    + float_boundaries(255)
    + float_boundaries(65535)
)


def float_samples(count: int) -> st.SearchStrategy[list[float]]:
    """Any doubles, weighted towards the special values and the rounding
    boundaries, each possibly moved to a neighbour (in float64 here; the
    cast to a narrower type then moves it to that type's nearest value)."""
    special = st.builds(
        lambda value, steps: float(
            np.nextafter(value, np.inf)
            if steps > 0
            else np.nextafter(value, -np.inf)
            if steps < 0
            else value
        ),
        st.sampled_from(SPECIAL_FLOATS),
        st.integers(-1, 1),
    )
    return st.lists(
        st.one_of(special, st.floats(-0.5, 1.5), st.floats()), min_size=count, max_size=count
    )


@st.composite
def sample_arrays(draw: st.DrawFn) -> np.ndarray:
    """A sample array of any accepted dtype, shape (0-d and empty ones too)
    and memory layout."""
    dtype = np.dtype(draw(st.sampled_from([np.bool_, *INTEGER_TYPES, *FLOAT_TYPES])))
    shape = tuple(draw(st.lists(st.integers(0, 5), max_size=3)))
    count = int(np.prod(shape))
    if dtype.kind == "f":
        with np.errstate(over="ignore"):
            flat = np.array(draw(float_samples(count)), dtype=np.float64).astype(dtype)
    elif dtype.kind == "b":
        flat = np.array(draw(st.lists(st.booleans(), min_size=count, max_size=count)), dtype)
    else:
        info = np.iinfo(dtype)
        edges = st.sampled_from([int(info.min), int(info.max), 0, 1, -1 if info.min else 2])
        values = st.one_of(edges, st.integers(int(info.min), int(info.max)))
        flat = np.array(draw(st.lists(values, min_size=count, max_size=count)), dtype)
    return laid_out(flat.reshape(shape), draw(st.sampled_from(LAYOUTS)))


LAYOUTS = ["C", "F", "transposed", "reversed", "strided", "unaligned", "byte-swapped"]


def laid_out(samples: np.ndarray, layout: str) -> np.ndarray:
    """`samples` with the same values in the given memory layout."""
    if layout == "F":
        return np.asfortranarray(samples)
    if layout == "transposed":
        return np.ascontiguousarray(samples.T).T
    if layout == "reversed" and samples.ndim:
        flip = (slice(None, None, -1),) * samples.ndim
        return np.ascontiguousarray(samples[flip])[flip]
    if layout == "strided" and samples.ndim:
        wide = np.zeros(samples.shape[:-1] + (2 * samples.shape[-1],), samples.dtype)
        wide[..., 1::2] = samples
        return wide[..., 1::2]
    if layout == "unaligned" and samples.dtype.itemsize > 1:
        raw = np.zeros(samples.nbytes + 1, np.uint8)[1:]
        shifted = raw.view(samples.dtype).reshape(samples.shape)
        shifted[...] = samples
        assert not shifted.flags.aligned or not samples.size
        return shifted
    if layout == "byte-swapped" and samples.dtype.itemsize > 1:
        return samples.astype(samples.dtype.newbyteorder())
    return samples


@settings(max_examples=300)
@given(sample_arrays(), st.sampled_from(CONVERSIONS))
def test_results_equal_the_original_implementation(samples, conversion):
    convert, original = conversion
    before = samples.copy()
    result = convert(samples)
    assert_same_result(result, original(samples))
    np.testing.assert_array_equal(samples, before)
    if samples.dtype.isnative:
        assert_baseline_loops_agree(samples, result)


@pytest.mark.parametrize(("convert", "original"), CONVERSIONS, ids=["uint8", "uint16"])
@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint16, np.float16])
def test_every_8_and_16_bit_sample_equals_the_original(convert, original, dtype):
    # Every bit pattern, so every value the type holds: NaNs, infinities and
    # subnormals of float16 included.
    bits = np.arange(1 << (8 * np.dtype(dtype).itemsize), dtype=np.uint64)
    samples = bits.astype(f"u{np.dtype(dtype).itemsize}").view(dtype)
    result = convert(samples)
    assert_same_result(result, original(samples))
    assert_baseline_loops_agree(samples, result)


@pytest.mark.parametrize(("convert", "original"), CONVERSIONS, ids=["uint8", "uint16"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_float_ties_and_their_neighbours_equal_the_original(convert, original, dtype):
    # Every tie k + 0.5 of both scales and the samples next to it, in blocks
    # long enough for the vector loops and with odd lengths for their ends.
    ties = np.concatenate([(np.arange(255) + 0.5) / 255, (np.arange(65535) + 0.5) / 65535])
    ties = ties.astype(dtype)
    for samples in (ties, np.nextafter(ties, 2), np.nextafter(ties, -1), ties[1:]):
        result = convert(samples)
        assert_same_result(result, original(samples))
        assert_baseline_loops_agree(samples, result)


@pytest.mark.parametrize(("convert", "original"), CONVERSIONS, ids=["uint8", "uint16"])
@pytest.mark.parametrize(
    "samples",
    [
        np.float64(0.25),
        np.array(0.25, dtype=np.float32),
        np.array(True),
        np.int16(300),
        0.75,
        7,
        [[0.0, 1.0], [0.5, 0.25]],
        np.zeros((0, 3), np.float32),
        np.zeros((2, 0, 3), np.int32),
        np.array([0, 1, 2, 255], np.uint8).view(np.bool_),
        np.broadcast_to(np.float32(0.5), (4, 3)),
        np.ma.masked_array([0.5, 0.25], mask=[False, True]),
    ],
    ids=[
        "f64-scalar",
        "0-d-f32",
        "0-d-bool",
        "i16-scalar",
        "float",
        "int",
        "list",
        "empty",
        "empty-3d",
        "bool-bytes",
        "broadcast",
        "masked",
    ],
)
def test_special_inputs_equal_the_original(convert, original, samples):
    assert_same_result(convert(samples), original(samples))


def test_subclass_of_the_target_type_is_passed_through():
    image = np.ma.masked_array(np.arange(6, dtype=np.uint8), mask=[0, 1] * 3)
    assert to_uint8(image) is image


# ---------------------------------------------------------------------------
# The kernel module


def test_kernel_refuses_what_it_cannot_convert():
    samples = np.zeros((2, 3), np.float32)
    for source, out, error in [
        (samples, np.zeros((2, 3), np.float32), TypeError),  # not uint8 or uint16 out
        (samples, np.zeros((3, 2), np.uint8), ValueError),  # other shape
        (samples, np.zeros(6, np.uint8), ValueError),  # other dimensions
        (np.zeros((2, 3), np.complex64), np.zeros((2, 3), np.uint8), TypeError),
        (np.zeros(2, "i4,i4"), np.zeros(2, np.uint8), TypeError),  # records
        (samples.astype(">f4"), np.zeros((2, 3), np.uint8), TypeError),  # byte-swapped
        (object(), np.zeros(1, np.uint8), TypeError),  # no buffer
        (samples, bytes(6), (BufferError, TypeError, ValueError)),  # read-only out
    ]:
        with pytest.raises(error):
            _samples.convert(source, out)
    with pytest.raises(TypeError, match="2 or 3 arguments"):
        _samples.convert(samples)


def test_kernel_takes_any_buffer():
    out = bytearray(3)
    _samples.convert(memoryview(np.array([0.0, 0.5, 2.0])), out)
    assert list(out) == [0, 128, 255]


def test_kernel_takes_buffers_without_strides(run_python):
    # ctypes arrays export no strides even when strides are asked for: they
    # are C-ordered. Once a crash, so in a fresh interpreter.
    result = run_python("""
        import ctypes
        import numpy as np
        from tessaro.utils import _samples
        out = np.empty((2, 3), np.uint8)
        _samples.convert(((ctypes.c_float * 3) * 2)((0.0, 0.5, 1.0), (0.2, 2.0, -1.0)), out)
        print(out.ravel().tolist())
        into = ((ctypes.c_uint16 * 3) * 2)()
        _samples.convert(np.array([[0.0, 0.5, 1.0], [0.2, 2.0, -1.0]]).T.copy().T, into)
        print([list(row) for row in into])
        """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == [
        "[0, 128, 255, 51, 255, 0]",
        "[[0, 32768, 65535], [13107, 65535, 0]]",
    ]


def one_buffer_views(buffer: np.ndarray, case: str) -> tuple[np.ndarray, np.ndarray]:
    """A source and an output that are views of `buffer`, 32 bytes."""
    image = buffer.reshape(4, 8)
    fields = buffer.view(np.dtype([("f", "<f4"), ("u", "<u2"), ("pad", "V2")]))
    return {
        # Sharing memory
        "same buffer": (buffer[:8], buffer[:8]),
        "partial": (buffer[:8], buffer[4:12]),
        "last sample": (buffer[:8], buffer[7:15]),
        "reversed": (buffer[:8], buffer[7::-1]),
        "same start, other type": (buffer[:16].view(np.float32), buffer[:4]),
        "bytes within wider samples": (buffer[:16].view(np.uint16), buffer[1:16:2]),
        "crossing columns": (image[:, :5], image[:, 3:]),
        # Spans that meet without a shared byte: refused as well, as the
        # bounds test of np.may_share_memory finds them.
        "interleaved": (buffer[0::2], buffer[1::2]),
        "columns": (image[:, :4], image[:, 4:]),
        "record fields": (fields["f"], fields["u"]),
        "record fields, reversed": (fields["f"], fields["u"][::-1]),
        # Apart
        "halves": (buffer[:16], buffer[16:]),
        "adjacent samples": (buffer[:8], buffer[8:16]),
        "empty": (buffer[:0], buffer[:0]),
    }[case]


OVERLAPPING = [
    "same buffer",
    "partial",
    "last sample",
    "reversed",
    "same start, other type",
    "bytes within wider samples",
    "crossing columns",
    "interleaved",
    "columns",
    "record fields",
    "record fields, reversed",
]
APART = ["halves", "adjacent samples", "empty"]


@pytest.mark.parametrize("case", OVERLAPPING)
def test_kernel_refuses_an_output_that_overlaps_the_source(case):
    buffer = np.arange(32, dtype=np.uint8)
    source, out = one_buffer_views(buffer, case)
    for wide in (True, False):
        with pytest.raises(ValueError, match="the output must not overlap the source"):
            _samples.convert(source, out, wide)
    # Refused before any sample was written.
    assert buffer.tolist() == list(range(32))


@pytest.mark.parametrize("case", APART)
def test_kernel_converts_into_views_of_the_same_buffer_that_do_not_overlap(case):
    buffer = np.arange(32, dtype=np.uint8)
    source, out = one_buffer_views(buffer, case)
    want = np.empty(out.shape, out.dtype)
    _samples.convert(source.copy(), want)
    _samples.convert(source, out)
    np.testing.assert_array_equal(out, want)


@st.composite
def strided_views(
    draw: st.DrawFn,
    buffer: np.ndarray,
    shape: tuple[int, ...],
    dtypes: list[Any],
    pitch: int | None,
    near: int = 0,
) -> np.ndarray:
    """A view of `buffer` with the given shape, a drawn sample type and any
    strides (of either sign, zero, or smaller than a sample) that keep it
    inside the buffer, starting within 12 bytes of `near` where it can;
    with a `pitch`, strides that are multiples of it, so that two such views
    near each other often interleave without sharing a byte, as record
    fields do."""
    dtype = np.dtype(draw(st.sampled_from(dtypes)))
    stride = st.integers(-12, 12) if pitch is None else st.integers(-3, 3).map(lambda k: k * pitch)
    strides = [draw(stride) for _ in shape]
    below = -sum(min(0, s * (n - 1)) for s, n in zip(strides, shape))
    above = sum(max(0, s * (n - 1)) for s, n in zip(strides, shape)) + dtype.itemsize
    assume(below + above <= buffer.size)
    lowest, highest = max(below, near - 12), min(buffer.size - above, near + 12)
    if lowest > highest:
        lowest, highest = below, buffer.size - above
    offset = draw(st.integers(lowest, highest))
    return np.ndarray(shape, dtype, buffer=buffer, offset=offset, strides=strides)


def byte_offsets(view: np.ndarray) -> np.ndarray:
    """The offset of every sample of `view` from its first one."""
    offsets = np.zeros(1, np.intp)
    for length, stride in zip(view.shape, view.strides):
        offsets = (offsets[:, None] + stride * np.arange(length)).ravel()
    return offsets


@settings(max_examples=400)
@given(st.data())
def test_kernel_refuses_an_overlapping_output_just_when_numpy_may_share_memory(data):
    # NumPy's bounds test (`np.may_share_memory`), on views of one small
    # buffer with any strides.
    buffer = np.arange(128, dtype=np.uint8)
    shape = tuple(data.draw(st.lists(st.integers(1, 4), max_size=3)))
    pitch = data.draw(st.one_of(st.none(), st.integers(2, 12)))
    source = data.draw(
        strided_views(buffer, shape, [np.uint8, np.int16, np.float32, np.float64], pitch)
    )
    near = source.__array_interface__["data"][0] - buffer.__array_interface__["data"][0]
    out = data.draw(strided_views(buffer, shape, [np.uint8, np.uint16], pitch, near))
    if np.may_share_memory(source, out):
        with pytest.raises(ValueError, match="must not overlap"):
            _samples.convert(source, out)
        assert buffer.tolist() == list(range(128))
        return
    want = np.empty(shape, out.dtype)
    _samples.convert(source.copy(), want)
    _samples.convert(source, out)
    offsets = np.sort(byte_offsets(out))
    if np.all(np.diff(offsets) >= out.itemsize):  # else samples of out share bytes
        np.testing.assert_array_equal(out, want)


# The rounding modes of <fenv.h> on x86-64.
FE_MODES = {"upward": 0x800, "downward": 0x400, "toward zero": 0xC00}


@pytest.mark.skipif(platform.machine() != "x86_64", reason="the modes' values are x86-64's")
@pytest.mark.parametrize("mode", list(FE_MODES))
def test_conversion_rounds_to_nearest_whatever_the_callers_rounding_mode(mode):
    """Every sample rounds to nearest, ties to even, as the original's `rint`
    does in the default mode: in every float type and memory layout, by the
    vector blocks and the single-sample rules alike (the rows are long, odd
    and strided), in both sets of loops; and the caller's rounding mode is
    what it was afterwards."""
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    ramp = np.linspace(-0.1, 1.1, 37 * 111).reshape(37, 111)
    cases = [
        (laid_out(ramp.astype(dtype), layout), convert, original)
        for dtype in FLOAT_TYPES
        for layout in LAYOUTS
        for convert, original in CONVERSIONS
    ]
    expected = [original(values) for values, _, original in cases]
    assert libm.fegetround() == 0
    libm.fesetround(FE_MODES[mode])
    try:
        for (values, convert, _), want in zip(cases, expected):
            assert_same_result(convert(values), want)
            if values.dtype.isnative:
                assert_baseline_loops_agree(values, want)
        small = [to_uint8(np.array([0.2], dtype))[0] for dtype in FLOAT_TYPES]
        assert libm.fegetround() == FE_MODES[mode]
    finally:
        libm.fesetround(0)
    assert small == [51] * len(FLOAT_TYPES)


def test_kernel_releases_the_interpreter_lock():
    # With a switch interval far longer than the test, this thread keeps the
    # lock until it gives it up itself; the other thread gives it up at each
    # step. So the other thread can only record a time during the kernel's
    # call if the kernel released the lock. On a busy machine (the suite runs
    # a worker per core) the other thread may not get a core during a given
    # call, so the calls go on until it has, up to 200 of them (about a
    # second): the first call or two suffice on a quiet machine.
    source = np.full((2000, 2000), 0.5, np.float32).T
    out = np.empty(source.shape, np.uint16)
    stamps: list[float] = []
    calls: list[tuple[float, float]] = []
    stop = threading.Event()

    def record() -> None:
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0)

    def recorded_during_a_call() -> bool:
        return any(start < stamp < end for start, end in calls for stamp in stamps)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    recorder = threading.Thread(target=record)
    try:
        recorder.start()
        while len(calls) < 200 and not recorded_during_a_call():
            start = time.perf_counter()
            _samples.convert(source, out)
            calls.append((start, time.perf_counter()))
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        recorder.join()
    assert recorded_during_a_call()
    assert np.all(out == 32768)
