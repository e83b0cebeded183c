"""The CuPy behaviours that tessaro relies on or passes on to its callers.

Every test here runs against the `cupy` the run chose: real CuPy on a
device, the NumPy stand-in elsewhere. The same file so checks that the
stand-in keeps CuPy's rules, and, on a device, that CuPy still has them.
Where a rule comes from CuPy's source, the file is named.
"""

from __future__ import annotations

import importlib.machinery
import json
import re
import subprocess
import sys
import textwrap
import threading
import warnings

import cupy as cp
import numpy as np
import pytest

from support import is_cupy_entry


def test_mgrid_gives_int64_row_then_column_planes():
    grid = cp.mgrid[slice(0, 2, None), slice(0, 3, None)]
    assert isinstance(grid, cp.ndarray)
    assert grid.shape == (2, 2, 3) and grid.dtype == np.int64
    rows, cols = grid
    assert isinstance(rows, cp.ndarray) and isinstance(cols, cp.ndarray)
    np.testing.assert_array_equal(cp.asnumpy(rows), [[0, 0, 0], [1, 1, 1]])
    np.testing.assert_array_equal(cp.asnumpy(cols), [[0, 1, 2], [0, 1, 2]])


def _layout(a):
    return (
        a.shape,
        a.dtype,
        a.strides,
        a.flags.c_contiguous,
        a.flags.f_contiguous,
        a.flags.owndata,
    )


# cupy/_creation/ranges.py, `nd_grid`: a new C-ordered grid of its own, from
# `indices`, written plane by plane; for integer slices the same as NumPy's.
# (Grids of many points and of few, which the stand-in makes differently.)
@pytest.mark.parametrize(
    "key",
    [
        (slice(0, 3, None), slice(0, 4, None)),
        (slice(0, 128, None), slice(0, 130, None)),
        (slice(2, 390, 3), slice(300, 0, -2)),
        (slice(0, 0), slice(0, 20000)),
        (slice(None, 40), slice(1, 33), slice(0, 16)),
        (slice(0, 20000),),
    ],
)
def test_mgrid_and_its_planes_are_full_arrays(key):
    expected = np.mgrid[key]
    np.testing.assert_array_equal(cp.asnumpy(cp.mgrid[key] * 2), expected * 2)
    grid = cp.mgrid[key]
    assert _layout(grid) == _layout(expected)
    for plane, expected_plane in zip(grid, expected, strict=True):
        assert _layout(plane) == _layout(expected_plane)
        np.testing.assert_array_equal(cp.asnumpy(plane), expected_plane)
    np.testing.assert_array_equal(cp.asnumpy(grid), expected)


# What the shape functions' element-wise steps (and others) make of the
# planes: arrays laid out and filled as NumPy makes them of full planes.
@pytest.mark.parametrize("size", [(3, 4), (128, 130)])
@pytest.mark.parametrize(
    "step",
    [
        lambda xp, y, x: x - 2,
        lambda xp, y, x: (x - 1.5) ** 2,
        lambda xp, y, x: (x - 2) ** 2 + (y - 1) ** 2,
        lambda xp, y, x: (x - 2) ** 2 + (y - 1) ** 2 <= 4,
        lambda xp, y, x: (x >= 1) & (x < 3),
        lambda xp, y, x: (x >= 1) & (x < 3) & (y >= 1) & (y < 3),
        lambda xp, y, x: 3 - y,
        lambda xp, y, x: -y[1:, ::2] * 2,
        lambda xp, y, x: x[0] + y[:, 0:1],
        lambda xp, y, x: y + xp.zeros(y.shape, dtype=xp.float32),
        lambda xp, y, x: x[0, 1] + 0,
    ],
)
def test_element_wise_steps_on_the_planes(step, size):
    key = (slice(0, size[0]), slice(0, size[1]))
    result, expected = step(cp, *cp.mgrid[key]), step(np, *np.mgrid[key])
    assert isinstance(result, cp.ndarray)
    assert _layout(result) == _layout(expected)
    np.testing.assert_array_equal(cp.asnumpy(result), expected)


# Result layouts where CuPy's differ from NumPy's: CuPy writes every new
# array it makes in C order (unless told otherwise), where NumPy often
# follows the layout of what it computes from. Each case runs on the
# device array and on NumPy's array of the same values: the same shape,
# dtype and values, and CuPy's layout ("C": a new C-ordered array of its
# own; "F": a new Fortran-ordered one).
_SOURCE = np.arange(4 * 5 * 6, dtype=np.float32).reshape(4, 5, 6)
_MASK = np.zeros((4, 5), dtype=bool)
_MASK[1, 2] = _MASK[3, 4] = True

# cupy/_core/_routines_indexing.pyx, `_ndarray_getitem`: one integer array
# among slices becomes `take` along its axis, several arrays (and integers
# beside them) `_getitem_multiple`, a mask `_getitem_mask_single`; each
# writes a new C-ordered array, where NumPy's result for an array after
# the first axis is laid out with that axis outermost.
ADVANCED_KEYS = [
    pytest.param((Ellipsis, [2, 1, 0]), id="last-axis-list"),
    pytest.param((Ellipsis, [5, -1, 0, 0]), id="repeated-and-negative"),
    pytest.param((slice(None), [1, 0, 3]), id="middle-axis-list"),
    pytest.param(([1, 0],), id="first-axis-list"),
    pytest.param(([3, -4], Ellipsis), id="first-axis-list-ellipsis"),
    pytest.param((slice(None, None, 2), Ellipsis, [2, 1, 0]), id="step-then-list"),
    pytest.param((slice(None, None, -1), [0, 2]), id="reversed-then-list"),
    pytest.param((None, Ellipsis, [1]), id="new-axis-then-list"),
    pytest.param((slice(1, 3), None, [4, 0], None), id="list-between-new-axes"),
    pytest.param((Ellipsis, []), id="empty-list"),
    pytest.param(([],), id="empty-list-first"),
    pytest.param((slice(None), [0] * 20), id="long-list"),
    pytest.param((Ellipsis, np.array([1, 2], dtype=np.uint8)), id="uint8-array"),
    pytest.param((Ellipsis, np.array([[0, 1], [2, 0]])), id="2d-array"),
    pytest.param((Ellipsis, np.array(2)), id="0d-array"),
    pytest.param((0, slice(None), [2, 0]), id="integer-and-list"),
    pytest.param(([0, 1], [1, 2]), id="two-adjacent-lists"),
    pytest.param(([0, 1], slice(None), [1, 2]), id="two-lists-apart"),
    pytest.param((_MASK,), id="mask"),
    pytest.param((Ellipsis, np.array([True, False, True, False, True, True])), id="last-axis-mask"),
    pytest.param((slice(None), np.array([True, False, True, True, False])), id="middle-axis-mask"),
]


def _device_key(key):
    return tuple(cp.asarray(item) if isinstance(item, np.ndarray) else item for item in key)


@pytest.mark.parametrize("transposed", [False, True], ids=["c-ordered", "transposed"])
@pytest.mark.parametrize("key", ADVANCED_KEYS)
def test_advanced_indexing_gives_a_new_c_ordered_array(key, transposed):
    host = _SOURCE.transpose(2, 1, 0).copy().transpose(2, 1, 0) if transposed else _SOURCE
    device = cp.asarray(_SOURCE)
    if transposed:
        device = device.transpose(2, 1, 0).copy().transpose(2, 1, 0)
        assert not device.flags.c_contiguous
    for index in (key, _device_key(key)):
        result, expected = device[index], host[key]
        assert isinstance(result, cp.ndarray)
        assert (result.shape, result.dtype) == (expected.shape, expected.dtype)
        assert result.flags.c_contiguous and result.flags.owndata and result.base is None
        np.testing.assert_array_equal(cp.asnumpy(result), expected)


# The stand-in refuses an entry out of range with NumPy's IndexError, where
# CuPy's `take` wraps it around: what passes on the stand-in passes on a
# device, with the same values.
@pytest.mark.parametrize(
    "key",
    [(Ellipsis, [6]), (Ellipsis, [0, -7]), ([4],), (slice(None), [0, 5]), (slice(None), [5] * 20)],
)
def test_stand_in_refuses_entries_out_of_range(key):
    if hasattr(cp, "cuda"):
        pytest.skip("CuPy wraps entries out of range around")
    with pytest.raises(IndexError, match="out of bounds"):
        cp.asarray(_SOURCE)[key]


def _strided(xp):
    """The source's values in a layout of neither order: axes swapped."""
    return xp.asarray(_SOURCE).transpose(1, 0, 2)[:, :, ::2]


# Each case: what it does to a strided array of either library, and the
# layout CuPy gives the result.
LAYOUT_RULES = [
    # cupy/_core/_kernel.pyx, `ufunc.__call__` and `_get_out_args`: an
    # element-wise result is a new C-ordered array.
    pytest.param(lambda xp, a: a + 1, "C", id="add"),
    pytest.param(lambda xp, a: (a - 2) ** 2, "C", id="power"),
    pytest.param(lambda xp, a: a <= 30, "C", id="compare"),
    pytest.param(lambda xp, a: (a >= 10) & (a < 50), "C", id="and"),
    pytest.param(lambda xp, a: -a, "C", id="negative"),
    pytest.param(lambda xp, a: np.multiply(a, 2), "C", id="numpy-ufunc"),
    pytest.param(lambda xp, a: a.clip(3, 40), "C", id="clip"),
    pytest.param(lambda xp, a: a.T - a.T, "C", id="transposed-operands"),
    # cupy/_core/_reduction.pyx, `_call`: a reduction's result is a new
    # C-ordered array.
    pytest.param(lambda xp, a: a.transpose(2, 1, 0).sum(axis=1), "C", id="sum-axis"),
    pytest.param(
        lambda xp, a: a.transpose(2, 1, 0).max(axis=1, keepdims=True), "C", id="max-keepdims"
    ),
    # cupy/_core/core.pyx, `_array_default`: host data arrives in Fortran
    # order when it is Fortran-ordered only, else in C order.
    pytest.param(
        lambda xp, a: xp.asarray(np.ascontiguousarray(_SOURCE).transpose(1, 0, 2)),
        "C",
        id="asarray-strided-host",
    ),
    pytest.param(
        lambda xp, a: xp.asarray(np.asfortranarray(_SOURCE)), "F", id="asarray-fortran-host"
    ),
]


@pytest.mark.parametrize(("operation", "order"), LAYOUT_RULES)
def test_results_are_laid_out_as_cupy_lays_them_out(operation, order):
    result, expected = operation(cp, _strided(cp)), operation(np, _strided(np))
    assert isinstance(result, cp.ndarray)
    assert (result.shape, result.dtype) == (expected.shape, expected.dtype)
    contiguous = result.flags.c_contiguous if order == "C" else result.flags.f_contiguous
    assert contiguous and result.flags.owndata
    np.testing.assert_array_equal(cp.asnumpy(result), expected)


# cupy/_core/core.pyx, `astype`, and cupy/_core/internal.pyx,
# `_get_strides_for_order_K`: a cast keeps the order of the axes by their
# strides, as NumPy's does, in a new array without gaps.
@pytest.mark.parametrize(
    "view",
    [
        lambda a: a.transpose(1, 0, 2),
        lambda a: a[:, :, ::2],
        lambda a: a[::-1].transpose(2, 0, 1),
        lambda a: a[:, :1].T,
    ],
    ids=["transposed", "stepped", "reversed-transposed", "unit-axis"],
)
def test_astype_keeps_the_order_of_the_axes(view):
    result = view(cp.asarray(_SOURCE)).astype(cp.float64)
    expected = view(_SOURCE).astype(np.float64)
    assert result.strides == expected.strides and result.flags.owndata
    np.testing.assert_array_equal(cp.asnumpy(result), expected)


def _writes(xp, asnumpy, h, w):
    """Writes through a grid, its planes, and a result and its view; what
    each of them holds afterwards."""
    grid = xp.mgrid[0:h, 0:w]
    rows, cols = grid
    grid[1, 0, 0] = 7
    cols[1, 2] = 9
    # A plane taken before its grid was written computes with what it holds.
    rows2, cols2 = grid2 = xp.mgrid[0:h, 0:w]
    grid2[...] = 5
    # A result is an array of its own, and its views share its writes.
    shifted = xp.mgrid[0:h, 0:w][1] - 1
    row = shifted[0]
    shifted[0, 1] = 50
    shifted[1] += 10
    held = [grid, rows, cols, cols2 - 1, rows2[0], shifted, row]
    return [asnumpy(a) for a in held] + [shifted.base is None, row.base is not None]


@pytest.mark.parametrize("size", [(2, 3), (128, 130)])
def test_a_grid_its_planes_and_their_results_share_writes_as_arrays_do(size):
    ours = _writes(cp, cp.asnumpy, *size)
    numpys = _writes(np, lambda a: a, *size)
    for held, expected in zip(ours, numpys, strict=True):
        np.testing.assert_array_equal(held, expected)


def test_asarray_copies_host_data_to_the_device():
    host = np.zeros((2, 2, 3), dtype=np.uint8)
    device = cp.asarray(host)
    assert isinstance(device, cp.ndarray)
    device[cp.mgrid[0:2, 0:2][0] == 0] = (1, 2, 3)
    assert host.sum() == 0
    assert cp.asnumpy(device)[0].tolist() == [[1, 2, 3], [1, 2, 3]]
    assert cp.asarray(device) is device


def test_device_and_host_arrays_are_different_types():
    device = cp.zeros((2, 2))
    assert not isinstance(device, np.ndarray)
    assert not isinstance(np.zeros((2, 2)), cp.ndarray)


# cupy/__init__.py, `asnumpy`: `a.get()` (a new C-ordered array) for a
# device array, `numpy.asarray(a, order='C')` for anything else.
def test_asnumpy_layout():
    device = cp.asarray(np.arange(6, dtype=np.float32).reshape(2, 3))
    host = cp.asnumpy(device)
    assert type(host) is np.ndarray and host.flags.c_contiguous
    host[0, 0] = 9.0
    assert float(cp.asnumpy(device)[0, 0]) == 0.0
    transposed = cp.asnumpy(device.T)
    assert transposed.flags.c_contiguous and transposed.tolist() == [[0, 3], [1, 4], [2, 5]]

    c_order = np.zeros((2, 3))
    assert cp.asnumpy(c_order) is c_order
    f_order = np.asfortranarray(np.arange(6.0).reshape(2, 3))
    converted = cp.asnumpy(f_order)
    assert converted.flags.c_contiguous and converted.tolist() == f_order.tolist()
    assert cp.asnumpy([1, 2]).tolist() == [1, 2]


def test_integer_indexing_and_reductions_stay_on_the_device():
    device = cp.asarray(np.arange(12, dtype=np.uint8).reshape(2, 2, 3))
    for result in (device[1, 0, 2], device.sum(), device.any(), device.max(), device[0, 0][1]):
        assert isinstance(result, cp.ndarray) and result.shape == ()
    assert int(device[1, 0, 2]) == 8 and float(device.sum()) == 66.0
    assert bool(device.any()) is True
    assert type(cp.asnumpy(device)[1, 0, 2]) is np.uint8


# NumPy 2 promotion: Python scalars take the array's kind and size unless
# they need a wider kind; the same in CuPy.
@pytest.mark.parametrize(
    ("dtype", "operation", "expected"),
    [
        (np.int64, lambda a: a - 1.5, np.float64),
        (np.int64, lambda a: (a - 2) ** 2, np.int64),
        (np.int64, lambda a: a <= 2.5, np.bool_),
        (np.uint8, lambda a: a + 1, np.uint8),
        (np.float32, lambda a: a * 2.0, np.float32),
        (np.float32, lambda a: a / 255, np.float32),
        (np.bool_, lambda a: a & a, np.bool_),
    ],
)
def test_python_scalars_promote_as_in_numpy_2(dtype, operation, expected):
    result = operation(cp.zeros((2, 2), dtype=dtype))
    assert isinstance(result, cp.ndarray) and result.dtype == expected


def _image(shape=(2, 3, 3), dtype=np.uint8):
    return cp.zeros(shape, dtype=dtype)


def _mask(selected, shape=(2, 3)):
    host = np.zeros(shape, dtype=bool)
    for y, x in selected:
        host[y, x] = True
    return cp.asarray(host)


# cupy/_core/_routines_indexing.pyx, `_scatter_op_mask_single`: an empty
# selection returns before the value is looked at; otherwise the value is
# `numpy.array(value, dtype=image.dtype)`, broadcast to the selection.
@pytest.mark.parametrize(
    ("dtype", "selected", "value", "pixels"),
    [
        (np.uint8, [], (1, 2), {}),
        (np.uint8, [], "not a colour", {}),
        (np.uint8, [], (1, 2, 3, 4, 5), {}),
        (np.uint8, [(0, 1)], (1.0, 2.9, 3.0), {(0, 1): [1, 2, 3]}),
        (
            np.float32,
            [(1, 2), (0, 0)],
            (0.5, 0.25, 1.0),
            {(1, 2): [0.5, 0.25, 1.0], (0, 0): [0.5, 0.25, 1.0]},
        ),
        (np.uint16, [(1, 1)], 7, {(1, 1): [7, 7, 7]}),
        (np.uint8, [(1, 1)], (9,), {(1, 1): [9, 9, 9]}),
        (np.float32, [(0, 2)], np.array([1.0, 2.0, 3.0]), {(0, 2): [1.0, 2.0, 3.0]}),
        # A device value loses its leading unit axes first.
        (
            np.uint8,
            [(1, 0)],
            cp.asarray(np.array([[[4, 5, 6]]], dtype=np.uint8)),
            {(1, 0): [4, 5, 6]},
        ),
    ],
)
def test_mask_assignment(dtype, selected, value, pixels):
    image = _image(dtype=dtype)
    image[_mask(selected)] = value
    expected = np.zeros((2, 3, 3), dtype=dtype)
    for (y, x), colour in pixels.items():
        expected[y, x] = colour
    np.testing.assert_array_equal(cp.asnumpy(image), expected)


def _set(target, key, value):
    target[key] = value


# Each case: what it does, the exception class and a part of its message.
# All of them are raised inside CuPy, whose own traceback entry comes last.
REFUSALS = [
    pytest.param(
        lambda: _set(_image(), _mask([(0, 1)]), (1, 2)),
        ValueError,
        "broadcast",
        id="mask-colour-does-not-fit",
    ),
    pytest.param(
        lambda: _set(_image((2, 3, 4)), _mask([(0, 1)]), (1.0, 1.0, 1.0)),
        ValueError,
        "broadcast",
        id="mask-default-colour-on-4-channels",
    ),
    pytest.param(
        lambda: _set(_image((2, 3)), _mask([(0, 1)]), (1, 2, 3)),
        ValueError,
        "broadcast",
        id="mask-colour-on-2d-image",
    ),
    pytest.param(
        lambda: _set(_image(), (1, 2), (10, 20, 30)),
        ValueError,
        "non-scalar numpy.ndarray cannot be used for fill",
        id="index-tuple",
    ),
    pytest.param(
        lambda: _set(_image(), (0, slice(None)), [1, 2, 3]),
        ValueError,
        "non-scalar numpy.ndarray cannot be used for fill",
        id="slice-list",
    ),
    pytest.param(
        lambda: _set(_image(), (1, 2), np.array([1, 2, 3])),
        ValueError,
        "non-scalar numpy.ndarray cannot be used for fill",
        id="index-host-array",
    ),
    pytest.param(lambda: _image().fill(300), OverflowError, "out of bounds", id="fill-too-big"),
    # cupy/_core/_scalar.pyx: Python ints outside [-2**63, 2**64).
    pytest.param(lambda: cp.mgrid[0:2, 0:2][1] < 2**64, OverflowError, "", id="compare-2**64"),
    pytest.param(
        lambda: cp.mgrid[0:2, 0:2][1] - (-(2**63) - 1), OverflowError, "", id="subtract-below-int64"
    ),
    pytest.param(lambda: cp.mgrid[0:2, 0:2][1] ** 2**70, OverflowError, "", id="power-2**70"),
    pytest.param(
        lambda: cp.mgrid[0:2, 0:3][1] - cp.zeros(4),
        ValueError,
        "broadcast",
        id="plane-does-not-broadcast",
    ),
    pytest.param(lambda: 2**64 <= cp.mgrid[0:2, 0:2][1], OverflowError, "", id="reflected-compare"),
    # cupy/_core/_kernel.pyx, `_preprocess_arg`: host arrays are refused.
    pytest.param(lambda: cp.zeros(3) + np.zeros(3), TypeError, "Unsupported type", id="host-right"),
    pytest.param(lambda: np.zeros(3) - cp.zeros(3), TypeError, "Unsupported type", id="host-left"),
    pytest.param(
        lambda: cp.zeros(3) >= np.zeros(3), TypeError, "Unsupported type", id="host-compare"
    ),
    pytest.param(lambda: (1, 2, 3) - cp.zeros(3), TypeError, "Unsupported type", id="tuple-left"),
    # cupy/_core/core.pyx, `__array_ufunc__`: a sequence on the right is no
    # supported operand, so NumPy's ufunc refuses it.
    pytest.param(lambda: cp.zeros(3) - (1, 2, 3), TypeError, "NotImplemented", id="tuple-right"),
    pytest.param(lambda: cp.zeros(3) < [1, 2, 3], TypeError, "NotImplemented", id="list-right"),
    pytest.param(
        lambda: cp.zeros((2, 2), dtype=bool) & [True, False],
        TypeError,
        "NotImplemented",
        id="list-and",
    ),
    # cupy/_core/core.pyx, `__array__`: no implicit conversion to the host.
    pytest.param(
        lambda: np.asarray(cp.zeros(3)),
        TypeError,
        "Implicit conversion to a NumPy array is not allowed",
        id="asarray",
    ),
    pytest.param(
        lambda: np.zeros((2, 2))[cp.zeros((2, 2), dtype=bool)],
        TypeError,
        "Implicit conversion to a NumPy array is not allowed",
        id="host-indexed-by-mask",
    ),
    pytest.param(
        lambda: np.testing.assert_array_equal(cp.zeros(2), [0, 0]),
        TypeError,
        "Implicit conversion to a NumPy array is not allowed",
        id="numpy-testing",
    ),
    pytest.param(lambda: bool(cp.zeros(2)), ValueError, "more than one element", id="bool-of-two"),
]


@pytest.mark.parametrize(("action", "error_type", "text"), REFUSALS)
def test_refusals(action, error_type, text):
    with pytest.raises(error_type, match=re.escape(text) if text else None) as excinfo:
        action()
    last = excinfo.tb
    while last.tb_next is not None:
        last = last.tb_next
    assert is_cupy_entry(last), last.tb_frame.f_code


def test_a_refused_mask_assignment_leaves_the_image_as_it_was():
    image = _image()
    with pytest.raises(ValueError):
        image[_mask([(0, 0), (1, 1)])] = (1, 2)
    assert not cp.asnumpy(image).any()


def test_bool_of_an_empty_array_warns_and_is_false():
    with pytest.warns(DeprecationWarning, match="empty array is ambiguous"):
        assert bool(cp.zeros((0, 3))) is False
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert bool(cp.ones((1, 1))) is True


def test_zero_d_arrays_have_no_length_and_no_items():
    scalar = cp.zeros((2, 2))[0, 0]
    with pytest.raises(TypeError, match="len"):
        len(scalar)
    with pytest.raises(TypeError, match="iteration over a 0-d array"):
        iter(scalar)


# Every name that tessaro, its tests, its demo and its benchmarks take from
# `cupy`, with what they rely on it for. The stand-in has these public names
# and no others.
def _kernel_source():
    from tessaro.draw.batch import _kernel_source

    return _kernel_source()


PUBLIC_NAMES = [
    pytest.param(
        lambda: (
            type(cp.ndarray((2, 1), cp.uint8)) is cp.ndarray,
            cp.ndarray((2, 1), cp.uint8).shape,
        ),
        (True, (2, 1)),
        id="ndarray",
    ),
    pytest.param(
        lambda: cp.asnumpy(cp.zeros((2, 2), dtype=cp.uint8)).tolist(), [[0, 0], [0, 0]], id="zeros"
    ),
    pytest.param(
        lambda: (cp.ones(2).dtype, cp.asnumpy(cp.ones(2)).tolist()),
        (np.float64, [1.0, 1.0]),
        id="ones",
    ),
    pytest.param(
        lambda: (cp.full((2,), 3.0).dtype, cp.asnumpy(cp.full((2,), 3.0)).tolist()),
        (np.float64, [3.0, 3.0]),
        id="full",
    ),
    # The probe's kernel.
    pytest.param(lambda: (cp.arange(3) * 2).get().tolist(), [0, 2, 4], id="arange"),
    pytest.param(
        lambda: (
            type(cp.asarray(np.arange(3))) is cp.ndarray,
            cp.asarray(np.arange(3, dtype=np.uint16)).dtype,
        ),
        (True, np.uint16),
        id="asarray",
    ),
    pytest.param(lambda: type(cp.asnumpy(cp.zeros(2))) is np.ndarray, True, id="asnumpy"),
    # The same array when it is C-ordered already, else a C-ordered copy.
    pytest.param(
        lambda: [
            (cp.ascontiguousarray(a) is a, cp.ascontiguousarray(a).flags.c_contiguous)
            for a in (cp.zeros((2, 3)), cp.zeros((2, 3)).T)
        ],
        [(True, True), (False, True)],
        id="ascontiguousarray",
    ),
    # Only tessaro's own kernels, run by their host build.
    pytest.param(
        lambda: (
            callable(cp.RawModule(code=_kernel_source()).get_function("k")),
            pytest.raises(NotImplementedError, cp.RawModule, code="__global__ void k() {}").type,
        ),
        (True, NotImplementedError),
        id="RawModule",
    ),
    pytest.param(lambda: cp.mgrid[0:2, 0:3].shape, (2, 2, 3), id="mgrid"),
    pytest.param(lambda: cp.int32 is np.int32, True, id="int32"),
    pytest.param(lambda: cp.uint8 is np.uint8, True, id="uint8"),
    pytest.param(lambda: cp.uint16 is np.uint16, True, id="uint16"),
    pytest.param(lambda: cp.float32 is np.float32, True, id="float32"),
    pytest.param(lambda: cp.float64 is np.float64, True, id="float64"),
]


@pytest.mark.parametrize(("use", "expected"), PUBLIC_NAMES)
def test_public_name(use, expected):
    assert use() == expected


# The stand-in's own names, which real CuPy lacks (and `__all__` leaves out).
STAND_IN_ONLY = ["count_operations"]


def test_the_stand_in_has_only_the_names_in_use():
    from tessaro.testing import numpy_cupy

    public = sorted(name for name in vars(numpy_cupy) if not name.startswith("_"))
    cupy_names = sorted(param.id for param in PUBLIC_NAMES)
    assert public == sorted(cupy_names + STAND_IN_ONLY)
    assert sorted(numpy_cupy.__all__) == cupy_names


# The stand-in's rules, compared with real CuPy's on the paths that raise
# before anything reaches a device: they run when real CuPy is installed,
# which is where the stand-in is checked against it (a device-less machine
# with cupy-cuda12x). Arrays of real CuPy are made over memory that is never
# touched. Statements run for their error, expressions for their value or
# error.
DEVICE_FREE = {
    "fill-tuple": "a.fill((1, 2, 3))",
    "fill-list": "a.fill([1, 2])",
    "fill-too-big": "a.fill(300)",
    "index-tuple": "a[1, 2] = (10, 20, 30)",
    "index-host-array": "a[1, 2] = np.array([10, 20, 30])",
    "asarray": "np.asarray(a)",
    "host-indexed-by-mask": "np.zeros((2, 3))[m]",
    "bool-of-many": "bool(a)",
    "len-0d": "len(a[0, 0, 0])",
    "iter-0d": "iter(a[0, 0, 0])",
    "item-0d-type": "type(a[0, 0, 0]).__name__ + str(a[0, 0, 0].shape)",
    "iter-items": "[type(r).__name__ + str(r.shape) for r in a]",
    "len": "len(a)",
}

_DEVICE_FREE_RUN = """
import json, sys
import numpy as np
def run(cases, a, m):
    out = {}
    for name, code in cases.items():
        try:
            try:
                compiled = compile(code, name, "eval")
            except SyntaxError:
                exec(compile(code, name, "exec"))
                out[name] = ["done", None]
            else:
                out[name] = ["value", repr(eval(compiled))]
        except Exception as error:
            out[name] = [type(error).__name__, str(error)]
    return out
"""

_REAL_CUPY_CHILD = (
    _DEVICE_FREE_RUN
    + """
sys.path[:] = json.loads(sys.argv[1])
import cupy
def untouched(shape, dtype):
    size = max(int(np.prod(shape)) * np.dtype(dtype).itemsize, 1)
    memory = cupy.cuda.UnownedMemory(1 << 20, size, None, device_id=0)
    return cupy.ndarray(shape, dtype, memptr=cupy.cuda.MemoryPointer(memory, 0))
print(json.dumps(run(json.loads(sys.argv[2]), untouched((2, 3, 3), np.uint8),
                     untouched((2, 3), np.bool_))))
"""
)


def test_stand_in_matches_real_cupy_where_no_device_is_needed():
    if hasattr(cp, "cuda"):
        pytest.skip("real CuPy is in use: the tables above check it directly")
    # Looked up on the import path itself: `cupy` in sys.modules is the
    # stand-in.
    if importlib.machinery.PathFinder.find_spec("cupy", sys.path) is None:
        pytest.skip("real CuPy is not installed")
    completed = subprocess.run(
        [
            sys.executable,
            "-P",
            "-c",
            _REAL_CUPY_CHILD,
            json.dumps(sys.path),
            json.dumps(DEVICE_FREE),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    real = json.loads(completed.stdout)
    namespace: dict = {}
    exec(textwrap.dedent(_DEVICE_FREE_RUN), namespace)
    ours = namespace["run"](
        DEVICE_FREE, cp.zeros((2, 3, 3), dtype=np.uint8), cp.zeros((2, 3), dtype=bool)
    )
    assert ours == real


# Grids, their planes and what element-wise steps make of them, shared by
# threads that read them all at once: each thread must see the arrays a
# single thread sees. Every trial makes new shared arrays (a grid large
# enough that the stand-in defers its memory), so that the threads race to
# be the first to need each one's memory; the switch interval at its
# minimum lets them in between any two steps. 150 trials of 4 threads
# take about a second and a half; before the stand-in's arrays were safe to
# share, 85 to 115 of them went wrong.
SHARED_H, SHARED_W = 128, 160
SHARED_TRIALS = 150
SHARED_THREADS = 4


def _shared_arrays():
    grid = cp.mgrid[0:SHARED_H, 0:SHARED_W]
    rows, cols = grid
    return {
        "grid": grid,
        "rows": rows,
        "cols": cols,
        "square": (cols - 3) ** 2,
        "strip": cols[5:, ::3],
    }


_HOST_ROWS, _HOST_COLS = np.mgrid[0:SHARED_H, 0:SHARED_W]
_HOST_GRID = np.stack([_HOST_ROWS, _HOST_COLS])

# What each thread does with the shared arrays, and what NumPy makes of the
# same steps on full grids.
SHARED_READS = [
    (lambda s: s["cols"].astype(cp.float32), _HOST_COLS.astype(np.float32)),
    (lambda s: s["rows"], _HOST_ROWS),
    (lambda s: s["grid"], _HOST_GRID),
    (lambda s: s["grid"][1], _HOST_COLS),
    (lambda s: s["cols"] - 2, _HOST_COLS - 2),
    (
        lambda s: (s["cols"] - 2) ** 2 + (s["rows"] - 1) ** 2 <= 900,
        (_HOST_COLS - 2) ** 2 + (_HOST_ROWS - 1) ** 2 <= 900,
    ),
    (lambda s: s["square"] + s["rows"], (_HOST_COLS - 3) ** 2 + _HOST_ROWS),
    (lambda s: s["square"], (_HOST_COLS - 3) ** 2),
    (lambda s: s["strip"] * 2, _HOST_COLS[5:, ::3] * 2),
    (lambda s: s["rows"][3:, 1], _HOST_ROWS[3:, 1]),
]


def _layouts(s):
    return {name: _layout(a) for name, a in s.items()}


def test_threads_reading_shared_grids_planes_and_results(fast_switching):
    expected_layouts = _layouts(
        {
            "grid": _HOST_GRID,
            "rows": _HOST_GRID[0],
            "cols": _HOST_GRID[1],
            "square": (_HOST_COLS - 3) ** 2,
            "strip": _HOST_GRID[1][5:, ::3],
        }
    )
    shared = {}
    failed_trials = set()
    finished = []  # the threads that ran every trial (a broken barrier stops one)

    def new_trial():
        shared.clear()
        shared.update(_shared_arrays())

    barrier = threading.Barrier(SHARED_THREADS, action=new_trial)

    def reader(index):
        # All threads first need the same memory at once, then go on in
        # orders of their own.
        reads = SHARED_READS[:1] + SHARED_READS[index:] + SHARED_READS[:index]
        for trial in range(SHARED_TRIALS):
            barrier.wait()
            s = dict(shared)
            try:
                for read, expected in reads:
                    result = read(s)
                    assert result.shape == expected.shape and result.dtype == expected.dtype
                    np.testing.assert_array_equal(cp.asnumpy(result), expected)
                assert _layouts(s) == expected_layouts
            except Exception:  # counted, then reported below
                failed_trials.add(trial)
        finished.append(index)

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(SHARED_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failed_trials, f"{len(failed_trials)} of {SHARED_TRIALS} trials went wrong"
    assert sorted(finished) == list(range(SHARED_THREADS))
