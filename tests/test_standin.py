"""What the extension modules and the tests rely on from `cupy`.

These hold for real CuPy on a device and for the NumPy stand-in alike.
"""

from __future__ import annotations

import cupy as cp
import numpy as np


def test_mgrid_gives_row_then_column_planes():
    grid = cp.mgrid[slice(0, 2, None), slice(0, 3, None)]
    assert isinstance(grid, cp.ndarray)
    assert grid.shape == (2, 2, 3)
    rows, cols = grid
    np.testing.assert_array_equal(cp.asnumpy(rows), [[0, 0, 0], [1, 1, 1]])
    np.testing.assert_array_equal(cp.asnumpy(cols), [[0, 1, 2], [0, 1, 2]])


def test_asnumpy_is_a_plain_host_copy():
    device = cp.zeros((2, 2, 3), dtype=cp.float32)
    host = cp.asnumpy(device)
    assert type(host) is np.ndarray
    host[0, 0, 0] = 1.0
    assert float(cp.asnumpy(device)[0, 0, 0]) == 0.0


def test_asarray_copies_host_data_to_the_device():
    host = np.zeros((2, 2, 3), dtype=np.uint8)
    device = cp.asarray(host)
    assert isinstance(device, cp.ndarray)
    device[cp.mgrid[0:2, 0:2][0] == 0] = (1, 2, 3)
    assert host.sum() == 0
    assert cp.asnumpy(device)[0].tolist() == [[1, 2, 3], [1, 2, 3]]
