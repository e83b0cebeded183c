"""The stand-in's count of device operations (`cupy.count_operations`).

A test that counts what a call asks of the device is only as good as the
counts, so each operation here is counted as CuPy makes it: kernel launches,
copies from host to device (uploads), and copies from device to host or
waits for the device (reads). The comments name the CuPy source each
expectation comes from. Real CuPy has no such count, so on a device these
tests are skipped.
"""

from __future__ import annotations

import copy
import operator
import pickle
import threading
from types import SimpleNamespace

import cupy as cp
import numpy as np
import pytest

pytestmark = pytest.mark.skipif(
    not hasattr(cp, "count_operations"), reason="counting is the NumPy stand-in's own"
)


def _arrays() -> SimpleNamespace:
    """The arrays the cases work on, made before counting starts."""
    return SimpleNamespace(
        f=cp.asarray(np.arange(6.0).reshape(2, 3)),
        i=cp.asarray(np.arange(6).reshape(2, 3)),
        mask=cp.asarray(np.array([[True, False, True], [False, True, False]])),
        nothing=cp.zeros((2, 3), dtype=bool),
        no_rows=cp.zeros((0, 3), dtype=bool),
        rows=cp.asarray(np.array([0, 1])),
        host=np.ones((2, 3)),
        img=cp.zeros((4, 5, 3), dtype=cp.uint8),
        disc=cp.asarray(np.eye(4, 5, dtype=bool)),
        colour=cp.asarray(np.array([1, 2, 3], np.uint8)),
        long=cp.zeros(600),
        every=cp.ones(600, dtype=bool),
        grid=cp.mgrid[0:128, 0:130],
    )


def _add_overlapping(a: SimpleNamespace) -> None:
    a.f[1:] += a.f[:-1]


def _assign_itself(a: SimpleNamespace) -> None:
    a.f[...] = a.f


def _pickled(a: SimpleNamespace) -> object:
    return pickle.loads(pickle.dumps(a.f))


def _get_into(a: SimpleNamespace) -> object:
    return a.f.get(out=np.empty((2, 3)))


# (operation, (launches, uploads, reads)).
CASES = [
    # cupy/_core/_kernel.pyx, `ufunc.__call__`: one kernel per element-wise
    # operation, whatever the operands; none when the broadcast shape has a
    # zero (`_contains_zero`). An input other than `out` whose memory may
    # overlap it is copied first (`_copy_in_args_if_needed`).
    pytest.param(lambda a: a.f + 1, (1, 0, 0), id="binary-operator"),
    pytest.param(lambda a: 1 - a.f, (1, 0, 0), id="reflected-operator"),
    pytest.param(lambda a: a.f + a.f, (1, 0, 0), id="two-arrays"),
    pytest.param(lambda a: -a.f, (1, 0, 0), id="unary-operator"),
    # core.pyx, `__pow__`: `** 2` is `cupy.square`, one kernel as well.
    pytest.param(lambda a: a.f**2, (1, 0, 0), id="square"),
    pytest.param(lambda a: a.f <= 3, (1, 0, 0), id="comparison"),
    pytest.param(lambda a: a.mask & a.nothing, (1, 0, 0), id="bitwise"),
    # core.pyx, `__array_ufunc__`: NumPy's ufunc runs CuPy's.
    pytest.param(lambda a: np.add(a.f, 1), (1, 0, 0), id="numpy-ufunc"),
    pytest.param(lambda a: operator.iadd(a.f, 1), (1, 0, 0), id="in-place"),
    pytest.param(_add_overlapping, (2, 0, 0), id="in-place-from-an-overlapping-view"),
    pytest.param(lambda a: a.f[:0] + 1, (0, 0, 0), id="no-elements"),
    # _routines_math.pyx, `_ndarray_clip`: the `_clip` ufunc.
    pytest.param(lambda a: a.f.clip(1, 4), (1, 0, 0), id="clip"),
    # The stand-in computes on a grid's planes before their memory is
    # written; CuPy's kernel is counted all the same.
    pytest.param(lambda a: a.grid[1] - 2, (1, 0, 0), id="on-a-grid-plane"),
    # cupy/_core/_reduction.pyx, `_call`: one kernel, none for an empty
    # result (an empty input still gives the identity, by the kernel).
    pytest.param(lambda a: a.f.sum(), (1, 0, 0), id="sum"),
    pytest.param(lambda a: a.f.max(axis=0), (1, 0, 0), id="max-along-an-axis"),
    pytest.param(lambda a: a.mask.any(), (1, 0, 0), id="any"),
    pytest.param(lambda a: a.f.argmax(), (1, 0, 0), id="argmax"),
    pytest.param(lambda a: a.f[:0].sum(), (1, 0, 0), id="sum-of-no-elements"),
    pytest.param(lambda a: a.f[:0].sum(axis=1), (0, 0, 0), id="sum-into-no-elements"),
    # _routines_statistics.pyx, `_ndarray_mean`: the mean of integers is
    # summed as float64 and then copied by `astype(float64)`.
    pytest.param(lambda a: a.f.mean(), (1, 0, 0), id="mean-of-floats"),
    pytest.param(lambda a: a.i.mean(), (2, 0, 0), id="mean-of-integers"),
    # core.pyx, `_astype` and `copy`: `elementwise_copy` into a new array,
    # nothing when no copy is needed; views are metadata only.
    pytest.param(lambda a: a.f.astype(np.float32), (1, 0, 0), id="astype-casts"),
    pytest.param(lambda a: a.f.astype(a.f.dtype, copy=False), (0, 0, 0), id="astype-no-copy"),
    pytest.param(lambda a: a.f.copy(), (1, 0, 0), id="copy"),
    pytest.param(lambda a: copy.copy(a.f), (1, 0, 0), id="copy-module"),
    pytest.param(lambda a: a.f[1:, ::2], (0, 0, 0), id="basic-slice"),
    pytest.param(lambda a: list(a.f), (0, 0, 0), id="iteration"),
    pytest.param(lambda a: a.f.T, (0, 0, 0), id="transpose"),
    # _routines_manipulation.pyx, `_reshape`: a view where the strides
    # allow one, else a copy; `ravel` likewise, `flatten` always a copy.
    pytest.param(lambda a: a.f.reshape(3, 2), (0, 0, 0), id="reshape-view"),
    pytest.param(lambda a: a.f.T.reshape(6), (1, 0, 0), id="reshape-copies"),
    pytest.param(lambda a: a.f.ravel(), (0, 0, 0), id="ravel-view"),
    pytest.param(lambda a: a.f.T.ravel(), (1, 0, 0), id="ravel-copies"),
    pytest.param(lambda a: a.f.flatten(), (1, 0, 0), id="flatten"),
    # cupy/_creation/basic.py: `empty` allocates only, `zeros` is a memset,
    # `ones` `fill(1)`, `full` `copyto`; nothing for no elements.
    pytest.param(lambda a: cp.ndarray((2, 3)), (0, 0, 0), id="empty"),
    pytest.param(lambda a: cp.zeros((2, 3)), (1, 0, 0), id="zeros"),
    pytest.param(lambda a: cp.zeros(0), (0, 0, 0), id="zeros-of-no-elements"),
    pytest.param(lambda a: cp.ones(3), (1, 0, 0), id="ones"),
    pytest.param(lambda a: cp.full((2,), 3.0), (1, 0, 0), id="full"),
    # core.pyx, `__richcmp__`: `cupy.zeros` for an object that equals no
    # element.
    pytest.param(lambda a: a.f == object(), (1, 0, 0), id="equal-to-an-object"),
    # cupy/_creation/ranges.py, `arange`: `_arange_ufunc`, `empty` for no
    # points, `cupy.array` of a list for booleans.
    pytest.param(lambda a: cp.arange(5), (1, 0, 0), id="arange"),
    pytest.param(lambda a: cp.arange(0), (0, 0, 0), id="arange-of-no-points"),
    pytest.param(lambda a: cp.arange(2, dtype=bool), (0, 1, 0), id="arange-of-booleans"),
    # ranges.py, `nd_grid`: `indices` (cupy/_indexing/generate.py) makes an
    # `arange` per axis and copies it into the grid, then each plane is
    # `nn[k] * step + start` copied back: 5 kernels per axis, and only the
    # `arange`s of the other axes when one has no points. One slice is an
    # `arange`. Counted when the grid is made, written or not.
    pytest.param(lambda a: cp.mgrid[0:4, 0:5], (10, 0, 0), id="mgrid"),
    pytest.param(lambda a: cp.mgrid[0:128, 0:130], (10, 0, 0), id="mgrid-written-later"),
    pytest.param(lambda a: cp.mgrid[0:0, 0:5], (1, 0, 0), id="mgrid-of-no-points"),
    pytest.param(lambda a: cp.mgrid[0:5], (1, 0, 0), id="mgrid-of-one-slice"),
    # core.pyx, `array` and `_array_default`: host data is copied up in one
    # transfer (none of no bytes), but a 0-d value is filled in on the
    # device (`fill`); a device array is `_astype`, a copy only when it
    # casts. `set` is one transfer.
    pytest.param(lambda a: cp.asarray(a.host), (0, 1, 0), id="asarray-host-array"),
    pytest.param(lambda a: cp.asarray(3), (1, 0, 0), id="asarray-scalar"),
    pytest.param(lambda a: cp.asarray([]), (0, 0, 0), id="asarray-no-elements"),
    pytest.param(lambda a: cp.asarray(a.f), (0, 0, 0), id="asarray-device-array"),
    pytest.param(lambda a: cp.asarray(a.f, dtype=np.float32), (1, 0, 0), id="asarray-casts"),
    pytest.param(lambda a: a.f.set(a.host), (0, 1, 0), id="set"),
    # core.pyx, `get`: one copy to the host and a wait, after a copy on the
    # device into C order when the array is not C-ordered; nothing at all
    # for no elements. `item`, `tolist`, `tobytes`, `__bool__`, `__int__`,
    # `__float__`, `__complex__` and `__repr__` are `get()`;
    # cupy/__init__.py, `asnumpy`: `get()` of a device array, nothing else
    # of host data.
    pytest.param(lambda a: a.f.get(), (0, 0, 1), id="get"),
    pytest.param(lambda a: a.f.T.get(), (1, 0, 1), id="get-transposed"),
    pytest.param(_get_into, (0, 0, 1), id="get-into-out"),
    pytest.param(lambda a: a.f[:0].get(), (0, 0, 0), id="get-no-elements"),
    pytest.param(lambda a: cp.asnumpy(a.f), (0, 0, 1), id="asnumpy"),
    pytest.param(lambda a: cp.asnumpy(a.host), (0, 0, 0), id="asnumpy-host-array"),
    pytest.param(lambda a: a.f[0, 1].item(), (0, 0, 1), id="item"),
    pytest.param(lambda a: a.f.tolist(), (0, 0, 1), id="tolist"),
    pytest.param(lambda a: a.f.tobytes(), (0, 0, 1), id="tobytes"),
    pytest.param(lambda a: bool(a.f[0, 1]), (0, 0, 1), id="bool"),
    pytest.param(lambda a: int(a.f[0, 1]), (0, 0, 1), id="int"),
    pytest.param(lambda a: float(a.f[0, 1]), (0, 0, 1), id="float"),
    pytest.param(lambda a: complex(a.f[0, 1]), (0, 0, 1), id="complex"),
    pytest.param(lambda a: repr(a.f), (0, 0, 1), id="repr"),
    # core.pyx, `__reduce__`: `get`; unpickled through `array`.
    pytest.param(_pickled, (0, 1, 1), id="pickle"),
    # core.pyx, `fill`: a memset or the fill kernel, none for no elements.
    # A device value is cast by `astype` and tested with `value == 0`, a
    # kernel whose answer is read back.
    pytest.param(lambda a: a.f.fill(7), (1, 0, 0), id="fill"),
    pytest.param(lambda a: a.f[:0].fill(7), (0, 0, 0), id="fill-no-elements"),
    pytest.param(lambda a: a.f.fill(a.f[0, 1]), (2, 0, 1), id="fill-with-a-device-value"),
    pytest.param(lambda a: a.i.fill(a.f[0, 1]), (3, 0, 1), id="fill-with-a-device-value-to-cast"),
    # _routines_indexing.pyx, `_scatter_op` with a basic index: `fill` for
    # a host scalar; a copy for a device value (a memcpy or
    # `elementwise_copy`), none when it is the view itself.
    pytest.param(
        lambda a: operator.setitem(a.img, slice(1, 3), 5), (1, 0, 0), id="assign-scalar-to-slice"
    ),
    pytest.param(
        lambda a: operator.setitem(a.img, slice(1, 3), a.colour),
        (1, 0, 0),
        id="assign-device-value-to-slice",
    ),
    pytest.param(
        lambda a: operator.setitem(a.img, slice(0, 0), 5), (0, 0, 0), id="assign-to-no-elements"
    ),
    pytest.param(_assign_itself, (0, 0, 0), id="assign-array-to-itself"),
    # `_scatter_op_mask_single` and `_prepare_mask_indexing_single`: the
    # mask's scan (`_routines_math.pyx`, `scan`: one kernel up to 512
    # elements, three up to 512**2) and the read-back of its count; a mask
    # with fewer axes than the array is then broadcast to it, copied by
    # `ravel` and scanned again. An empty selection returns there;
    # otherwise the value goes to the device (`core.array`: a 0-d value
    # filled in, an array copied up) and one kernel scatters it.
    pytest.param(lambda a: operator.setitem(a.f, a.mask, 5), (3, 0, 1), id="assign-through-mask"),
    pytest.param(
        lambda a: operator.setitem(a.img, a.disc, a.colour),
        (4, 0, 1),
        id="assign-device-colour-through-2d-mask",
    ),
    pytest.param(
        lambda a: operator.setitem(a.img, a.disc, np.array([1, 2, 3])),
        (4, 1, 1),
        id="assign-host-colour-through-2d-mask",
    ),
    pytest.param(
        lambda a: operator.setitem(a.f, a.nothing, 5),
        (1, 0, 1),
        id="assign-through-mask-selecting-nothing",
    ),
    pytest.param(
        lambda a: operator.setitem(a.f[:0], a.no_rows, 5), (0, 0, 0), id="assign-through-empty-mask"
    ),
    pytest.param(
        lambda a: operator.setitem(a.long, a.every, 1), (5, 0, 1), id="assign-through-mask-of-600"
    ),
    # `_prepare_slice_list`: a host index is copied up (`core.array`).
    pytest.param(
        lambda a: operator.setitem(a.f, a.host > 0, 5), (3, 1, 1), id="assign-through-host-mask"
    ),
    # `_scatter_op_single`: the value to the device, one scatter kernel.
    pytest.param(lambda a: operator.setitem(a.f, [0, 1], 5), (2, 1, 0), id="assign-through-list"),
    pytest.param(
        lambda a: operator.setitem(a.f, a.rows, 5), (2, 0, 0), id="assign-through-device-indices"
    ),
    # `_ndarray_getitem`: one integer array is `take`, one kernel; a mask
    # is prepared as for assignment, then gathered by one kernel
    # (`_getitem_mask_single`); several arrays go through
    # `_prepare_multiple_array_indexing` (a memset of the flat index, one
    # kernel per array) and `take`.
    pytest.param(lambda a: a.f[[0, 1]], (1, 1, 0), id="gather-list"),
    pytest.param(lambda a: a.f[a.rows], (1, 0, 0), id="gather-device-indices"),
    pytest.param(lambda a: a.f[a.mask], (2, 0, 1), id="gather-through-mask"),
    pytest.param(lambda a: a.img[a.disc], (4, 0, 1), id="gather-through-2d-mask"),
    pytest.param(lambda a: a.f[[0, 1], [1, 2]], (4, 2, 0), id="gather-two-lists"),
    # `_ndarray_argwhere`: `!= 0` unless boolean, the scan, the read-back
    # of the count, the kernel that writes the indices.
    pytest.param(lambda a: a.disc.nonzero(), (2, 0, 1), id="nonzero-of-mask"),
    pytest.param(lambda a: a.i.nonzero(), (3, 0, 1), id="nonzero"),
    # The stand-in's own kernels record theirs.
    pytest.param(lambda a: cp._count_launch(), (1, 0, 0), id="count-launch"),
]


@pytest.mark.parametrize(("operation", "expected"), CASES)
def test_operation_counts(operation, expected):
    arrays = _arrays()
    with cp.count_operations() as ops:
        operation(arrays)
    assert (ops.launches, ops.uploads, ops.reads) == expected


def test_blocks_nest_and_their_counts_stop_when_they_end():
    a = cp.zeros(4)
    with cp.count_operations() as outer:
        a + 1
        with cp.count_operations() as inner:
            a.get()
            assert (inner.launches, inner.uploads, inner.reads) == (0, 0, 1)
        a + 1
        assert (outer.launches, outer.uploads, outer.reads) == (2, 0, 1)
    a + 1
    a.get()
    assert (inner.launches, inner.uploads, inner.reads) == (0, 0, 1)
    assert (outer.launches, outer.uploads, outer.reads) == (2, 0, 1)


def test_each_thread_counts_its_own_operations(fast_switching):
    a = cp.zeros(4)
    host = np.zeros(4)
    both_counting = threading.Barrier(2)
    counted = {}

    def work(name, launches, uploads, reads):
        with cp.count_operations() as ops:
            # Both threads count at once, their operations interleaved.
            both_counting.wait()
            for _ in range(launches):
                a + 1
            for _ in range(uploads):
                a.set(host)
            for _ in range(reads):
                a.get()
            both_counting.wait()
        counted[name] = (ops.launches, ops.uploads, ops.reads)

    with cp.count_operations() as here:
        threads = [
            threading.Thread(target=work, args=("first", 300, 0, 200)),
            threading.Thread(target=work, args=("second", 500, 100, 0)),
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert counted == {"first": (300, 0, 200), "second": (500, 100, 0)}
    assert (here.launches, here.uploads, here.reads) == (0, 0, 0)
