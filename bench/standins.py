"""Cheap built-in stand-ins for the module globals and the arguments.

With these in place of CuPy, NumPy, OpenCV and the sibling functions, a call
of `circle`, `rectangle` or `framepack` does only its own work: binding,
global and attribute lookups, building slices, tuples and lists, unpacking,
the truth tests, and the arithmetic and comparisons on plain ints. Both the
extension module and its plain-Python twin (`plain_shape`, `plain_framepack`)
get the very same objects, so whatever the stand-ins themselves cost is the
same on both sides.

Built-in types and bound methods of built-in objects are used throughout.
The one Python-level callable is `cv2.imencode` (no built-in takes three
arguments and returns a prepared pair). It is wrapped in a
`functools.partial`, so that both sides reach it the same way, from C: a
plain Python function called from Python code would be run inline by the
interpreter, which is cheaper than a call from native code, and the
difference would be charged to the extension module.
"""

from __future__ import annotations

import contextlib
import functools
import types
from collections.abc import Iterator
from typing import Any

HEIGHT, WIDTH = 1080, 1920
COLOR = (1.0, 1.0, 1.0)


class Image(dict):  # type: ignore[type-arg]
    """An image whose `shape` is a tuple and whose item assignment is dict's."""

    __slots__ = ()
    shape = (HEIGHT, WIDTH, 3)


class FrozenImage(tuple):  # type: ignore[type-arg]
    """An image with a `shape` that refuses item assignment (tuple's)."""

    __slots__ = ()
    shape = (HEIGHT, WIDTH, 3)


# `cp.mgrid[0:h, 0:w]` gives the ints (0, 0): a dict whose one key is that
# tuple of slices (slices are hashable). The mask then is a bool and the
# paint step stores the colour under it.
GRID_KEY = (slice(0, HEIGHT, None), slice(0, WIDTH, None))
SHAPE_CP = types.SimpleNamespace(mgrid={GRID_KEY: (0, 0)})

# --- framepack -----------------------------------------------------------

UINT8, FLOAT32 = 0, 1  # dtypes as ints: `dtype != np.uint8` compares ints


class HostArray:
    """A host array: only its `dtype` is read."""

    __slots__ = ("dtype",)

    def __init__(self, dtype: int) -> None:
        self.dtype = dtype


HOST_U8 = HostArray(UINT8)
HOST_F32 = HostArray(FLOAT32)
HOST_U16 = HostArray(FLOAT32 + 1)

# The device image is an int that indexes the host arrays: 0 is an 8-bit
# image, 1 a float image.
IMAGE_U8, IMAGE_F32 = 0, 1
ENCODED = (True, memoryview(b"\x89PNG\r\n\x1a\n" + bytes(24)))


def _imencode(ext: str, image: Any, options: Any) -> Any:
    return ENCODED


imencode = functools.partial(_imencode)


FRAMEPACK_GLOBALS: dict[str, Any] = {
    "cp": types.SimpleNamespace(asnumpy=[HOST_U8, HOST_F32].__getitem__),
    "np": types.SimpleNamespace(uint8=UINT8),
    "cv2": types.SimpleNamespace(
        IMWRITE_JPEG_QUALITY=1,
        IMWRITE_PNG_COMPRESSION=16,
        IMWRITE_TIFF_COMPRESSION=259,
        imencode=imencode,
    ),
    "rgb_to_bgr": (IMAGE_U8, IMAGE_F32).__getitem__,
    "to_uint8": {HOST_U8: HOST_U8, HOST_F32: HOST_U8}.__getitem__,
    "to_uint16": {HOST_U8: HOST_U16, HOST_F32: HOST_U16}.__getitem__,
}

SHAPE_GLOBALS: dict[str, Any] = {"cp": SHAPE_CP}


@contextlib.contextmanager
def rebound(*modules: types.ModuleType, **values: Any) -> Iterator[None]:
    """Binds `values` as globals of each module, and restores them after."""
    saved = [(module, {name: module.__dict__[name] for name in values}) for module in modules]
    try:
        for module in modules:
            for name, value in values.items():
                setattr(module, name, value)
        yield
    finally:
        for module, old in saved:
            for name, value in old.items():
                setattr(module, name, value)
