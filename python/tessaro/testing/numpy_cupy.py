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

There is no ``cuda`` attribute: code that needs a real device can test for
it with ``hasattr(cupy, "cuda")``.
"""

from __future__ import annotations

import builtins as _builtins
import functools as _functools
import math as _math
import threading as _threading
import warnings as _warnings
from collections.abc import Iterator as _Iterator
from typing import Any as _Any

import numpy as _np
import numpy.typing as _npt

# The future import binds a name of its own, which is no part of CuPy's.
del annotations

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

    def __call__(self, *args: _Any, **kwargs: _Any) -> _Any:
        if not kwargs:
            for a in args:
                if isinstance(a, ndarray) and type(a._state) is _Unwritten:
                    result = self._on_compact_values(args)
                    if result is not None:
                        return result
                    break
        hosts = [_operand(a) for a in args]
        out = kwargs.pop("out", None)
        if out is not None:
            if not isinstance(out, ndarray):
                raise TypeError("Output arrays must be cupy.ndarray")
            kwargs["out"] = out._host
        else:
            kwargs.setdefault("order", "C")
        result = self._numpy(*hosts, **kwargs)
        return out if out is not None else _wrap(result)

    def _on_compact_values(self, args: tuple[_Any, ...]) -> _Any:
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
        result = self._numpy(*operands, order="C")
        if result.shape == shape:
            return _wrap(result)
        return ndarray._unwritten(result, shape)


# The ufuncs behind the operators (and NumPy's ufuncs of the same names on
# device arrays).
_UFUNC_NAMES = [
    "add", "subtract", "multiply", "true_divide", "floor_divide", "remainder",
    "power", "negative", "positive", "absolute", "invert", "bitwise_and",
    "bitwise_or", "bitwise_xor", "left_shift", "right_shift", "less",
    "less_equal", "equal", "not_equal", "greater", "greater_equal",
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
        item is None or item is Ellipsis or isinstance(item, slice)
        or (isinstance(item, (int, _np.integer)) and type(item) not in (bool, _np.bool_))
        for item in items
    )


def _host_key(key: _Any) -> tuple[_Any, ...]:
    """The index with device arrays replaced by their host arrays and other
    array-likes converted as CuPy converts them
    (cupy/_core/_routines_indexing.pyx, `_prepare_slice_list`)."""
    items = list(key) if isinstance(key, tuple) else [key]
    out = []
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
    view = host[host_key[:position] + (slice(None),) + host_key[position + 1:]]
    # The array's axis in the view: one per item before it, and the
    # Ellipsis's share of the axes that the other items leave.
    spread = view.ndim - sum(item is not Ellipsis for item in host_key)
    axis = sum(spread if item is Ellipsis else 1 for item in host_key[:position])
    size = view.shape[axis]
    entries = entries.tolist()
    if not _builtins.all(-size <= entry < size for entry in entries):
        # NumPy's IndexError, from the gather.
        return None
    result = _np.empty(view.shape[:axis] + (len(entries),) + view.shape[axis + 1:], dtype=host.dtype)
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
        return {"C_CONTIGUOUS": self.c_contiguous, "F_CONTIGUOUS": self.f_contiguous,
                "OWNDATA": self.owndata}[name]

    def __repr__(self) -> str:
        return (f"  C_CONTIGUOUS : {self.c_contiguous}\n  F_CONTIGUOUS : {self.f_contiguous}\n"
                f"  OWNDATA : {self.owndata}")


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
    __array_priority__ = 100

    def __init__(self, shape: _Any, dtype: _npt.DTypeLike = float, memptr: _Any = None,
                 strides: _Any = None, order: str = "C") -> None:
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

    def get(self, stream: _Any = None, order: str = "C", out: _np.ndarray | None = None,
            blocking: bool = True) -> _np.ndarray:
        """A copy of the array in host memory (cupy/_core/core.pyx, `get`)."""
        if out is not None:
            if not isinstance(out, _np.ndarray):
                raise TypeError("Only numpy.ndarray can be obtained fromcupy.ndarray")
            if self.dtype != out.dtype:
                raise TypeError(f"{out.dtype} array cannot be obtained from {self.dtype} array")
            if self.shape != out.shape:
                raise ValueError(f"Shape mismatch. Expected shape: {self.shape}, "
                                 f"actual shape: {out.shape}")
            out[...] = self._host
            return out
        if self.size == 0:
            return _np.ndarray(self.shape, dtype=self.dtype)
        order = order.upper()
        if order == "A":
            order = "F" if self._host.flags.f_contiguous else "C"
        if order not in ("C", "F"):
            raise ValueError(f"unsupported order: {order}")
        return _np.array(self._host, order=order, copy=True)

    def set(self, arr: _np.ndarray, stream: _Any = None) -> None:
        """Copy a host array of the same shape and dtype in (core.pyx, `set`)."""
        if not isinstance(arr, _np.ndarray):
            raise TypeError("Only numpy.ndarray can be set to cupy.ndarray")
        if self.dtype != arr.dtype:
            raise TypeError(f"{arr.dtype} array cannot be set to {self.dtype} array")
        if self.shape != arr.shape:
            raise ValueError(f"Shape mismatch. Old shape: {self.shape}, new shape: {arr.shape}")
        self._host[...] = arr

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
            inputs = tuple(x.item() if isinstance(x, _np.ndarray) and x.ndim == 0 else x
                           for x in inputs)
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
        return self._host.item()

    def tolist(self) -> _Any:
        return self.get().tolist()

    def tobytes(self, order: str = "C") -> bytes:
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
        return ndarray._from_host(_advanced_getitem(self._host, host_key))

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
                view[...] = value._host
            else:
                ndarray._from_host(view).fill(value)
            return
        host_key = _host_key(key)
        mask = host_key[0]
        if len(host_key) == 2 and isinstance(mask, _np.ndarray) and mask.dtype == _np.bool_:
            # `_scatter_op_mask_single`: the mask must match the leading
            # axes, and an empty selection returns before the value is
            # looked at.
            _check_mask_shape(self._host, mask)
            selected = (int(_np.count_nonzero(mask)),) + self.shape[mask.ndim:]
            if _np.prod(selected) == 0:
                return
            # The same selection, which NumPy assigns faster without the
            # trailing Ellipsis.
            host_key = mask
        else:
            selected = self._host[host_key].shape
        if isinstance(value, ndarray):
            source = value._host.astype(self.dtype, copy=False)
        else:
            source = _np.array(value, dtype=self.dtype)
            _check_supported_dtype(source.dtype)
        # CuPy's refusals; NumPy then broadcasts the value to the selection
        # by the same rule, faster from the value than from the view.
        _broadcast_to(source, selected)
        self._host[host_key] = source

    def fill(self, value: _Any) -> None:
        """Set every element to one scalar (cupy/_core/core.pyx, `fill`)."""
        if isinstance(value, ndarray):
            if value.shape != ():
                raise ValueError("non-scalar cupy.ndarray cannot be used for fill")
            self._host.fill(value._host.astype(self.dtype)[()])
            return
        if type(value) not in _SCALARS:
            value = _np.asarray(value)
            if value.shape != ():
                raise ValueError("non-scalar numpy.ndarray cannot be used for fill")
            value = value.astype(self.dtype).item()
        _check_python_int(value)
        self._host[...] = _np.array(value, dtype=self.dtype)

    # Copies and views -------------------------------------------------------

    def copy(self, order: str = "C") -> ndarray:
        return ndarray._from_host(self._host.copy(order=order))

    def astype(self, dtype: _npt.DTypeLike, order: str = "K", casting: _Any = None,
               subok: _Any = None, copy: bool = True) -> ndarray:
        if casting is not None:
            raise TypeError("casting is not supported yet")
        if subok is not None:
            raise TypeError("subok is not supported yet")
        dt = _np.dtype(dtype)
        _check_supported_dtype(dt)
        host = self._host.astype(dt, order=order, copy=copy)
        return self if host is self._host else ndarray._from_host(host)

    def view(self, dtype: _npt.DTypeLike | None = None) -> ndarray:
        return ndarray._from_host(self._host.view() if dtype is None else self._host.view(dtype))

    def reshape(self, *shape: _Any, order: str = "C") -> ndarray:
        if len(shape) == 1 and isinstance(shape[0], (tuple, list)):
            shape = tuple(shape[0])
        return ndarray._from_host(self._host.reshape(shape, order=order))

    def transpose(self, *axes: _Any) -> ndarray:
        return ndarray._from_host(self._host.transpose(*axes))

    def swapaxes(self, axis1: int, axis2: int) -> ndarray:
        return ndarray._from_host(self._host.swapaxes(axis1, axis2))

    def ravel(self, order: str = "C") -> ndarray:
        return ndarray._from_host(_np.ascontiguousarray(self._host.ravel(order)))

    def flatten(self, order: str = "C") -> ndarray:
        return ndarray._from_host(self._host.flatten(order))

    def squeeze(self, axis: _Any = None) -> ndarray:
        return ndarray._from_host(self._host.squeeze(axis))

    def nonzero(self) -> tuple[ndarray, ...]:
        return _wrap(self._host.nonzero())

    # Reductions: 0-d device arrays, not NumPy scalars -------------------------

    def _reduce(self, name: str, *args: _Any, **kwargs: _Any) -> _Any:
        out = kwargs.get("out")
        if out is not None:
            kwargs["out"] = out._host
            getattr(self._host, name)(*args, **kwargs)
            return out
        result = getattr(self._host, name)(*args, **kwargs)
        if isinstance(result, _np.ndarray):
            # cupy/_core/_reduction.pyx, `_call`: the result is a new
            # C-ordered array, where NumPy's follows the input's order.
            result = _owned_c_ordered(result)
        return _wrap(result)

    def sum(self, axis: _Any = None, dtype: _Any = None, out: _Any = None, keepdims: bool = False) -> _Any:
        return self._reduce("sum", axis=axis, dtype=dtype, out=out, keepdims=keepdims)

    def prod(self, axis: _Any = None, dtype: _Any = None, out: _Any = None, keepdims: bool = False) -> _Any:
        return self._reduce("prod", axis=axis, dtype=dtype, out=out, keepdims=keepdims)

    def mean(self, axis: _Any = None, dtype: _Any = None, out: _Any = None, keepdims: bool = False) -> _Any:
        return self._reduce("mean", axis=axis, dtype=dtype, out=out, keepdims=keepdims)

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

    def clip(self, min: _Any = None, max: _Any = None) -> ndarray:  # noqa: A002
        low = None if min is None else _operand(min)
        high = None if max is None else _operand(max)
        # An element-wise kernel in CuPy: a new C-ordered array.
        return ndarray._from_host(_np.clip(self._host, low, high, order="C"))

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

    def __eq__(self, other: _Any) -> _Any:  # type: ignore[override]
        if not isinstance(other, ndarray) and (type(other).__eq__ is object.__eq__ or other is None):
            # An object with the default equality never equals an element.
            return zeros(self.shape, dtype=_np.bool_)
        return self._compare(other, "equal")

    def __ne__(self, other: _Any) -> _Any:  # type: ignore[override]
        if not isinstance(other, ndarray) and (
            (type(other).__eq__ is object.__eq__ and type(other).__ne__ is object.__ne__)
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


def asnumpy(a: _Any, stream: _Any = None, order: str = "C", out: _Any = None, *,
            blocking: bool = True) -> _np.ndarray:
    """A host array from ``a`` (cupy/__init__.py, `asnumpy`): ``a.get()``
    for a device array, ``numpy.asarray(a, order=order)`` for anything
    else."""
    if isinstance(a, ndarray):
        return a.get(stream=stream, order=order, out=out, blocking=blocking)
    host = _np.asarray(a, order=order)
    if out is not None:
        out[...] = host
        return out
    return host


def _to_device(obj: _Any, dtype: _npt.DTypeLike | None = None, copy: bool = True,
               order: str = "K") -> ndarray:
    """A device array holding the data of ``obj``: ``obj`` itself when it is
    a device array of that dtype and no copy is asked for
    (cupy/_creation/from_data.py, `array`)."""
    if isinstance(obj, ndarray):
        host = obj._host if dtype is None else obj._host.astype(dtype, copy=False)
        if copy or host is not obj._host:
            host = _np.array(host, copy=True, order=order)
        return obj if host is obj._host else ndarray._from_host(host)
    if order in ("K", "A", "k", "a"):
        # cupy/_core/core.pyx, `_array_default`: host data arrives in
        # Fortran order when it is Fortran-ordered only, else in C order
        # (where NumPy would keep the layout of a strided array).
        order = "F" if isinstance(obj, _np.ndarray) and obj.flags.fnc else "C"
    host = _np.array(obj, dtype=dtype, copy=True, order=order)
    _check_supported_dtype(host.dtype)
    return ndarray._from_host(host)


def asarray(a: _Any, dtype: _npt.DTypeLike | None = None, order: str | None = None, *,
            blocking: bool = False) -> ndarray:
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
    return ndarray._from_host(_np.array(host, dtype=dtype, order="C", copy=True))


def _creator(numpy_func: _Any) -> _Any:
    @_functools.wraps(numpy_func)
    def make(*args: _Any, **kwargs: _Any) -> ndarray:
        host = numpy_func(*args, **kwargs)
        _check_supported_dtype(host.dtype)
        return ndarray._from_host(host)

    return make


zeros = _creator(_np.zeros)
ones = _creator(_np.ones)
full = _creator(_np.full)
arange = _creator(_np.arange)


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

    def __init__(self, shape: tuple[int, ...], dtype: _np.dtype[_Any],
                 sources: tuple[tuple[_Any, _np.ndarray], ...]) -> None:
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
    return _np.lib.stride_tricks.as_strided(_np.empty(1, dtype=dtype), shape, tuple(reversed(strides)))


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
        if type(start) is not int or type(item.stop) is not int or type(step) is not int or step == 0:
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
    except Exception:  # noqa: BLE001  (NumPy's `mgrid` raises its own error)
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
        if grid is not None:
            return grid
        return ndarray._from_host(_np.mgrid[key])

    def __repr__(self) -> str:
        return "<NumPy stand-in for cupy.mgrid>"


mgrid = _MGrid()


# Kernels ---------------------------------------------------------------------


def _count_launch() -> None:
    """Records one kernel launch (a stand-in for the launch counter)."""


def _tessaro_kernel_source() -> str:
    from importlib import resources

    return resources.files("tessaro.draw").joinpath("raster_kernels.cu").read_text()


class _HostKernel:
    """One kernel of a ``RawModule``, run by the host build of tessaro's
    kernels (``tessaro.draw._raster``) on the arrays' host memory."""

    __slots__ = ("name",)

    def __init__(self, name: str) -> None:
        self.name = name

    def __call__(self, grid: tuple[int, ...], block: tuple[int, ...], args: tuple[_Any, ...], *,
                 shared_mem: int = 0, stream: _Any = None,
                 enable_cooperative_groups: bool = False) -> None:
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

    def __init__(self, code: str | None = None, path: str | None = None,
                 options: tuple[str, ...] = (), backend: str = "nvrtc",
                 translate_cucomplex: bool = False, *, enable_cooperative_groups: bool = False,
                 name_expressions: _Any = None, jitify: bool = False) -> None:
        if code is None or code != _tessaro_kernel_source():
            raise NotImplementedError("the NumPy stand-in runs tessaro's own kernels only")
        self.code = code
        self.options = options

    def get_function(self, name: str) -> _HostKernel:
        return _HostKernel(name)
