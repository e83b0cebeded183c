"""A NumPy-backed stand-in for the part of CuPy that tessaro uses.

It lets tessaro's modules, its tests and its demo run on a machine without a
CUDA device. ``tessaro.testing.use_cupy_or_standin`` installs it as
``sys.modules["cupy"]`` when real CuPy cannot reach a device, so that
``import cupy`` (in Python code and in the extension modules alike) gives
this module. (The CI stage ``make test-device-path`` runs its code as an
installed ``cupy`` with one device instead, to walk the device path.)

The arithmetic runs on NumPy, but the edges follow CuPy's rules rather than
NumPy's, so that code which passes here also passes on a device. Each rule
names the file of CuPy's source tree that it comes from:

- ``ndarray`` is a device array of its own: not a ``numpy.ndarray``
  subclass. It holds a host NumPy array and refuses to be converted to one
  implicitly: ``numpy.asarray(a)``, ``numpy.testing`` on it, or indexing a
  host array with it raise TypeError "Implicit conversion to a NumPy array
  is not allowed. Please use `.get()` to construct a NumPy array
  explicitly." (``cupy/_core/core.pyx``, ``__array__``). ``get()`` and
  ``asnumpy`` are the ways to the host.
- Element-wise operands must be device arrays or Python/NumPy scalars. A
  host ``numpy.ndarray`` raises TypeError "Unsupported type <class
  'numpy.ndarray'>" (``cupy/_core/_kernel.pyx``, ``_preprocess_arg``);
  a tuple or a list as the right operand makes ``__array_ufunc__`` return
  NotImplemented, so NumPy raises its TypeError "operand type(s) all
  returned NotImplemented ..." (``cupy/_core/core.pyx``), and as the left
  operand it is refused as an unsupported type. A Python int outside
  [-2**63, 2**64) raises OverflowError (``cupy/_core/_scalar.pyx``,
  ``_python_scalar_to_numpy_scalar``).
- Boolean-mask assignment ``a[mask] = value`` does nothing when the
  selection is empty, whatever the value; otherwise the value is converted
  with ``numpy.array(value, dtype=a.dtype)`` and broadcast to the selection,
  a ValueError when it does not fit (``cupy/_core/_routines_indexing.pyx``,
  ``_scatter_op_mask_single``).
- Assignment through a plain index (integers and slices only) fills the
  selection with one scalar: a sequence raises ValueError "non-scalar
  numpy.ndarray cannot be used for fill" (``_routines_indexing.pyx``,
  ``_scatter_op``; ``core.pyx``, ``fill``). A device array is copied in with
  broadcasting.
- ``asnumpy(a)`` is ``a.get()``, a new C-ordered host array, for a device
  array, and ``numpy.asarray(a, order='C')`` (no copy when none is needed)
  for anything else (``cupy/__init__.py``).
- Integer indexing and reductions give 0-d device arrays, never NumPy
  scalars (``_routines_indexing.pyx``, ``_view_getitem``).
- New arrays are laid out as CuPy writes them, where NumPy would follow
  the layout of what they are computed from: an index with an integer
  array or a mask in it gives a new C-ordered array of its own
  (``_routines_indexing.pyx``, ``_ndarray_getitem``, which turns a single
  integer array into ``take``), and so do element-wise operations and
  reductions whatever their operands' layouts (``_kernel.pyx``,
  ``_get_out_args``; ``_reduction.pyx``); host data arrives in C order
  unless it is Fortran-ordered only (``core.pyx``, ``_array_default``).
  An entry of an integer index out of range raises NumPy's IndexError,
  where CuPy's ``take`` wraps it around.
- ``bool()`` of an empty array warns (DeprecationWarning) and is False; of
  an array with more than one element it raises ValueError (``core.pyx``,
  ``__bool__``).
- Errors that these rules raise come from this module's Python code, so
  their tracebacks end in entries of this file, as CuPy's end in entries of
  its compiled modules.

Where CuPy and NumPy agree the stand-in simply is NumPy: ``mgrid`` gives
int64 grids for integer bounds, Python scalars promote as in NumPy 2, and a
host colour is cast into the image's dtype.

What is constant along an axis is computed once along it. ``mgrid`` over
integer slices (of at least 16384 points a plane) gives a grid whose memory
is neither allocated nor written yet: its planes, and what element-wise
operations make of them, compute on their values kept as (H, 1) and (1, W)
arrays until a result spans every axis (a mask, say). The memory is
allocated and written, once, the first time anything else reads or writes
such an array, so shapes, dtypes, strides, flags, values, errors, views and
writes are those of the full arrays. Threads may share such arrays: what an
array holds before its memory is written is never changed, and the written
memory takes its place in one step.

The public names are those that tessaro, its tests, its demo and its
benchmarks take from ``cupy``; each one's rule is in the CuPy-rules tests.

Beside them the stand-in has one name of its own, which real CuPy lacks:
``count_operations()``, for tests that count what a call asks of the device
(they use it only when ``cupy`` is the stand-in,
``hasattr(cupy, "count_operations")``). ``with count_operations() as ops:``
counts the device operations that the current thread makes inside the
block, as CuPy makes them: ``ops.launches``, kernel launches (element-wise
operations, reductions, copies, fills and memsets, the kernels of advanced
indexing), ``ops.uploads``, copies from host to device, and ``ops.reads``,
copies from device to host and waits for the device (such as the read-back
of a mask's count in a masked assignment). Views and ``ndarray(shape)``
count nothing, nor does a kernel over no elements, which CuPy skips; an
operation that raises may count less than CuPy's would. Each count names
the CuPy function it follows where it is made. Every thread counts its own
operations; blocks nest, and their figures are fixed when they end. The
stand-in's own kernels record their launches with ``_count_launch()``.

There is no ``cuda`` attribute: code that needs a real device can test for
it with ``hasattr(cupy, "cuda")``.
"""

from __future__ import annotations

import builtins as _builtins
import contextlib as _contextlib
import functools as _functools
import math as _math
import threading as _threading
import warnings as _warnings
from collections.abc import Iterator as _Iterator
from typing import Any as _Any
from typing import Literal as _Literal
from typing import cast as _cast
from typing import final as _final

import numpy as _np
import numpy.typing as _npt

# The future import binds a name of its own, which is no part of CuPy's.
del annotations

# A memory order, as NumPy's stubs name the letters it takes.
_Order = _Literal["K", "A", "C", "F"]


def _numpy_order(order: str) -> _Order:
    """A caller's `order` passed on to NumPy unchanged: NumPy reads the
    letter in either case and refuses any other string with its own
    ValueError, which is the error CuPy's callers see too."""
    return _cast(_Order, order)


__all__ = [
    "ndarray",
    "asnumpy",
    "asarray",
    "ascontiguousarray",
    "zeros",
    "ones",
    "full",
    "arange",
    "mgrid",
    "RawModule",
    "int32",
    "uint8",
    "uint16",
    "float32",
    "float64",
]

int32 = _np.int32
uint8 = _np.uint8
uint16 = _np.uint16
float32 = _np.float32
float64 = _np.float64

# The scalars a kernel accepts as operands: Python's bool, int, float and
# complex, and NumPy's scalars of the dtypes CuPy supports
# (cupy/_core/_scalar.pyx, `scalar_type_set`).
_PYTHON_SCALARS = frozenset({bool, int, float, complex})
_NUMPY_SCALARS = frozenset(_np.dtype(c).type for c in "?bhilqBHILQefdFD")
_SCALARS = _PYTHON_SCALARS | _NUMPY_SCALARS

_IMPLICIT = (
    "Implicit conversion to a NumPy array is not allowed. "
    "Please use `.get()` to construct a NumPy array explicitly."
)


def _check_python_int(x: _Any) -> None:
    # cupy/_core/_scalar.pyx, `_python_scalar_to_numpy_scalar`: an int from
    # 2**63 up is taken as uint64, anything below as int64, so a value that
    # fits neither raises NumPy's OverflowError.
    if type(x) is int:
        if x >= 0x8000000000000000:
            _np.uint64(x)
        else:
            _np.int64(x)


def _check_supported_dtype(dt: _np.dtype[_Any]) -> None:
    # cupy/_core/_dtype.pyx, `check_supported_dtype`.
    if dt.kind not in "biufc":
        raise ValueError(f"Unsupported dtype {dt}")


def _operand(x: _Any) -> _Any:
    """The NumPy value behind one element-wise operand, refused as CuPy
    refuses it (cupy/_core/_kernel.pyx, `_preprocess_arg`)."""
    if isinstance(x, ndarray):
        return x._host
    if type(x) in _SCALARS:
        _check_python_int(x)
        return x
    raise TypeError(f"Unsupported type {type(x)}")


def _wrap(value: _Any) -> _Any:
    """A NumPy result as device arrays: scalars become 0-d arrays."""
    if isinstance(value, tuple):
        return tuple(_wrap(v) for v in value)
    if isinstance(value, _np.ndarray):
        return ndarray._from_host(value)
    if isinstance(value, _np.generic):
        return ndarray._from_host(_np.asarray(value))
    return value


def _device(value: _np.ndarray | _np.generic) -> ndarray:
    """A NumPy result as a device array: a scalar becomes a 0-d array."""
    return ndarray._from_host(value if isinstance(value, _np.ndarray) else _np.asarray(value))


def _compact(values: _np.ndarray) -> _np.ndarray:
    """The values of a broadcast view with each repeated axis cut to length
    1: what an element-wise operation needs to read of them."""
    strides = values.strides
    if 0 not in strides:
        return values
    return values[tuple(slice(0, 1) if stride == 0 else slice(None) for stride in strides)]


class _Ufunc:
    """An element-wise function over device arrays and scalars, computed by
    the NumPy ufunc of the same name (cupy/_core/_kernel.pyx, `ufunc`).
    Without `out`, the result is a new C-ordered array whatever the
    operands' layouts, as CuPy allocates it (`_get_out_args`), where NumPy
    would follow the operands' order."""

    def __init__(self, name: str) -> None:
        self._numpy = getattr(_np, name)
        self.__name__ = name

    def __repr__(self) -> str:
        return f"<ufunc '{self.__name__}'>"

    def __call__(self, *args: _Any, **kwargs: _Any) -> ndarray:
        if not kwargs:
            for a in args:
                if isinstance(a, ndarray) and type(a._state) is _Unwritten:
                    compact = self._on_compact_values(args)
                    if compact is not None:
                        if compact.size:
                            _counts.launches += 1
                        return compact
                    break
        hosts = [_operand(a) for a in args]
        out = kwargs.pop("out", None)
        if out is not None:
            if not isinstance(out, ndarray):
                raise TypeError("Output arrays must be cupy.ndarray")
            kwargs["out"] = out._host
        else:
            kwargs.setdefault("order", "C")
        result: _np.ndarray | _np.generic = self._numpy(*hosts, **kwargs)
        # One kernel, none for an empty result (cupy/_core/_kernel.pyx,
        # `ufunc.__call__`, `_contains_zero`); before it, a copy of each
        # input other than `out` whose memory may overlap it
        # (`_copy_in_args_if_needed`).
        if result.size:
            _counts.launches += 1
            if out is not None:
                target = kwargs["out"]
                for a, host in zip(args, hosts):
                    if type(a) is ndarray and a is not out and _np.may_share_memory(host, target):
                        _counts.launches += 1
        return out if out is not None else _device(result)

    def _on_compact_values(self, args: tuple[_Any, ...]) -> ndarray | None:
        """The result computed on the compact values of operands whose
        memory is not yet written, or None when no operand is such an
        array or the shapes do not broadcast (the full operation then
        raises NumPy's own error). What comes out spans only the axes the
        operands vary along; it is spread to the full shape only when it
        spans them all."""
        operands = []
        shapes = []
        compact = False
        for a in args:
            if isinstance(a, ndarray):
                values = a._unwritten_values()
                if values is None:
                    host = a._host
                    if not host.flags.c_contiguous:
                        return None
                    operands.append(host)
                else:
                    operands.append(_compact(values))
                    compact = True
                shapes.append(a._meta.shape)
            else:
                operands.append(_operand(a))
        if not compact:
            return None
        try:
            shape = _np.broadcast_shapes(*shapes)
        except ValueError:
            return None
        result: _np.ndarray | _np.generic = self._numpy(*operands, order="C")
        if result.shape == shape:
            return _device(result)
        return ndarray._unwritten(_np.asarray(result), shape)


# The ufuncs behind the operators (and NumPy's ufuncs of the same names on
# device arrays).
_UFUNC_NAMES = [
    "add",
    "subtract",
    "multiply",
    "true_divide",
    "floor_divide",
    "remainder",
    "power",
    "negative",
    "positive",
    "absolute",
    "invert",
    "bitwise_and",
    "bitwise_or",
    "bitwise_xor",
    "left_shift",
    "right_shift",
    "less",
    "less_equal",
    "equal",
    "not_equal",
    "greater",
    "greater_equal",
]
_UFUNCS = {name: _Ufunc(name) for name in _UFUNC_NAMES}
# NumPy names the ufunc behind `/` "divide" (`np.true_divide` is the same
# object), and that is the name `__array_ufunc__` receives for `a / 255`.
_UFUNCS["divide"] = _UFUNCS["true_divide"]

_COMPARISONS = frozenset({"less", "less_equal", "equal", "not_equal", "greater", "greater_equal"})


def _should_use_rop(x: _Any, y: _Any) -> bool:
    # cupy/_core/core.pyx, `_should_use_rop`: leave the operation to the
    # other operand when it opts out of NumPy's ufuncs or outranks us.
    try:
        y_ufunc = y.__array_ufunc__
    except AttributeError:
        return getattr(x, "__array_priority__", 0) < getattr(y, "__array_priority__", 0)
    return y_ufunc is None


def _binary(name: str) -> tuple[_Any, _Any]:
    """The operator and its reflection for the ufunc `name`, as CuPy's
    compiled operators behave (cupy/_core/core.pyx, `__add__` and kin)."""
    func = _UFUNCS[name]
    numpy_func = getattr(_np, name)

    def forward(self: ndarray, other: _Any) -> _Any:
        if isinstance(other, ndarray):
            return func(self, other)
        if _should_use_rop(self, other):
            return NotImplemented
        # NumPy's ufunc dispatches to `__array_ufunc__` below, which
        # refuses what CuPy refuses.
        return numpy_func(self, other)

    def reflected(self: ndarray, other: _Any) -> _Any:
        # CuPy's compiled operator is called with the operands in place,
        # and since the right one is a device array the kernel gets both.
        return func(other, self)

    forward.__name__ = f"__{name}__"
    reflected.__name__ = f"__r{name}__"
    return forward, reflected


def _inplace(name: str) -> _Any:
    func = _UFUNCS[name]

    def op(self: ndarray, other: _Any) -> ndarray:
        return func(self, other, out=self)

    return op


def _is_basic(key: _Any) -> bool:
    """Whether the index has integers, slices, None and Ellipsis only (no
    array index)."""
    items = key if isinstance(key, tuple) else (key,)
    return _builtins.all(
        item is None
        or item is Ellipsis
        or isinstance(item, slice)
        or (isinstance(item, (int, _np.integer)) and type(item) not in (bool, _np.bool_))
        for item in items
    )


def _host_key(key: _Any) -> tuple[_Any, ...]:
    """The index with device arrays replaced by their host arrays and other
    array-likes converted as CuPy converts them
    (cupy/_core/_routines_indexing.pyx, `_prepare_slice_list`)."""
    items = list(key) if isinstance(key, tuple) else [key]
    out: list[_Any] = []
    for item in items:
        if item is None or item is Ellipsis or isinstance(item, slice):
            out.append(item)
        elif isinstance(item, ndarray):
            out.append(item._host)
        elif _np.isscalar(item) and not isinstance(item, (bool, _np.bool_)):
            out.append(item)
        else:
            host = _np.asarray(item)
            if host.dtype.kind == "O":
                raise IndexError("arrays used as indices must be of integer (or boolean) type")
            if isinstance(item, (list, tuple)) and host.size == 0:
                host = host.astype(_np.int32)
            # `core.array(s)`: a 0-d index is filled in on the device
            # (cupy/_core/core.pyx, `_array_default`), the rest copied up.
            if host.ndim == 0:
                _counts.launches += 1
            elif host.nbytes:
                _counts.uploads += 1
            out.append(host)
    # A trailing Ellipsis keeps an all-integer index a 0-d view, as CuPy's
    # `_view_getitem` gives, instead of a NumPy scalar.
    if not _builtins.any(item is Ellipsis for item in out):
        out.append(Ellipsis)
    return tuple(out)


# An integer list of at most this many entries, the one array in an index,
# is taken entry by entry: one strided copy of each selected plane (a
# channel of an image) over the whole view into the C-ordered result, which
# costs a little more than NumPy's own gather (that gives another layout)
# and half of `np.take`. NumPy makes each copy without holding the
# interpreter lock, so threads that gather their own images run side by
# side.
_COPIES_PER_ENTRY = 16


def _owned_c_ordered(result: _np.ndarray) -> _np.ndarray:
    """`result` as a new C-ordered array of its own: itself when it is one."""
    if result.flags.c_contiguous and result.flags.owndata:
        return result
    return _np.array(result, order="C", copy=True)


def _advanced_getitem(host: _np.ndarray, host_key: tuple[_Any, ...]) -> _np.ndarray:
    """``host[host_key]`` for an index with an array in it, laid out as CuPy
    lays it out: a new C-ordered array of its own, with NumPy's shape and
    values (cupy/_core/_routines_indexing.pyx, `_ndarray_getitem`: a
    single integer array becomes `take` along its axis, several go
    through `_getitem_multiple`, a mask through `_getitem_mask_single`,
    and each writes a new C-ordered array)."""
    taken = _take_few(host, host_key)
    if taken is not None:
        return taken
    return _owned_c_ordered(host[host_key])


def _take_few(host: _np.ndarray, host_key: tuple[_Any, ...]) -> _np.ndarray | None:
    """``host[host_key]`` written into a new C-ordered array one selected
    plane at a time, when the index is one short integer list along one
    axis among slices, None and Ellipsis, every entry in range; else None."""
    position = -1
    for i, item in enumerate(host_key):
        if isinstance(item, _np.ndarray):
            if position >= 0:
                return None
            position = i
        elif not (item is None or item is Ellipsis or type(item) is slice):
            return None
    if position < 0:
        return None
    entries = host_key[position]
    if entries.ndim != 1 or entries.dtype.kind not in "iu" or len(entries) > _COPIES_PER_ENTRY:
        return None
    view = host[host_key[:position] + (slice(None),) + host_key[position + 1 :]]
    # The array's axis in the view: one per item before it, and the
    # Ellipsis's share of the axes that the other items leave.
    spread = view.ndim - sum(item is not Ellipsis for item in host_key)
    axis = sum(spread if item is Ellipsis else 1 for item in host_key[:position])
    size = view.shape[axis]
    entries = entries.tolist()
    if not _builtins.all(-size <= entry < size for entry in entries):
        # NumPy's IndexError, from the gather.
        return None
    result = _np.empty(
        view.shape[:axis] + (len(entries),) + view.shape[axis + 1 :], dtype=host.dtype
    )
    before = (slice(None),) * axis
    for j, entry in enumerate(entries):
        result[before + (j,)] = view[before + (entry,)]
    return result


class _Flags:
    def __init__(self, host: _np.ndarray, owndata: bool | None = None) -> None:
        self.c_contiguous = bool(host.flags.c_contiguous)
        self.f_contiguous = bool(host.flags.f_contiguous)
        self.owndata = bool(host.flags.owndata) if owndata is None else owndata

    def __getitem__(self, name: str) -> bool:
        return {
            "C_CONTIGUOUS": self.c_contiguous,
            "F_CONTIGUOUS": self.f_contiguous,
            "OWNDATA": self.owndata,
        }[name]

    def __repr__(self) -> str:
        return (
            f"  C_CONTIGUOUS : {self.c_contiguous}\n  F_CONTIGUOUS : {self.f_contiguous}\n"
            f"  OWNDATA : {self.owndata}"
        )


class ndarray:
    """An array "on the device", held in host memory by a NumPy array.

    ``ndarray(shape, dtype=float)`` makes an uninitialised array, as CuPy's
    constructor does. Operations return device arrays; ``get()`` copies to
    the host.
    """

    # `_state` is the NumPy array behind this one, or, while its memory is
    # not written yet, an `_Unwritten` record of the memory to come. `_meta`
    # has the shape, dtype and strides of the array, and never changes: it
    # is the NumPy array itself, or an array over no memory of its own.
    # Threads may share an array: the record is never changed, and `_host`
    # replaces it with the written memory in one store, so a thread reads
    # either the record or the memory, and both give the same array.
    __slots__ = ("_meta", "_state", "__weakref__")
    _meta: _np.ndarray
    _state: _np.ndarray | _Unwritten
    __array_priority__ = 100

    def __init__(
        self,
        shape: _Any,
        dtype: _npt.DTypeLike = float,
        memptr: _Any = None,
        strides: _Any = None,
        order: _Literal["C", "F"] = "C",
    ) -> None:
        if memptr is not None or strides is not None:
            raise NotImplementedError("the NumPy stand-in has no device memory to point at")
        dt = _np.dtype(dtype)
        _check_supported_dtype(dt)
        self._meta = self._state = _np.empty(shape, dtype=dt, order=order)

    @classmethod
    def _from_host(cls, host: _np.ndarray) -> ndarray:
        self = object.__new__(cls)
        self._meta = self._state = host
        return self

    @classmethod
    def _pending(cls, meta: _np.ndarray, state: _Unwritten) -> ndarray:
        self = object.__new__(cls)
        self._meta = meta
        self._state = state
        return self

    @classmethod
    def _unwritten(cls, compact: _np.ndarray, shape: tuple[int, ...]) -> ndarray:
        """A new array of `shape` with the values of `compact` broadcast,
        its memory allocated and written only when something needs it."""
        values = _np.broadcast_to(compact, shape)
        memory = _Memory(shape, compact.dtype, ((Ellipsis, values),))
        return cls._pending(_unallocated(shape, compact.dtype), _Unwritten(memory, values, ()))

    @property
    def _host(self) -> _np.ndarray:
        """The NumPy array behind this one, its memory written."""
        state = self._state
        if type(state) is _Unwritten:
            state = state.written()
            self._state = state
        return state

    def _unwritten_values(self) -> _np.ndarray | None:
        """This array's values as a broadcast view while its memory is not
        yet written, else None."""
        state = self._state
        if type(state) is not _Unwritten:
            return None
        if state.memory.buffer is not None:
            # Written for another array that shares the memory, which may
            # have been written to since.
            self._host  # noqa: B018
            return None
        return state.values

    # Attributes -----------------------------------------------------------

    @property
    def shape(self) -> tuple[int, ...]:
        return self._meta.shape

    @property
    def dtype(self) -> _np.dtype[_Any]:
        return self._meta.dtype

    @property
    def ndim(self) -> int:
        return self._meta.ndim

    @property
    def size(self) -> int:
        return self._meta.size

    @property
    def itemsize(self) -> int:
        return self._meta.itemsize

    @property
    def nbytes(self) -> int:
        return self._meta.nbytes

    @property
    def strides(self) -> tuple[int, ...]:
        return self._meta.strides

    @property
    def flags(self) -> _Flags:
        state = self._state
        if type(state) is _Unwritten:
            # The array to come owns its memory; a view of it does not.
            return _Flags(self._meta, owndata=not state.path)
        return _Flags(state)

    @property
    def base(self) -> ndarray | None:
        return None if self._host.base is None else ndarray._from_host(self._host.base)

    @property
    def T(self) -> ndarray:
        return ndarray._from_host(self._host.T)

    # The way to the host ----------------------------------------------------

    def get(
        self,
        stream: _Any = None,
        order: str = "C",
        out: _np.ndarray | None = None,
        blocking: bool = True,
    ) -> _np.ndarray:
        """A copy of the array in host memory (cupy/_core/core.pyx, `get`)."""
        if out is not None:
            if not isinstance(out, _np.ndarray):
                raise TypeError("Only numpy.ndarray can be obtained fromcupy.ndarray")
            if self.dtype != out.dtype:
                raise TypeError(f"{out.dtype} array cannot be obtained from {self.dtype} array")
            if self.shape != out.shape:
                raise ValueError(
                    f"Shape mismatch. Expected shape: {self.shape}, actual shape: {out.shape}"
                )
            host = self._host
            # One copy to the host and a wait; a layout that `out` does not
            # have is made on the device first (cupy/_core/core.pyx, `get`).
            if self.size and not (
                out.flags.c_contiguous
                and host.flags.c_contiguous
                or out.flags.f_contiguous
                and host.flags.f_contiguous
            ):
                _counts.launches += 1
            _counts.reads += 1
            out[...] = host
            return out
        if self.size == 0:
            # Nothing to copy, nothing to wait for.
            return _np.ndarray(self.shape, dtype=self.dtype)
        order = order.upper()
        if order == "A":
            order = "F" if self._host.flags.f_contiguous else "C"
        if order not in ("C", "F"):
            raise ValueError(f"unsupported order: {order}")
        host = self._host
        # One copy to the host and a wait, after a copy on the device into
        # the order asked for when the array is not in it.
        if not (host.flags.c_contiguous if order == "C" else host.flags.f_contiguous):
            _counts.launches += 1
        _counts.reads += 1
        return _np.array(host, order=_numpy_order(order), copy=True)

    def set(self, arr: _np.ndarray, stream: _Any = None) -> None:
        """Copy a host array of the same shape and dtype in (core.pyx, `set`)."""
        if not isinstance(arr, _np.ndarray):
            raise TypeError("Only numpy.ndarray can be set to cupy.ndarray")
        if self.dtype != arr.dtype:
            raise TypeError(f"{arr.dtype} array cannot be set to {self.dtype} array")
        if self.shape != arr.shape:
            raise ValueError(f"Shape mismatch. Old shape: {self.shape}, new shape: {arr.shape}")
        self._host[...] = arr
        # One copy to the device, none of no bytes (cupy/cuda/memory.pyx,
        # `copy_from_host_async`).
        if arr.nbytes:
            _counts.uploads += 1

    def __array__(self, *args: _Any, **kwargs: _Any) -> _Any:
        raise TypeError(_IMPLICIT)

    def __array_ufunc__(self, ufunc_: _Any, method: str, *inputs: _Any, **kwargs: _Any) -> _Any:
        # cupy/_core/core.pyx, `__array_ufunc__`: a NumPy ufunc applied to a
        # device array runs as the stand-in's ufunc of the same name. Host
        # arrays get as far as the kernel's type check; anything that is
        # neither an array nor a supported scalar is left to NumPy, which
        # then raises its own TypeError.
        if method != "__call__":
            return NotImplemented
        func = _UFUNCS.get(ufunc_.__name__)
        if func is None:
            return NotImplemented
        out = kwargs.get("out")
        if out is not None:
            if len(out) != 1:
                raise ValueError("The 'out' parameter must have exactly one array value")
            kwargs["out"] = out[0]
        for x in inputs + ((kwargs["out"],) if out is not None else ()):
            if not isinstance(x, (ndarray, _np.ndarray)) and type(x) not in _SCALARS:
                return NotImplemented
        if ufunc_.__name__ in _COMPARISONS:
            inputs = tuple(
                x.item() if isinstance(x, _np.ndarray) and x.ndim == 0 else x for x in inputs
            )
        return func(*inputs, **kwargs)

    def __array_function__(self, func: _Any, types: _Any, args: _Any, kwargs: _Any) -> _Any:
        # cupy/_core/core.pyx, `__array_function__`: a NumPy function runs as
        # the stand-in's function of the same name, if there is one.
        own = globals().get(func.__name__) if func.__module__ == "numpy" else None
        if own is None or own is func or not callable(own):
            return NotImplemented
        for t in types:
            if not issubclass(t, (ndarray, _np.ndarray)):
                return NotImplemented
        return own(*args, **kwargs)

    # Conversions ------------------------------------------------------------

    def item(self) -> _Any:
        if self.size != 1:
            raise ValueError("can only convert an array of size 1 to a Python scalar")
        # `self.get().item()` (core.pyx, `item`).
        _counts.reads += 1
        return self._host.item()

    def tolist(self) -> _Any:
        return self.get().tolist()

    def tobytes(self, order: _Order = "C") -> bytes:
        return self.get().tobytes(order)

    def __bool__(self) -> bool:
        # cupy/_core/core.pyx, `__bool__`.
        if self.size == 0:
            _warnings.warn(
                "The truth value of an empty array is ambiguous. Returning False, but in "
                "future this will result in an error. Use `array.size > 0` to check that an "
                "array is not empty.",
                DeprecationWarning,
                stacklevel=2,
            )
            return False
        if self.size == 1:
            return bool(self.get())
        raise ValueError(
            "The truth value of an array with more than one element is ambiguous. "
            "Use a.any() or a.all()"
        )

    def __int__(self) -> int:
        return int(self.get())

    def __float__(self) -> float:
        return float(self.get())

    def __complex__(self) -> complex:
        return complex(self.get())

    def __repr__(self) -> str:
        return repr(self.get())

    def __str__(self) -> str:
        return str(self.get())

    def __format__(self, spec: str) -> str:
        return format(self.get(), spec)

    def __reduce__(self) -> tuple[_Any, ...]:
        return _to_device, (self.get(),)

    def __copy__(self) -> ndarray:
        return self.copy()

    def __deepcopy__(self, memo: _Any) -> ndarray:
        return self.copy()

    # Container ----------------------------------------------------------------

    def __len__(self) -> int:
        if self.ndim == 0:
            raise TypeError("len() of unsized object")
        return self.shape[0]

    def __iter__(self) -> _Iterator[ndarray]:
        if self.ndim == 0:
            raise TypeError("iteration over a 0-d array")
        return (self[i] for i in range(self.shape[0]))

    def __getitem__(self, key: _Any) -> ndarray:
        host_key = _host_key(key)
        state = self._state
        basic = _is_basic(key)
        if basic and type(state) is _Unwritten:
            # A view of memory not yet written: it takes the same view of
            # the values, and shares the memory that is written later.
            view = state.view(host_key)
            if view is not None:
                return ndarray._pending(self._meta[host_key], view)
        if basic:
            return ndarray._from_host(self._host[host_key])
        host = self._host
        result = _advanced_getitem(host, host_key)
        # What prepares the index, then the gather kernel (`take` or the
        # mask's), none for an empty result.
        _count_index_work(host, key, host_key)
        if result.size:
            _counts.launches += 1
        return ndarray._from_host(result)

    def __setitem__(self, key: _Any, value: _Any) -> None:
        # cupy/_core/_routines_indexing.pyx, `_ndarray_setitem`: a device
        # value loses its leading unit axes, then `_scatter_op` with 'update'.
        if isinstance(value, ndarray):
            shape = value.shape
            while shape and shape[0] == 1:
                shape = shape[1:]
            value = value.reshape(shape)
        if _is_basic(key):
            view = self._host[_host_key(key)]
            if isinstance(value, ndarray):
                source = value._host
                view[...] = source
                # One copy on the device (a memcpy or `elementwise_copy`),
                # none when the value is the view itself (`_scatter_op`) or
                # empty.
                if view.size and not (
                    view.shape == source.shape
                    and view.strides == source.strides
                    and view.__array_interface__["data"][0] == source.__array_interface__["data"][0]
                ):
                    _counts.launches += 1
            else:
                ndarray._from_host(view).fill(value)
            return
        host_key = _host_key(key)
        # What the host array is assigned through: the host index, or a mask
        # alone.
        target: tuple[_Any, ...] | _np.ndarray = host_key
        mask = host_key[0]
        if len(host_key) == 2 and isinstance(mask, _np.ndarray) and mask.dtype == _np.bool_:
            # `_scatter_op_mask_single`: the mask must match the leading
            # axes, and an empty selection returns before the value is
            # looked at.
            _check_mask_shape(self._host, mask)
            _count_index_work(self._host, key, host_key)
            selected = (int(_np.count_nonzero(mask)),) + self.shape[mask.ndim :]
            if _np.prod(selected) == 0:
                return
            # The same selection, which NumPy assigns faster without the
            # trailing Ellipsis.
            target = mask
            converted = True
        else:
            selected = self._host[host_key].shape
            # CuPy takes the value to the device unless a mask selects
            # nothing.
            converted = not (_count_index_work(self._host, key, host_key) and 0 in selected)
        if isinstance(value, ndarray):
            source = value._host.astype(self.dtype, copy=False)
            # `astype(a.dtype, copy=False)`: a kernel when it casts.
            if converted and source is not value._host and source.size:
                _counts.launches += 1
        else:
            source = _np.array(value, dtype=self.dtype)
            _check_supported_dtype(source.dtype)
            # `core.array(value, dtype=a.dtype)`: a 0-d value is filled in
            # on the device (core.pyx, `_array_default`), the rest copied up.
            if converted:
                if source.ndim == 0:
                    _counts.launches += 1
                elif source.nbytes:
                    _counts.uploads += 1
        # CuPy's refusals; NumPy then broadcasts the value to the selection
        # by the same rule, faster from the value than from the view.
        _broadcast_to(source, selected)
        self._host[target] = source
        # The scatter kernel, none for an empty selection.
        if 0 not in selected:
            _counts.launches += 1

    def fill(self, value: _Any) -> None:
        """Set every element to one scalar (cupy/_core/core.pyx, `fill`)."""
        if isinstance(value, ndarray):
            if value.shape != ():
                raise ValueError("non-scalar cupy.ndarray cannot be used for fill")
            self._host.fill(value._host.astype(self.dtype)[()])
            # CuPy casts the value on the device (`astype`), tests it with
            # `value == 0`, a kernel whose answer is read back, then
            # fills: a memset or the fill kernel, none for no elements.
            _counts.launches += (value.dtype != self.dtype) + 1 + (self.size > 0)
            _counts.reads += 1
            return
        if type(value) not in _SCALARS:
            value = _np.asarray(value)
            if value.shape != ():
                raise ValueError("non-scalar numpy.ndarray cannot be used for fill")
            value = value.astype(self.dtype).item()
        _check_python_int(value)
        host = self._host
        host[...] = _np.array(value, dtype=self.dtype)
        # A memset or the fill kernel, none for no elements.
        if host.size:
            _counts.launches += 1

    # Copies and views -------------------------------------------------------

    def copy(self, order: _Order = "C") -> ndarray:
        # `astype` (core.pyx, `copy`): one kernel, none for no elements.
        if self.size:
            _counts.launches += 1
        return ndarray._from_host(self._host.copy(order=order))

    def astype(
        self,
        dtype: _npt.DTypeLike,
        order: _Order = "K",
        casting: _Any = None,
        subok: _Any = None,
        copy: bool = True,
    ) -> ndarray:
        if casting is not None:
            raise TypeError("casting is not supported yet")
        if subok is not None:
            raise TypeError("subok is not supported yet")
        dt = _np.dtype(dtype)
        _check_supported_dtype(dt)
        host = self._host.astype(dt, order=order, copy=copy)
        if host is self._host:
            return self
        # core.pyx, `_astype`: `elementwise_copy` into a new array, skipped
        # for no elements.
        if host.size:
            _counts.launches += 1
        return ndarray._from_host(host)

    def view(self, dtype: _npt.DTypeLike | None = None) -> ndarray:
        return ndarray._from_host(self._host.view() if dtype is None else self._host.view(dtype))

    def reshape(self, *shape: _Any, order: _Literal["A", "C", "F"] = "C") -> ndarray:
        if len(shape) == 1 and isinstance(shape[0], (tuple, list)):
            shape = tuple(shape[0])
        host = self._host
        result = host.reshape(shape, order=order)
        # cupy/_core/_routines_manipulation.pyx, `_reshape`: a view when
        # the strides allow one, else a copy, as in NumPy.
        if result.size and not _np.may_share_memory(result, host):
            _counts.launches += 1
        return ndarray._from_host(result)

    def transpose(self, *axes: _Any) -> ndarray:
        return ndarray._from_host(self._host.transpose(*axes))

    def swapaxes(self, axis1: int, axis2: int) -> ndarray:
        return ndarray._from_host(self._host.swapaxes(axis1, axis2))

    def ravel(self, order: _Order = "C") -> ndarray:
        host = self._host
        result = _np.ascontiguousarray(host.ravel(order))
        # core.pyx, `ravel`: a view, or one copy when it cannot be one.
        if result.size and not _np.may_share_memory(result, host):
            _counts.launches += 1
        return ndarray._from_host(result)

    def flatten(self, order: _Order = "C") -> ndarray:
        # A copy (`_routines_manipulation.pyx`, `_ndarray_flatten`).
        if self.size:
            _counts.launches += 1
        return ndarray._from_host(self._host.flatten(order))

    def squeeze(self, axis: _Any = None) -> ndarray:
        return ndarray._from_host(self._host.squeeze(axis))

    def nonzero(self) -> tuple[ndarray, ...]:
        host = self._host
        result = tuple(ndarray._from_host(indices) for indices in host.nonzero())
        # `_ndarray_nonzero`: `_ndarray_argwhere`, then views of its columns.
        _count_argwhere(host, host.flags.c_contiguous)
        return result

    # Reductions: 0-d device arrays, not NumPy scalars -------------------------

    def _reduce(self, name: str, *args: _Any, **kwargs: _Any) -> _Any:
        out = kwargs.get("out")
        if out is not None:
            kwargs["out"] = out._host
            getattr(self._host, name)(*args, **kwargs)
            # One reduction kernel, none for an empty result
            # (cupy/_core/_reduction.pyx, `_call`).
            if out.size:
                _counts.launches += 1
            return out
        result = getattr(self._host, name)(*args, **kwargs)
        if result.size:  # a NumPy scalar has one element
            _counts.launches += 1
        if isinstance(result, _np.ndarray):
            # cupy/_core/_reduction.pyx, `_call`: the result is a new
            # C-ordered array, where NumPy's follows the input's order.
            result = _owned_c_ordered(result)
        return _wrap(result)

    def sum(
        self, axis: _Any = None, dtype: _Any = None, out: _Any = None, keepdims: bool = False
    ) -> _Any:
        return self._reduce("sum", axis=axis, dtype=dtype, out=out, keepdims=keepdims)

    def prod(
        self, axis: _Any = None, dtype: _Any = None, out: _Any = None, keepdims: bool = False
    ) -> _Any:
        return self._reduce("prod", axis=axis, dtype=dtype, out=out, keepdims=keepdims)

    def mean(
        self, axis: _Any = None, dtype: _Any = None, out: _Any = None, keepdims: bool = False
    ) -> _Any:
        result = self._reduce("mean", axis=axis, dtype=dtype, out=out, keepdims=keepdims)
        # cupy/_core/_routines_statistics.pyx, `_ndarray_mean`: without
        # `out`, the mean of integers, booleans or float16, or with a dtype
        # given, is copied by `astype` into its dtype.
        if (
            out is None
            and result.size
            and (dtype is not None or self.dtype.kind in "iub" or self.dtype.char == "e")
        ):
            _counts.launches += 1
        return result

    def max(self, axis: _Any = None, out: _Any = None, keepdims: bool = False) -> _Any:
        return self._reduce("max", axis=axis, out=out, keepdims=keepdims)

    def min(self, axis: _Any = None, out: _Any = None, keepdims: bool = False) -> _Any:
        return self._reduce("min", axis=axis, out=out, keepdims=keepdims)

    def all(self, axis: _Any = None, out: _Any = None, keepdims: bool = False) -> _Any:
        return self._reduce("all", axis=axis, out=out, keepdims=keepdims)

    def any(self, axis: _Any = None, out: _Any = None, keepdims: bool = False) -> _Any:
        return self._reduce("any", axis=axis, out=out, keepdims=keepdims)

    def argmax(self, axis: _Any = None) -> _Any:
        return self._reduce("argmax", axis=axis)

    def argmin(self, axis: _Any = None) -> _Any:
        return self._reduce("argmin", axis=axis)

    def clip(self, min: _Any = None, max: _Any = None) -> ndarray:
        low = None if min is None else _operand(min)
        high = None if max is None else _operand(max)
        # An element-wise kernel in CuPy: a new C-ordered array.
        result = _np.clip(self._host, low, high, order="C")
        if result.size:
            _counts.launches += 1
        return ndarray._from_host(result)

    # Unary operators ----------------------------------------------------------

    def __neg__(self) -> ndarray:
        return _UFUNCS["negative"](self)

    def __pos__(self) -> ndarray:
        return _UFUNCS["positive"](self)

    def __abs__(self) -> ndarray:
        return _UFUNCS["absolute"](self)

    def __invert__(self) -> ndarray:
        return _UFUNCS["invert"](self)

    # Binary operators ---------------------------------------------------------

    __add__, __radd__ = _binary("add")
    __sub__, __rsub__ = _binary("subtract")
    __mul__, __rmul__ = _binary("multiply")
    __truediv__, __rtruediv__ = _binary("true_divide")
    __floordiv__, __rfloordiv__ = _binary("floor_divide")
    __mod__, __rmod__ = _binary("remainder")
    __and__, __rand__ = _binary("bitwise_and")
    __or__, __ror__ = _binary("bitwise_or")
    __xor__, __rxor__ = _binary("bitwise_xor")
    __lshift__, __rlshift__ = _binary("left_shift")
    __rshift__, __rrshift__ = _binary("right_shift")
    _pow, __rpow__ = _binary("power")

    def __pow__(self, other: _Any, modulo: _Any = None) -> _Any:
        # The modulo argument is ignored, as in CuPy and NumPy.
        return self._pow(other)

    __iadd__ = _inplace("add")
    __isub__ = _inplace("subtract")
    __imul__ = _inplace("multiply")
    __itruediv__ = _inplace("true_divide")
    __ifloordiv__ = _inplace("floor_divide")
    __imod__ = _inplace("remainder")
    __ipow__ = _inplace("power")
    __iand__ = _inplace("bitwise_and")
    __ior__ = _inplace("bitwise_or")
    __ixor__ = _inplace("bitwise_xor")

    # Comparisons (cupy/_core/core.pyx, `__richcmp__`) -----------------------

    def _compare(self, other: _Any, name: str) -> _Any:
        if isinstance(other, ndarray):
            return _UFUNCS[name](self, other)
        if _should_use_rop(self, other):
            return NotImplemented
        if isinstance(other, _np.ndarray) and other.ndim == 0:
            other = other.item()
        return getattr(_np, name)(self, other)

    def __lt__(self, other: _Any) -> _Any:
        return self._compare(other, "less")

    def __le__(self, other: _Any) -> _Any:
        return self._compare(other, "less_equal")

    def __gt__(self, other: _Any) -> _Any:
        return self._compare(other, "greater")

    def __ge__(self, other: _Any) -> _Any:
        return self._compare(other, "greater_equal")

    # mypy reads `type(other).__eq__` as the bound `__eq__` of the class's
    # metaclass, which is never `object.__eq__`; at run time it is the
    # class's own function, which may be.
    def __eq__(self, other: _Any) -> _Any:
        if not isinstance(other, ndarray) and (
            type(other).__eq__ is object.__eq__  # type: ignore[comparison-overlap]
            or other is None
        ):
            # An object with the default equality never equals an element.
            return zeros(self.shape, dtype=_np.bool_)
        return self._compare(other, "equal")

    def __ne__(self, other: _Any) -> _Any:
        if not isinstance(other, ndarray) and (
            (
                type(other).__eq__ is object.__eq__  # type: ignore[comparison-overlap]
                and type(other).__ne__ is object.__ne__  # type: ignore[comparison-overlap]
            )
            or other is None
        ):
            return ones(self.shape, dtype=_np.bool_)
        return self._compare(other, "not_equal")

    __hash__ = None  # type: ignore[assignment]


def _check_mask_shape(host: _np.ndarray, mask: _np.ndarray) -> None:
    # cupy/_core/_routines_indexing.pyx, `_view_getitem` and
    # `_check_mask_shape`.
    if mask.ndim > host.ndim:
        raise IndexError(
            f"too many indices for array: array is {host.ndim}-dimensional, "
            f"but {mask.ndim} were indexed"
        )
    for i, (a_sh, m_sh) in enumerate(zip(host.shape, mask.shape)):
        if m_sh not in (0, a_sh):
            raise IndexError(
                f"boolean index did not match indexed array along dimension {i}; "
                f"dimension is {a_sh} but corresponding boolean dimension is {m_sh}"
            )


def _broadcast_to(source: _np.ndarray, shape: tuple[int, ...]) -> _np.ndarray:
    """``source`` broadcast to ``shape``, refused with CuPy's errors
    (cupy/_core/_routines_manipulation.pyx, `broadcast_to`)."""
    if source.ndim > len(shape):
        raise ValueError("input operand has more dimensions than allowed by the axis remapping")
    for i, size in enumerate(source.shape):
        if size not in (1, shape[i + len(shape) - source.ndim]):
            raise ValueError(
                f"operands could not be broadcast together with shape {source.shape} and "
                f"requested shape {shape}"
            )
    return _np.broadcast_to(source, shape)


# Creation -------------------------------------------------------------------


def asnumpy(
    a: _Any,
    stream: _Any = None,
    order: str = "C",
    out: _np.ndarray | None = None,
    *,
    blocking: bool = True,
) -> _np.ndarray:
    """A host array from ``a`` (cupy/__init__.py, `asnumpy`): ``a.get()``
    for a device array, ``numpy.asarray(a, order=order)`` for anything
    else."""
    if isinstance(a, ndarray):
        return a.get(stream=stream, order=order, out=out, blocking=blocking)
    host = _np.asarray(a, order=_numpy_order(order))
    if out is not None:
        out[...] = host
        return out
    return host


def _to_device(
    obj: _Any, dtype: _npt.DTypeLike | None = None, copy: bool = True, order: str = "K"
) -> ndarray:
    """A device array holding the data of ``obj``: ``obj`` itself when it is
    a device array of that dtype and no copy is asked for
    (cupy/_creation/from_data.py, `array`)."""
    if isinstance(obj, ndarray):
        host = obj._host if dtype is None else obj._host.astype(dtype, copy=False)
        if copy or host is not obj._host:
            host = _np.array(host, copy=True, order=_numpy_order(order))
        if host is obj._host:
            return obj
        # core.pyx, `_array_from_cupy_ndarray`: one `_astype` kernel, none
        # for no elements.
        if host.size:
            _counts.launches += 1
        return ndarray._from_host(host)
    if order in ("K", "A", "k", "a"):
        # cupy/_core/core.pyx, `_array_default`: host data arrives in
        # Fortran order when it is Fortran-ordered only, else in C order
        # (where NumPy would keep the layout of a strided array).
        order = "F" if isinstance(obj, _np.ndarray) and obj.flags.fnc else "C"
    host = _np.array(obj, dtype=dtype, copy=True, order=_numpy_order(order))
    _check_supported_dtype(host.dtype)
    # `_array_default`: a 0-d value is filled in on the device (`fill`), the
    # rest copied up in one transfer, none of no bytes.
    if host.ndim == 0:
        _counts.launches += 1
    elif host.nbytes:
        _counts.uploads += 1
    return ndarray._from_host(host)


def asarray(
    a: _Any,
    dtype: _npt.DTypeLike | None = None,
    order: str | None = None,
    *,
    blocking: bool = False,
) -> ndarray:
    """``a`` as a device array: ``a`` itself when it is one of the requested
    dtype, otherwise a copy on the device (cupy/_creation/from_data.py)."""
    return _to_device(a, dtype=dtype, copy=False, order=order or "K")


def ascontiguousarray(a: ndarray, dtype: _npt.DTypeLike | None = None) -> ndarray:
    """``a`` itself when it is C-contiguous and of the requested dtype,
    otherwise a C-ordered copy on the device (cupy/_core/core.pyx,
    `ascontiguousarray`)."""
    if not isinstance(a, ndarray):
        raise TypeError(f"Unsupported type {type(a)}")
    host = a._host
    if host.flags.c_contiguous and (dtype is None or _np.dtype(dtype) == host.dtype):
        return a
    # One kernel copies it (core.pyx, `_ndarray_base.copy` through
    # `elementwise_copy`).
    _count_launch()
    return ndarray._from_host(_np.array(host, dtype=dtype, order="C", copy=True))


def _creator(numpy_func: _Any, uploads_bool: bool = False) -> _Any:
    @_functools.wraps(numpy_func)
    def make(*args: _Any, **kwargs: _Any) -> ndarray:
        host = numpy_func(*args, **kwargs)
        _check_supported_dtype(host.dtype)
        # One kernel writes the new array (a memset for `zeros`), none for
        # no elements; `arange` copies a boolean range up instead.
        if host.size:
            if uploads_bool and host.dtype == _np.bool_:
                _counts.uploads += 1
            else:
                _counts.launches += 1
        return ndarray._from_host(host)

    return make


# cupy/_creation/basic.py: `zeros` is a memset, `ones` `fill(1)`, `full`
# `copyto`; cupy/_creation/ranges.py: `arange` is `_arange_ufunc`, or
# `cupy.array` of a list for booleans.
zeros = _creator(_np.zeros)
ones = _creator(_np.ones)
full = _creator(_np.full)
arange = _creator(_np.arange, uploads_bool=True)


# Memory written when it is first needed ---------------------------------------

# One array's memory is written by one thread, whichever needs it first.
_WRITING = _threading.Lock()

# Grids with fewer points per plane are made at once: on them the
# bookkeeping would cost more than it saves. Larger grids than the largest
# are allocated at once too, so that one that does not fit in memory fails
# where NumPy's `mgrid` fails.
_SMALLEST_DEFERRED = 1 << 14
_LARGEST_DEFERRED = 1 << 31


class _Memory:
    """The memory of a new C-ordered array, allocated and written when it is
    first needed: `sources` says what goes where (index, read-only view
    with the values) and never changes; `buffer` is None until the memory
    is written, and then the written array, set once and only when whole."""

    __slots__ = ("shape", "dtype", "sources", "buffer")

    def __init__(
        self,
        shape: tuple[int, ...],
        dtype: _np.dtype[_Any],
        sources: tuple[tuple[_Any, _np.ndarray], ...],
    ) -> None:
        self.shape = shape
        self.dtype = dtype
        self.sources = sources
        self.buffer: _np.ndarray | None = None

    def write(self) -> _np.ndarray:
        buffer = self.buffer
        if buffer is None:
            with _WRITING:
                buffer = self.buffer
                if buffer is None:
                    buffer = _np.empty(self.shape, dtype=self.dtype)
                    for index, values in self.sources:
                        buffer[index] = values
                    self.buffer = buffer
        return buffer


@_final
class _Unwritten:
    """An array whose memory is not written yet, as a record that is never
    changed once made: its `memory`, its `values` as a read-only broadcast
    view (None for a whole grid, whose planes hold them), and the `path` of
    basic indices that takes it from the written memory."""

    __slots__ = ("memory", "values", "path")

    def __init__(self, memory: _Memory, values: _np.ndarray | None, path: tuple[_Any, ...]) -> None:
        self.memory = memory
        self.values = values
        self.path = path

    def written(self) -> _np.ndarray:
        """The array in the written memory."""
        data = self.memory.write()
        for key in self.path:
            data = data[key]
        return data

    def view(self, host_key: tuple[_Any, ...]) -> _Unwritten | None:
        """The record of the basic view `host_key`, or None when the memory
        is written already or the view is not one of a plane's values."""
        if self.memory.buffer is not None:
            return None
        if self.values is not None:
            values = self.values[host_key]
        else:
            # A grid: its first index picks a plane.
            first = host_key[0]
            if first is None or first is Ellipsis or isinstance(first, slice):
                return None
            values = self.memory.sources[first][1][host_key[1:]]
        return _Unwritten(self.memory, values, self.path + (host_key,))


@_functools.lru_cache(maxsize=64)
def _unallocated(shape: tuple[int, ...], dtype: _np.dtype[_Any]) -> _np.ndarray:
    """An array with the shape, dtype, strides and flags of a new C-ordered
    one, over no memory of its own: its metadata and that of its views are
    read, its elements never."""
    if 0 in shape:
        # An empty array has no memory to allocate (and NumPy's own strides).
        return _np.empty(shape, dtype=dtype)
    strides = []
    step = dtype.itemsize
    for size in reversed(shape):
        strides.append(step)
        step *= size
    return _np.lib.stride_tricks.as_strided(
        _np.empty(1, dtype=dtype), shape, tuple(reversed(strides))
    )


def _grid_of_integer_slices(key: _Any) -> ndarray | None:
    """``mgrid[key]`` with its memory not yet written, when every item of
    the tuple `key` is a slice of Python ints that NumPy's `mgrid` takes
    and the grid is neither small nor huge; else None (NumPy's `mgrid` then
    gives the grid or its error)."""
    if type(key) is not tuple or not key:
        return None
    sizes = []
    for item in key:
        if type(item) is not slice:
            return None
        start = 0 if item.start is None else item.start
        step = 1 if item.step is None else item.step
        if (
            type(start) is not int
            or type(item.stop) is not int
            or type(step) is not int
            or step == 0
        ):
            return None
        # NumPy's count of grid points, whose negative counts it refuses.
        try:
            size = _math.ceil((item.stop - start) / step)
        except OverflowError:
            return None
        if size < 0:
            return None
        sizes.append(size)
    shape = tuple(sizes)
    points = _math.prod(shape)
    if points < _SMALLEST_DEFERRED or points * len(key) * 8 > _LARGEST_DEFERRED:
        return None
    try:
        # NumPy's open grid: the same values and dtype as its planes.
        axes = _np.ogrid[key]
    except Exception:  # NumPy's `mgrid` raises its own error
        return None
    full_shape = (len(key),) + shape
    dtype = axes[0].dtype
    planes = tuple((k, _np.broadcast_to(axis, shape)) for k, axis in enumerate(axes))
    memory = _Memory(full_shape, dtype, planes)
    return ndarray._pending(_unallocated(full_shape, dtype), _Unwritten(memory, None, ()))


class _MGrid:
    """``mgrid[...]``: NumPy's dense coordinate grids, as a device array."""

    def __getitem__(self, key: _Any) -> ndarray:
        grid = _grid_of_integer_slices(key)
        if grid is None:
            grid = ndarray._from_host(_np.mgrid[key])
        _count_grid(key, grid.shape)
        return grid

    def __repr__(self) -> str:
        return "<NumPy stand-in for cupy.mgrid>"


mgrid = _MGrid()


# Kernels ---------------------------------------------------------------------


def _tessaro_kernel_source() -> str:
    from importlib import resources

    return resources.files("tessaro.draw").joinpath("raster_kernels.cu").read_text()


class _HostKernel:
    """One kernel of a ``RawModule``, run by the host build of tessaro's
    kernels (``tessaro.draw._raster``) on the arrays' host memory."""

    __slots__ = ("name",)

    def __init__(self, name: str) -> None:
        self.name = name

    def __call__(
        self,
        grid: tuple[int, ...],
        block: tuple[int, ...],
        args: tuple[_Any, ...],
        *,
        shared_mem: int = 0,
        stream: _Any = None,
        enable_cooperative_groups: bool = False,
    ) -> None:
        # cupy/_core/raw.pyx, `RawKernel.__call__`, and
        # cupy/cuda/function.pyx, `_pointer`: a device array passes its
        # memory, a NumPy scalar its own bytes, a Python int as 64 bits, a
        # float as a double, a bool as a bool; anything else, a host array
        # included, is refused.
        if shared_mem:
            raise NotImplementedError("the NumPy stand-in's kernels use no shared memory")
        converted = []
        for arg in args:
            if isinstance(arg, ndarray):
                converted.append(arg._host)
            elif type(arg) in _SCALARS:
                converted.append(arg)
            else:
                raise TypeError(f"Unsupported type {type(arg)}")
        from tessaro.draw import _raster

        _count_launch()
        _raster.launch(self.name, grid, block, tuple(converted))


class RawModule:
    """``RawModule(code=...)``: CuPy compiles ``code`` with NVRTC; the
    stand-in knows one source only, tessaro's own kernels
    (tessaro/draw/raster_kernels.cu), whose host build it runs
    (``tessaro.draw._raster``): the same source, compiled by the package's
    build. `runs_on_host` tells tessaro to launch them as host kernels
    (one thread per row)."""

    runs_on_host = True

    def __init__(
        self,
        code: str | None = None,
        path: str | None = None,
        options: tuple[str, ...] = (),
        backend: str = "nvrtc",
        translate_cucomplex: bool = False,
        *,
        enable_cooperative_groups: bool = False,
        name_expressions: _Any = None,
        jitify: bool = False,
    ) -> None:
        if code is None or code != _tessaro_kernel_source():
            raise NotImplementedError("the NumPy stand-in runs tessaro's own kernels only")
        self.code = code
        self.options = options

    def get_function(self, name: str) -> _HostKernel:
        return _HostKernel(name)


# Counting device operations ---------------------------------------------------


class _Counts(_threading.local):
    """This thread's device operations so far: kernel launches, copies from
    host to device, and copies from device to host or waits for the device.
    Each thread has its own figures, so a count is one attribute increment
    and threads never see each other's operations."""

    def __init__(self) -> None:
        self.launches = 0
        self.uploads = 0
        self.reads = 0


_counts = _Counts()


def _count_launch() -> None:
    """Record one kernel launch in this thread's count: for the stand-in's
    code that launches a kernel of its own (a `RawModule` kernel's call)."""
    _counts.launches += 1


def _scan_launches(size: int) -> int:
    """The kernels of CuPy's prefix sum of `size` elements
    (cupy/_core/_routines_math.pyx, `scan`): one up to a chunk of 512;
    beyond, the sums of the chunks, their own scan and the scan that adds
    them in; none for no elements."""
    if not size:
        return 0
    launches = 1
    while size > 512:
        launches += 2
        size = -(-size // 512)
    return launches


def _count_argwhere(values: _np.ndarray, c_ordered: bool) -> int:
    """Counts `_ndarray_argwhere` of `values`
    (cupy/_core/_routines_indexing.pyx): `!= 0` unless boolean (else a copy
    by `ravel` unless C-ordered), a scan that stops short for more than a
    chunk, the read-back of the count, and the kernel that writes the
    indices. Returns the count."""
    size = values.size
    if not size:
        return 0
    launches = 1 if values.dtype != _np.bool_ or not c_ordered else 0
    launches += (1 + _scan_launches(-(-size // 512))) if size > 512 else 1
    count = int(_np.count_nonzero(values))
    if count and values.ndim:
        launches += 1
    _counts.launches += launches
    _counts.reads += 1
    return count


def _c_ordered_on_device(item: _Any, host: _np.ndarray) -> bool:
    """Whether the index array `item`, held as `host`, is C-ordered on the
    device: a device array as it is laid out; host data arrives C-ordered
    unless Fortran-ordered only (core.pyx, `_array_default`)."""
    flags = host.flags
    return flags.c_contiguous or (type(item) is not ndarray and not flags.f_contiguous)


def _count_index_work(host: _np.ndarray, key: _Any, host_key: tuple[_Any, ...]) -> bool:
    """Counts what CuPy does to an index with arrays in it before the
    gather or scatter kernel (cupy/_core/_routines_indexing.pyx); an
    operation that raises counts nothing of it. `host_key` is
    `_host_key(key)`. Returns whether the index is one mask, whose empty
    selection leaves a value on the host."""
    items = key if isinstance(key, tuple) else (key,)
    positions = [i for i, item in enumerate(host_key) if isinstance(item, _np.ndarray)]
    if len(positions) == 1:
        i = positions[0]
        mask = host_key[i]
        if mask.dtype != _np.bool_:
            # `take` or `_scatter_op_single`: nothing before their kernel.
            return False
        # `_prepare_mask_indexing_single`: the mask's scan and the read of
        # its count; on a view with axes beyond the mask's, the mask
        # broadcast to the view, copied by `ravel`, and scanned again.
        size = mask.size
        if size:
            launches = _scan_launches(size)
            if not _c_ordered_on_device(items[i], mask):
                launches += 1
            if len(host_key) == 2 and host_key[1] is Ellipsis:
                view = host
            else:
                view = host[host_key[:i] + (slice(None),) * mask.ndim + host_key[i + 1 :]]
            if view.ndim != mask.ndim:
                launches += (view.size > size) + _scan_launches(view.size)
            _counts.launches += launches
            _counts.reads += 1
        return True
    # `_prepare_multiple_array_indexing`: masks through `_ndarray_argwhere`,
    # then the flat index filled with 0 (a memset) and one
    # `_prepare_array_indexing` kernel per index array.
    shapes = []
    arrays = 0
    for i in positions:
        values = host_key[i]
        if values.dtype == _np.bool_:
            shapes.append((_count_argwhere(values, _c_ordered_on_device(items[i], values)),))
            arrays += values.ndim
        else:
            shapes.append(values.shape)
            arrays += 1
    if _math.prod(_np.broadcast_shapes(*shapes)):
        _counts.launches += 1 + arrays
    return False


def _count_grid(key: _Any, shape: tuple[int, ...]) -> None:
    """Counts ``mgrid[key]`` of `shape` as CuPy makes it
    (cupy/_creation/ranges.py, `nd_grid.__getitem__`), when it is made,
    whether or not the stand-in writes its memory then."""
    if isinstance(key, slice):
        # `arange`, times the step and plus the start for a count of points.
        if shape[0]:
            _counts.launches += 3 if isinstance(key.step, complex) else 1
        return
    # `indices` (cupy/_indexing/generate.py): per axis an `arange` and its
    # copy into the grid; then per axis `nn[k] * step + start`, two
    # kernels, and the copy back into the grid.
    sizes = shape[1:]
    launches = sum(1 for size in sizes if size)
    if _math.prod(sizes):
        launches += 4 * len(sizes)
    _counts.launches += launches


class _OperationCount:
    """The device operations of one ``with count_operations()`` block, in
    the thread that entered it: live inside the block (read them in that
    thread), fixed once it ends."""

    __slots__ = ("_start", "_end")

    def __init__(self) -> None:
        self._start = self._now()
        self._end: tuple[int, int, int] | None = None

    @staticmethod
    def _now() -> tuple[int, int, int]:
        counts = _counts
        return counts.launches, counts.uploads, counts.reads

    def _figures(self) -> tuple[int, int, int]:
        if self._end is not None:
            return self._end
        now = self._now()
        return (now[0] - self._start[0], now[1] - self._start[1], now[2] - self._start[2])

    def _close(self) -> None:
        self._end = self._figures()

    @property
    def launches(self) -> int:
        return self._figures()[0]

    @property
    def uploads(self) -> int:
        return self._figures()[1]

    @property
    def reads(self) -> int:
        return self._figures()[2]

    def __repr__(self) -> str:
        launches, uploads, reads = self._figures()
        return f"<operations: {launches} launches, {uploads} uploads, {reads} reads>"


@_contextlib.contextmanager
def count_operations() -> _Iterator[_OperationCount]:
    """Count the device operations that this thread makes inside the block
    (see the module's docstring); blocks nest."""
    counted = _OperationCount()
    try:
        yield counted
    finally:
        counted._close()
