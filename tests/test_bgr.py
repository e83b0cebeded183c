"""Red/blue channel swap of device images."""

from __future__ import annotations

import cupy as cp
import numpy as np
import pytest

from tessaro.color.bgr import rgb_to_bgr


def _image(shape):
    return cp.asarray(np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape))


@pytest.mark.parametrize(
    ("channels", "order"),
    [(3, [2, 1, 0]), (4, [2, 1, 0, 3]), (5, [2, 1, 0, 3, 4])],
)
def test_channels_0_and_2_are_swapped(channels, order):
    image = _image((2, 3, channels))
    before = cp.asnumpy(image)
    result = rgb_to_bgr(image)
    assert result is not image
    assert isinstance(result, cp.ndarray)
    assert result.shape == image.shape and result.dtype == image.dtype
    np.testing.assert_array_equal(cp.asnumpy(result), before[..., order])
    np.testing.assert_array_equal(cp.asnumpy(image), before)
    np.testing.assert_array_equal(cp.asnumpy(rgb_to_bgr(result)), before)


@pytest.mark.parametrize("shape", [(2, 3), (2, 3, 1), (2, 3, 2)])
def test_images_without_a_red_blue_pair_come_back_as_they_are(shape):
    image = _image(shape)
    assert rgb_to_bgr(image) is image


def test_empty_image_keeps_its_shape():
    image = cp.zeros((0, 4, 3), dtype=cp.uint8)
    assert rgb_to_bgr(image).shape == (0, 4, 3)
