"""One sample of the cost of first and repeated failures, in this process.

Run as a script in a fresh interpreter (bench/failures.py starts it). Each
site below fails at its own (function, line). In a random order, every site
fails once (the first failure at that line in this process, which makes and
caches the code object of its traceback entry) and then REPEATS more times
(each reusing that code object). Prints one JSON object: for each site, the
first time and the median of the repeats, in nanoseconds.
"""

from __future__ import annotations

import json
import os
import random
import statistics
import sys
import time
import types
from collections.abc import Callable
from typing import Any

import tessaro.testing

tessaro.testing.use_cupy_or_standin()

import numpy as np  # noqa: E402

import standins  # noqa: E402
import tessaro.draw.shape as shape  # noqa: E402
import tessaro.io.framepack as framepack_module  # noqa: E402
from standins import COLOR, FrozenImage, HostArray, Image  # noqa: E402

REPEATS = 15

circle = shape.circle
rectangle = shape.rectangle
framepack = framepack_module.framepack


class SmallImage(dict):  # type: ignore[type-arg]
    """An image whose grid key the `cp.mgrid` stand-in does not hold."""

    __slots__ = ()
    shape = (2, 2, 3)


# framepack: the device images 0..3 index these host arrays.
HOST_BAD = HostArray(standins.FLOAT32)  # no conversion of it is known
HOST_NO_DTYPE = HostArray.__new__(HostArray)  # reading `dtype` fails
ENCODED = standins.ENCODED


class NotBytes:
    def tobytes(self) -> str:
        return "not bytes"


# The encoder's result, chosen by the encoder extension.
RESULTS = {
    "..png": ENCODED,
    "..jpg": ENCODED,
    "..tif": ENCODED,
    ".png1": (True,),
    ".png2": (False, ENCODED[1]),
    ".png3": (np.zeros(2), ENCODED[1]),
    ".png4": (True, object()),
}


def imencode(ext: str, image: Any, options: Any) -> Any:
    return RESULTS[ext]


FRAMEPACK_GLOBALS = dict(
    standins.FRAMEPACK_GLOBALS,
    cp=types.SimpleNamespace(
        asnumpy=[standins.HOST_U8, standins.HOST_F32, HOST_BAD, HOST_NO_DTYPE].__getitem__
    ),
    cv2=types.SimpleNamespace(**dict(vars(standins.FRAMEPACK_GLOBALS["cv2"]), imencode=imencode)),
)
CV2_WITHOUT_KEYS = types.SimpleNamespace(imencode=imencode)


def without_option_keys(
    call: Callable[[], Any],
) -> tuple[Callable[[], Any], Callable[[], None], Callable[[], None]]:
    def setup() -> None:
        framepack_module.cv2 = CV2_WITHOUT_KEYS

    def teardown() -> None:
        framepack_module.cv2 = FRAMEPACK_GLOBALS["cv2"]

    return call, setup, teardown


def nothing() -> None:
    pass


def plain(
    call: Callable[[], Any],
) -> tuple[Callable[[], Any], Callable[[], None], Callable[[], None]]:
    return call, nothing, nothing


image = Image()
SITES: dict[str, tuple[Callable[[], Any], Callable[[], None], Callable[[], None]]] = {
    "circle 4": plain(lambda: circle()),
    "circle 20": plain(lambda: circle(0, 5, 6, 7)),
    "circle 21": plain(lambda: circle(SmallImage(), 5, 6, 7)),
    "circle 22": plain(lambda: circle(image, None, 6, 7)),
    "circle 23": plain(lambda: circle(FrozenImage(), 5, 6, 7, COLOR)),
    "rectangle 27": plain(lambda: rectangle()),
    "rectangle 45": plain(lambda: rectangle(0, 5, 6, 7, 8)),
    "rectangle 46": plain(lambda: rectangle(SmallImage(), 5, 6, 7, 8)),
    "rectangle 47": plain(lambda: rectangle(image, None, 6, 7, 8)),
    "rectangle 48": plain(lambda: rectangle(FrozenImage(), 5, 6, 7, 8)),
    "framepack 9": plain(lambda: framepack()),
    "framepack 21": plain(lambda: framepack(0, swap_rb=np.zeros(2))),
    "framepack 22": plain(lambda: framepack(7, swap_rb=True)),
    "framepack 23": plain(lambda: framepack(7)),
    "framepack 30": plain(lambda: framepack(2, ".jpg")),
    "framepack 31": without_option_keys(lambda: framepack(0, ".jpg")),
    "framepack 35": plain(lambda: framepack(3, ".png")),
    "framepack 36": plain(lambda: framepack(2, ".png")),
    "framepack 37": without_option_keys(lambda: framepack(0, ".png")),
    "framepack 41": plain(lambda: framepack(3, ".tif")),
    "framepack 42": plain(lambda: framepack(2, ".tif")),
    "framepack 43": without_option_keys(lambda: framepack(0, ".tif")),
    "framepack 45": plain(lambda: framepack(0, ".bmp")),
    "framepack 47": plain(lambda: framepack(0, "png1")),
    "framepack 48": plain(lambda: framepack(0, "png3")),
    "framepack 49": plain(lambda: framepack(0, "png2")),
    "framepack 50": plain(lambda: framepack(0, "png4")),
}


def entry_line(error: BaseException) -> int:
    """The line of the extension module's traceback entry, -1 without one."""
    tb = error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename.startswith("src/tessaro_source/"):
            return tb.tb_lineno
        tb = tb.tb_next
    return -1


def failure_time(
    call: Callable[[], Any], setup: Callable[[], None], teardown: Callable[[], None], site: str
) -> int:
    setup()
    try:
        start = time.perf_counter_ns()
        try:
            call()
        except Exception as error:
            elapsed = time.perf_counter_ns() - start
            line = entry_line(error)
        else:
            raise AssertionError(f"{site} did not fail")
    finally:
        teardown()
    expected = int(site.split()[1])
    if line != expected:
        raise AssertionError(f"{site} failed at line {line}")
    return elapsed


def main() -> None:
    random.seed(int(sys.argv[1]) if len(sys.argv) > 1 else os.getpid())
    order = list(SITES)
    random.shuffle(order)
    result = {}
    with (
        standins.rebound(shape, **standins.SHAPE_GLOBALS),
        standins.rebound(framepack_module, **FRAMEPACK_GLOBALS),
    ):
        # Warm the caller's own path (try/except, the timer) with a Python failure.
        for _ in range(3):
            try:
                {}[0]
            except KeyError:
                pass
        for site in order:
            call, setup, teardown = SITES[site]
            first = failure_time(call, setup, teardown, site)
            repeats = [failure_time(call, setup, teardown, site) for _ in range(REPEATS)]
            result[site] = {"first": first, "repeat": statistics.median(repeats)}
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
