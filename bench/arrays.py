"""Full-size benchmarks: 1920 × 1080 × 3 images on the NumPy stand-in for
CuPy (`tessaro.testing.numpy_cupy`), bound as `cp` in the extension modules
and in the code they are compared with alike, whatever CuPy this machine
has; and the shapes at 1280 × 720 × 3 on the stand-in against the same
masks written with NumPy alone."""

from __future__ import annotations

import gc
import statistics
import tracemalloc
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import cv2
import numpy as np

import plain_shape
import standins
import tessaro.draw.shape as shape
import tessaro.io.framepack as framepack_module
from report import Row, row
from tessaro.io.framepack import framepack
from tessaro.testing import numpy_cupy as cp
from tessaro.utils.dtypes import to_uint8, to_uint16
from timing import compare_calls, progress

GOAL = 1.02
HEIGHT, WIDTH = 1080, 1920


def test_image(height: int = HEIGHT, width: int = WIDTH) -> np.ndarray:
    """A float32 RGB image in 0..1, 1920 × 1080 unless told: gradients, a
    grid of discs, and mild noise, so that the encoders see a picture-like
    mix of smooth and busy areas."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    image = np.stack([x / width, y / height, 0.5 + 0.5 * np.sin((x + y) / 40.0)], axis=-1)
    discs = ((x % 160 - 80) ** 2 + (y % 160 - 80) ** 2) < 50**2
    image[discs] = (0.9, 0.2, 0.1)
    rng = np.random.default_rng(2024)
    image += rng.normal(0.0, 0.02, image.shape).astype(np.float32)
    return np.clip(image, 0.0, 1.0).astype(np.float32)


def users_pipeline(
    ext: str, option_key: int, option: int, top: int, dtype: Any
) -> Callable[[Any], bytes]:
    """What a user writes instead of `framepack` for one format: the host
    copy, the usual NumPy scaling (clip, scale, add a half, truncate) for
    float samples, and the encoder."""
    encoder_ext = "." + ext.lower()
    options = [option_key, option]

    def encode(image: Any) -> bytes:
        host = cp.asnumpy(image)
        if host.dtype.kind == "f":
            host = (np.clip(host, 0, 1) * top + 0.5).astype(dtype)
        success, buffer = cv2.imencode(encoder_ext, host, options)
        assert success
        return buffer.tobytes()

    return encode


def conversion_done_beforehand(
    ext: str, option_key: int, option: int, converted: Any
) -> Callable[[Any], bytes]:
    """The floor of any conversion: the host copy and the encoder, with
    the converted samples made beforehand (`converted`)."""
    encoder_ext = "." + ext.lower()
    options = [option_key, option]

    def encode(image: Any) -> bytes:
        cp.asnumpy(image)
        success, buffer = cv2.imencode(encoder_ext, converted, options)
        assert success
        return buffer.tobytes()

    return encode


def assert_same_picture(ours: bytes, theirs: bytes, lossless: bool) -> None:
    """Both files decode to the same picture, up to the one step by which
    rounding half to even (ours) and half up (the user's) can differ, and
    up to what JPEG makes of such steps."""
    decoded = [
        cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED).astype(np.int64)
        for data in (ours, theirs)
    ]
    difference = np.abs(decoded[0] - decoded[1])
    if lossless:
        assert difference.max() <= 1
    else:
        assert difference.mean() < 0.5


# (name, extension, option key, option, goal for float32 samples, top and
# dtype of the user's float conversion). The uint8 rows have nothing to
# convert on either side.
FORMATS = [
    ("PNG", ".png", cv2.IMWRITE_PNG_COMPRESSION, 3, 0.95, 65535, np.uint16),
    ("JPEG", ".jpg", cv2.IMWRITE_JPEG_QUALITY, 100, 0.75, 255, np.uint8),
    ("TIFF", ".tiff", cv2.IMWRITE_TIFF_COMPRESSION, 5, 0.95, 65535, np.uint16),
]


def framepack_rows(rounds: int) -> list[Row]:
    host = test_image()
    images = [
        ("float32", cp.asarray(host)),
        ("uint8", cp.asarray(np.rint(host * 255).astype(np.uint8))),
    ]
    rows = []

    def against(other: Callable[[Any], bytes], what: str, goal: float | None) -> None:
        comparison = compare_calls(
            lambda: framepack(image, ext), lambda: other(image), rounds=rounds
        )
        rows.append(row(f"`framepack` 1920 × 1080 × 3, {name}, {dtype}", what, comparison, goal))

    with standins.rebound(framepack_module, cp=cp):
        for dtype, image in images:
            for name, ext, key, option, float_goal, top, user_dtype in FORMATS:
                progress(f"framepack at 1920 × 1080 × 3: {name}, {dtype}")
                theirs = users_pipeline(ext, key, option, top, user_dtype)
                assert_same_picture(framepack(image, ext), theirs(image), lossless=name != "JPEG")
                against(
                    theirs, "the user's NumPy pipeline", float_goal if dtype == "float32" else GOAL
                )
                if dtype == "float32":
                    converted = (to_uint8 if name == "JPEG" else to_uint16)(host)
                    against(
                        conversion_done_beforehand(ext, key, option, converted),
                        "the same without the conversion (converted beforehand)",
                        None,
                    )
    return rows


SWAP_GOAL = 1.3


def swap_rows(rounds: int) -> list[Row]:
    """`framepack` with `swap_rb=True` against the same call without the
    swap, on the stand-in at 1280 × 720: what the swap adds to a call is
    one C-ordered copy of the image, as on CuPy, whose `take` writes the
    reordered channels into a new C-ordered array."""
    host = test_image(PREVIEW_HEIGHT, PREVIEW_WIDTH)
    image = cp.asarray(host)
    progress("framepack at 1280 × 720 × 3 on the stand-in: JPEG with and without the swap")
    with standins.rebound(framepack_module, cp=cp):
        # Both files hold the picture (JPEG of its noise: a mean error of
        # about 4), one with its channels in the other order.
        samples = to_uint8(host).astype(np.int64)
        for swap, order in ((True, slice(None, None, -1)), (False, slice(None))):
            data = np.frombuffer(framepack(image, ".jpg", 95, swap_rb=swap), np.uint8)
            decoded = cv2.imdecode(data, cv2.IMREAD_UNCHANGED)[..., order]
            assert np.abs(decoded - samples).mean() < 8
        comparison = compare_calls(
            lambda: framepack(image, ".jpg", 95, swap_rb=True),
            lambda: framepack(image, ".jpg", 95),
            rounds=rounds,
            number=3,
        )
    return [
        row(
            "`framepack` 1280 × 720 × 3 on the stand-in, JPEG 95, float32, `swap_rb=True`",
            "the same call without the swap",
            comparison,
            SWAP_GOAL,
        )
    ]


SWAP_THREADS = 4
SWAP_FRAMES = 4  # per thread and sample
# At most half of one thread's wall time per frame: at least twice its
# frames per second.
SWAP_THREAD_GOAL = 0.5


def swap_thread_rows(rounds: int) -> list[Row]:
    """`framepack` with `swap_rb=True` in 4 threads, each encoding frames
    of its own 1280 × 720 image on the stand-in, against one thread
    encoding the same frames one after the other: the wall time per
    frame of the threads over that of the one thread. On CuPy the swap
    is a device kernel; on the stand-in it is NumPy's copies, which run
    without the interpreter lock, as the host copy and the encoder do."""
    images = [
        cp.asarray(test_image(PREVIEW_HEIGHT, PREVIEW_WIDTH) * (1 - i / 8))
        for i in range(SWAP_THREADS)
    ]
    progress(f"framepack at 1280 × 720 × 3 on the stand-in: the swap in {SWAP_THREADS} threads")

    def encode(image: Any) -> bytes:
        return framepack(image, ".jpg", 95, swap_rb=True)

    def frames(image: Any) -> None:
        for _ in range(SWAP_FRAMES):
            encode(image)

    with standins.rebound(framepack_module, cp=cp), ThreadPoolExecutor(SWAP_THREADS) as pool:
        # Each thread's file is the one its image gives alone.
        assert list(pool.map(encode, images)) == [encode(image) for image in images]
        comparison = compare_calls(
            lambda: list(pool.map(frames, images)),
            lambda: [frames(image) for image in images],
            rounds=rounds,
        )
    return [
        row(
            f"`framepack` 1280 × 720 × 3 on the stand-in, JPEG 95, float32, `swap_rb=True`, "
            f"{SWAP_THREADS} threads, wall time per frame",
            "one thread encoding the same frames",
            comparison,
            SWAP_THREAD_GOAL,
        )
    ]


def peak_bytes(call: Callable[[], Any]) -> int:
    """Peak of the memory traced during `call`, above what was in use before."""
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        call()
        return tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()


def peak_row(
    what: str, against: str, ours: Callable[[], Any], theirs: Callable[[], Any], goal: float | None
) -> Row:
    """The peak traced memory of `ours` against that of `theirs`, the median
    of three calls of each."""
    peak_ours = statistics.median(peak_bytes(ours) for _ in range(3))
    peak_theirs = statistics.median(peak_bytes(theirs) for _ in range(3))
    return Row(
        what,
        against,
        peak_ours / peak_theirs,
        None,
        goal,
        f"{peak_ours / 2**20:.2f} MiB / {peak_theirs / 2**20:.2f} MiB",
    )


SHAPES = [
    ("circle", (960, 540, 300)),
    ("rectangle", (320, 180, 1600, 900)),
]


# The masks as one writes them with NumPy alone: open grids that broadcast,
# and a boolean assignment.
def numpy_circle(
    image: np.ndarray, center_x: Any, center_y: Any, radius: Any, color: Any
) -> np.ndarray:
    h, w = image.shape[:2]
    y, x = np.ogrid[0:h, 0:w]
    image[(x - center_x) ** 2 + (y - center_y) ** 2 <= radius**2] = color
    return image


def numpy_rectangle(
    image: np.ndarray, left: Any, top: Any, right: Any, bottom: Any, color: Any
) -> np.ndarray:
    h, w = image.shape[:2]
    y, x = np.ogrid[0:h, 0:w]
    image[(x >= left) & (x < right) & (y >= top) & (y < bottom)] = color
    return image


NUMPY_MASK_GOAL = 1.2
PREVIEW_HEIGHT, PREVIEW_WIDTH = 720, 1280
PREVIEW_SHAPES = [
    ("circle", numpy_circle, (640, 360, 300)),
    ("rectangle", numpy_rectangle, (320, 180, 960, 540)),
]


def numpy_mask_rows(rounds: int) -> list[Row]:
    """`circle` and `rectangle` on the stand-in against the same masks
    written by hand with NumPy on a host image, painting the same pixels."""
    rows = []
    color = (0.25, 0.5, 1.0)
    for name, by_hand, args in PREVIEW_SHAPES:
        progress(f"{name} at 1280 × 720 × 3 on the stand-in against NumPy by hand")
        native: Callable[..., Any] = getattr(shape, name)
        image = cp.zeros((PREVIEW_HEIGHT, PREVIEW_WIDTH, 3), dtype=cp.float32)
        host = np.zeros((PREVIEW_HEIGHT, PREVIEW_WIDTH, 3), dtype=np.float32)
        with standins.rebound(shape, cp=cp):
            assert native(image, *args, color) is image
            assert by_hand(host, *args, color) is host
            assert np.array_equal(cp.asnumpy(image), host)
            comparison = compare_calls(
                lambda: native(image, *args, color),
                lambda: by_hand(host, *args, color),
                rounds=rounds,
                number=3,
            )
        rows.append(
            row(
                f"`{name}` 1280 × 720 × 3 on the stand-in, time",
                "the mask by hand in NumPy (np.ogrid)",
                comparison,
                NUMPY_MASK_GOAL,
            )
        )
    return rows


def shape_rows(rounds: int) -> list[Row]:
    rows = []
    color = (0.25, 0.5, 1.0)
    for name, args in SHAPES:
        progress(f"{name} at 1920 × 1080 × 3: time and peak memory")
        native: Callable[..., Any] = getattr(shape, name)
        hand: Callable[..., Any] = getattr(plain_shape, name)
        # One image for both sides, so that both write to the same memory.
        image = cp.zeros((HEIGHT, WIDTH, 3), dtype=cp.float32)
        check = cp.zeros((HEIGHT, WIDTH, 3), dtype=cp.float32)
        with standins.rebound(shape, plain_shape, cp=cp):
            assert native(image, *args, color) is image
            assert hand(check, *args, color) is check
            assert np.array_equal(cp.asnumpy(image), cp.asnumpy(check))
            # Several calls per sample: the page faults of the large
            # temporaries make single calls scatter by several percent.
            comparison = compare_calls(
                lambda: native(image, *args, color),
                lambda: hand(image, *args, color),
                rounds=rounds,
                number=3,
            )
            rows.append(
                row(
                    f"`{name}` 1920 × 1080 × 3, time",
                    "the array operations by hand",
                    comparison,
                    GOAL,
                )
            )
            rows.append(
                peak_row(
                    f"`{name}` 1920 × 1080 × 3, peak memory",
                    "the array operations by hand",
                    lambda: native(image, *args, color),
                    lambda: hand(image, *args, color),
                    GOAL,
                )
            )
    return rows
