"""Strings rasterised on the host with Pillow, for the text of ``tessaro.draw.batch``.

A string is drawn by Pillow's FreeType renderer once, into an 8-bit
coverage bitmap, and kept in a cache keyed by the font object and the
string. ``layout`` gathers the bitmaps of a batch of strings into one byte
buffer, which the caller uploads once, with a record per string that says
where its bitmap lies in the buffer and where its top-left pixel falls in
the image; the kernel then blends the coverage into the image.

The bitmaps are exactly Pillow's: for an integer origin ``(x, y)`` the
coverage placed at ``(x + left, y + top)`` is, pixel for pixel, what
``ImageDraw.Draw(im).text((x, y), string, fill=255, font=font)`` draws into a
black ``"L"`` image ``im`` (default anchor, left-aligned lines), wherever
that origin lies, also where the text reaches beyond the image.

Nothing here knows about CuPy or the kernel: plain Python on NumPy arrays
and Pillow.
"""

from __future__ import annotations

import os
import threading
from collections import OrderedDict
from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np
from PIL import Image, ImageDraw, ImageFont

__all__ = ["CACHE_ENTRIES", "Raster", "RasterCache", "layout", "raster", "resolve_font"]

# How many rasterised strings the module's cache keeps.
CACHE_ENTRIES = 4096

# A font as Pillow takes it: a FreeTypeFont, or whatever
# ``ImageFont.load_default`` gives (something with getbbox and getmask2).
_Font = Any


# ---------------------------------------------------------------------------
# Fonts

# One font object per size and per (path, size), so that the raster cache,
# whose keys hold the font object, finds a string again when the same font
# is asked for by name. Fonts are few and small, so these are not bounded.
_default_fonts: dict[int, _Font] = {}
_file_fonts: dict[tuple[str | bytes, int], _Font] = {}
_fonts_lock = threading.Lock()


def resolve_font(font: object, size: object) -> _Font:
    """The font to render with.

    ``size`` is an ``int`` >= 1 (checked whatever ``font`` is). ``font`` is
    None for Pillow's default font at ``size`` (``ImageFont.load_default``),
    a ``str`` or ``os.PathLike`` path to a TrueType/OpenType file (opened
    with ``ImageFont.truetype`` at ``size``), or a
    ``PIL.ImageFont.FreeTypeFont``, which is returned as it is and keeps its
    own size. The same size, or the same path given the same way at the same
    size, gives the same object each time.

    Raises TypeError for a ``size`` that is not an ``int`` (a bool included)
    or a ``font`` of another type, ValueError for a ``size`` below 1, and
    whatever ``ImageFont.truetype`` raises for a file it cannot open.
    """
    if not isinstance(size, int) or isinstance(size, bool):
        raise TypeError(f"size must be an int, got {type(size).__name__}")
    if size < 1:
        raise ValueError(f"size must be at least 1, got {size}")
    if font is None:
        found = _default_fonts.get(size)
        if found is None:
            with _fonts_lock:
                found = _default_fonts.get(size)
                if found is None:
                    found = _default_fonts[size] = ImageFont.load_default(size)
        return found
    if isinstance(font, ImageFont.FreeTypeFont):
        return font
    if isinstance(font, (str, os.PathLike)):
        key = (os.fspath(font), size)
        found = _file_fonts.get(key)
        if found is None:
            with _fonts_lock:
                found = _file_fonts.get(key)
                if found is None:
                    found = _file_fonts[key] = ImageFont.truetype(key[0], size)
        return found
    raise TypeError(
        "font must be None, a path to a TrueType/OpenType file or a "
        f"PIL.ImageFont.FreeTypeFont, got {type(font).__name__}"
    )


# ---------------------------------------------------------------------------
# One string


class Raster(NamedTuple):
    """A string as Pillow draws it with one font.

    ``coverage``: the (h, w) uint8 bitmap, C-contiguous and read-only.
    ``left``, ``top``: where its top-left pixel lies relative to the origin
    given to ``ImageDraw.text``. ``bbox``: ``ImageDraw.textbbox((0, 0), ...)``,
    ``(x0, y0, x1, y1)``.
    """

    coverage: np.ndarray[Any, np.dtype[np.uint8]]
    left: int
    top: int
    bbox: tuple[int, int, int, int]


class _Entry(NamedTuple):
    # What the cache keeps of a string: its raster, the raster's bytes (the
    # memory that ``coverage`` views) and, for ``layout``, its numbers as 8
    # native int64 (width, height, left, top, then the box at (0, 0)).
    raster: Raster
    data: bytes
    geometry: bytes


# Pillow's renderer keeps state in the font's FreeType face, so strings are
# rasterised one at a time; the scratch drawing only measures.
_render_lock = threading.Lock()
_measure = ImageDraw.Draw(Image.new("L", (1, 1)))


def _render(font: _Font, string: str) -> _Entry:
    """Rasterise `string`: measured with ``textbbox`` at (0, 0), then drawn
    by ``ImageDraw.text`` into an image of exactly that box, so that the
    bitmap is what Pillow draws at any integer origin, shifted."""
    with _render_lock:
        x0, y0, x1, y1 = (int(v) for v in _measure.textbbox((0, 0), string, font=font))
        canvas = Image.new("L", (x1 - x0, y1 - y0))
        ImageDraw.Draw(canvas).text((-x0, -y0), string, fill=255, font=font)
    width, height = canvas.size
    data = canvas.tobytes()
    coverage = np.frombuffer(data, np.uint8).reshape(height, width)
    geometry = np.array((width, height, x0, y0, x0, y0, x1, y1), np.int64).tobytes()
    return _Entry(Raster(coverage, x0, y0, (x0, y0, x1, y1)), data, geometry)


class RasterCache:
    """A bounded, thread-safe cache of rasterised strings, least recently
    used out first.

    Keys are (font object, string): the key holds the font, so a font's
    identity cannot be reused by another font while its entries live. A
    font changed after its strings were cached (``set_variation_by_name``,
    ...) is not noticed; ask for a new font object instead.
    """

    def __init__(self, capacity: int) -> None:
        if capacity < 1:
            raise ValueError(f"capacity must be at least 1, got {capacity}")
        self.capacity = capacity
        self._entries: OrderedDict[tuple[_Font, str], _Entry] = OrderedDict()
        self._lock = threading.Lock()

    def __len__(self) -> int:
        return len(self._entries)

    def __contains__(self, key: object) -> bool:
        return key in self._entries

    def clear(self) -> None:
        with self._lock:
            self._entries.clear()

    def lookup(self, font: _Font, strings: Sequence[str]) -> list[_Entry]:
        """The entries of `strings` in `font`, rendering those not cached;
        each looked-up entry becomes the most recently used."""
        keys = [(font, s) for s in strings]
        entries = self._entries
        with self._lock:
            try:
                for key in keys:
                    entries.move_to_end(key)
            except KeyError:
                pass
            else:
                return list(map(entries.__getitem__, keys))
            found = list(map(entries.get, keys))
            for key, entry in zip(keys, found):
                if entry is not None:
                    entries.move_to_end(key)
        # Render outside the lock, so that threads whose strings are cached
        # do not wait for this one; a string that another thread cached in
        # the meantime is taken from the cache, so that each key has one
        # bitmap.
        rendered = [(i, _render(font, s)) for i, s in enumerate(strings) if found[i] is None]
        with self._lock:
            for i, entry in rendered:
                key = keys[i]
                kept = entries.get(key)
                if kept is None:
                    entries[key] = entry
                else:
                    entries.move_to_end(key)
                    entry = kept
                found[i] = entry
            while len(entries) > self.capacity:
                entries.popitem(last=False)
        return found  # type: ignore[return-value]


cache = RasterCache(CACHE_ENTRIES)


def raster(font: _Font, string: str) -> Raster:
    """The raster of one string, through the module's cache."""
    return cache.lookup(font, (string,))[0].raster


# ---------------------------------------------------------------------------
# A batch of strings


def _strings(strings: object) -> list[str]:
    if isinstance(strings, str) or not isinstance(strings, Sequence):
        raise TypeError(f"strings must be a sequence of str, got {type(strings).__name__}")
    items = list(strings)
    for item in items:
        if not isinstance(item, str):
            raise TypeError(
                f"strings must be a sequence of str, got an item of type {type(item).__name__}"
            )
    return items


# An (N, 2) array of origins times this is what each string's numbers
# (width, height, left, top, x0, y0, x1, y1) move by: its x to the columns
# of x, its y to those of y.
_PLACING = np.array([[0, 0, 1, 0, 1, 0, 1, 0], [0, 0, 0, 1, 0, 1, 0, 1]], np.int64)


def layout(
    strings: Sequence[str], origins: np.ndarray[Any, np.dtype[np.int64]], font: _Font
) -> tuple[
    np.ndarray[Any, np.dtype[np.uint8]],
    np.ndarray[Any, np.dtype[np.int64]],
    np.ndarray[Any, np.dtype[np.int64]],
]:
    """The bitmaps of N strings in one buffer, and where each goes.

    ``strings`` is a sequence of N ``str``; ``origins`` an (N, 2) int64 array
    of the whole-pixel origins ``(x, y)`` given to ``ImageDraw.text``;
    ``font`` a font from ``resolve_font``. Returns

    - ``buffer``: a C-contiguous 1-D uint8 array, every distinct string's
      coverage (row by row) one after the other; identical strings share
      one bitmap;
    - ``records``: (N, 5) int64, ``[offset, width, height, x, y]`` per
      string: its bitmap is ``buffer[offset:offset + width * height]``
      reshaped to (height, width), and its top-left pixel goes to image
      column x and row y (either may be negative, or beyond the image);
    - ``boxes``: (N, 4) int64, ``ImageDraw.textbbox((x, y), ...)`` per
      string, ``(x0, y0, x1, y1)``, the right and bottom edges excluded.

    All three are new arrays of this call. Raises TypeError for ``strings``
    that are a ``str`` or not a sequence of ``str``, and ValueError or
    TypeError for ``origins`` that are not an (N, 2) int64 array.
    """
    items = _strings(strings)
    count = len(items)
    if not isinstance(origins, np.ndarray) or origins.dtype != np.int64:
        raise TypeError(f"origins must be an int64 array, got {_describe(origins)}")
    if origins.shape != (count, 2):
        raise ValueError(f"origins must be (N, 2) with N = {count}, got shape {origins.shape}")

    # One bitmap per distinct string, in order of first appearance.
    index: dict[str, int] = {}
    which = [index.setdefault(s, len(index)) for s in items]
    entries = cache.lookup(font, list(index))

    if entries:
        buffer = np.frombuffer(bytearray().join([e.data for e in entries]), np.uint8)
        geometry = np.frombuffer(b"".join([e.geometry for e in entries]), np.int64).reshape(-1, 8)
    else:
        buffer = np.zeros(0, np.uint8)
        geometry = np.zeros((0, 8), np.int64)
    sizes = geometry[:, 0] * geometry[:, 1]
    starts = np.cumsum(sizes) - sizes
    if len(entries) != count:
        geometry = geometry[which]
        starts = starts[which]
    placed = geometry + origins @ _PLACING
    records = np.empty((count, 5), np.int64)
    records[:, 0] = starts
    records[:, 1:5] = placed[:, 0:4]
    return buffer, records, np.ascontiguousarray(placed[:, 4:8])


def _describe(value: object) -> str:
    if isinstance(value, np.ndarray):
        return f"dtype {value.dtype}"
    return type(value).__name__
