"""Paint a picture into a GPU image with tessaro and write it to files.

Usage: python demo/demo.py [OUTPUT_FOLDER]   (default: demo-output)

Runs on real CuPy where a CUDA device is usable and on tessaro's NumPy
stand-in everywhere else; the first line printed says which.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from pathlib import Path

import tessaro.testing

BACKEND = tessaro.testing.use_cupy_or_standin()

import cupy as cp  # noqa: E402  (after the choice of backend)

from tessaro.draw import shape  # noqa: E402

HEIGHT, WIDTH = 240, 320

# (center_x, center_y, radius, (R, G, B)) with samples from 0.0 to 1.0.
CIRCLES = [
    (90, 120, 70, (0.95, 0.75, 0.10)),
    (200, 100, 55, (0.15, 0.55, 0.95)),
    (250, 180, 40, (0.90, 0.20, 0.30)),
    (60, 200, 25, (1.0, 1.0, 1.0)),
]
# (top_left_x, top_left_y, bottom_right_x, bottom_right_y, (R, G, B))
RECTANGLES = [
    (0, 0, WIDTH, 16, (0.20, 0.20, 0.25)),
    (150, 150, 230, 225, (0.30, 0.80, 0.40)),
]
# The files written through framepack: one per extension.
FORMATS = [".png", ".jpg", ".tiff"]


def paint():
    """Return a new (H, W, 3) float32 RGB device image with the shapes."""
    image = cp.zeros((HEIGHT, WIDTH, 3), dtype=cp.float32)
    rectangle = getattr(shape, "rectangle", None)
    if rectangle is not None:
        for x0, y0, x1, y1, color in RECTANGLES[:1]:
            rectangle(image, x0, y0, x1, y1, color)
    for center_x, center_y, radius, color in CIRCLES:
        result = shape.circle(image, center_x, center_y, radius, color)
        assert result is image
    if rectangle is not None:
        for x0, y0, x1, y1, color in RECTANGLES[1:]:
            rectangle(image, x0, y0, x1, y1, color)
    return image


def write(image, folder: Path) -> list[Path]:
    """Write ``image`` (RGB) to ``folder`` and return the paths written."""
    framepack: Callable[..., bytes] | None
    try:
        from tessaro.io.framepack import framepack
    except ImportError:
        framepack = None

    written = []
    if framepack is not None:
        for ext in FORMATS:
            path = folder / f"shapes{ext}"
            # OpenCV's encoders take BGR, so red and blue are swapped first.
            path.write_bytes(framepack(image, ext, swap_rb=True))
            written.append(path)
    else:
        import cv2

        from tessaro.color.bgr import rgb_to_bgr
        from tessaro.utils.dtypes import to_uint8

        path = folder / "shapes.png"
        if not cv2.imwrite(str(path), to_uint8(cp.asnumpy(rgb_to_bgr(image)))):
            raise RuntimeError(f"OpenCV could not write {path}")
        written.append(path)
    return written


def main(argv: list[str]) -> int:
    folder = Path(argv[1] if len(argv) > 1 else "demo-output")
    print(f"backend: {BACKEND}")
    folder.mkdir(parents=True, exist_ok=True)
    image = paint()
    for path in write(image, folder):
        print(f"wrote {path} ({path.stat().st_size} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
