"""Sample conversions of host arrays to uint8 and uint16."""

from __future__ import annotations

import numpy as np
import pytest
from hypothesis import given
from hypothesis.extra.numpy import arrays

from tessaro.utils.dtypes import to_uint8, to_uint16

I8, I16, I32, I64 = (np.iinfo(t).max for t in (np.int8, np.int16, np.int32, np.int64))
U32, U64 = np.iinfo(np.uint32).max, np.iinfo(np.uint64).max
NAN, INF = float("nan"), float("inf")

CASES = [
    # (function, input dtype, input samples, expected samples)
    (to_uint8, np.bool_, [False, True], [0, 255]),
    (to_uint16, np.bool_, [False, True], [0, 65535]),
    # Floating samples: 0..1 scaled, rounded half to even, clipped; NaN -> 0.
    (to_uint8, np.float64, [0.0, 0.5, 1.0, 0.2, -0.2, 1.7, NAN, INF, -INF],
     [0, 128, 255, 51, 0, 255, 0, 255, 0]),
    (to_uint16, np.float32, [0.0, 0.5, 1.0, 1 / 65535, -1.0, 2.0, NAN],
     [0, 32768, 65535, 1, 0, 65535, 0]),
    (to_uint16, np.float16, [1.0, 0.25], [65535, 16384]),
    # Unsigned: low bits dropped when narrowing, v * 257 for uint8 -> uint16.
    (to_uint8, np.uint16, [0, 255, 256, 65535], [0, 0, 1, 255]),
    (to_uint16, np.uint8, [0, 1, 128, 255], [0, 257, 32896, 65535]),
    (to_uint16, np.uint32, [3 * 65536 + 5, U32], [3, 65535]),
    (to_uint8, np.uint64, [U64, 1 << 56], [255, 1]),
    # Signed: negatives clipped to 0, positive range rescaled by its depth.
    (to_uint8, np.int8, [-128, -1, 0, 1, 64, I8], [0, 0, 0, 2, 129, 255]),
    (to_uint16, np.int8, [I8, 1], [65535, 516]),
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
