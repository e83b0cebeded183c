"""Paint a picture with labelled detections into a GPU image with tessaro and
write it to files.

Usage: python demo/demo.py [OUTPUT_FOLDER]   (default: demo-output)

Runs on real CuPy where a CUDA device is usable and on tessaro's NumPy
stand-in everywhere else; the first line printed says which.
"""

from __future__ import annotations

import sys
from pathlib import Path

import tessaro.testing

BACKEND = tessaro.testing.use_cupy_or_standin()

import cupy as cp  # noqa: E402  (after the choice of backend)

from tessaro.draw.batch import rectangles  # noqa: E402
from tessaro.draw.overlay import detections  # noqa: E402
from tessaro.draw.shape import circle  # noqa: E402
from tessaro.io.framepack import framepack  # noqa: E402

HEIGHT, WIDTH = 240, 320

# (center_x, center_y, radius, (R, G, B)) with samples from 0.0 to 1.0.
CIRCLES = [
    (90, 120, 70, (0.95, 0.75, 0.10)),
    (200, 100, 55, (0.15, 0.55, 0.95)),
    (250, 180, 40, (0.90, 0.20, 0.30)),
    (60, 200, 25, (1.0, 1.0, 1.0)),
]
# (top_left_x, top_left_y, bottom_right_x, bottom_right_y, (R, G, B)),
# painted after the circles, over them.
RECTANGLES = [
    (0, 0, WIDTH, 16, (0.20, 0.20, 0.25)),
    (150, 150, 230, 225, (0.30, 0.80, 0.40)),
]
# What a detector might report for the picture: (x0, y0, x1, y1) boxes,
# bottom-right corner excluded, with a label and a score each, drawn last.
DETECTIONS = [
    ((20, 50, 161, 191), "orange", 0.97),
    ((145, 45, 256, 156), "sports ball", 0.88),
    ((150, 150, 230, 225), "book", 0.64),
]
# The files written through framepack: one per extension.
FORMATS = [".png", ".jpg", ".tiff"]


def paint():
    """Return a new (H, W, 3) float32 RGB device image with the shapes."""
    image = cp.zeros((HEIGHT, WIDTH, 3), dtype=cp.float32)
    for center_x, center_y, radius, color in CIRCLES:
        assert circle(image, center_x, center_y, radius, color) is image
    # All boxes in one call: their corners as (N, 4) rows, a colour each.
    boxes = [box[:4] for box in RECTANGLES]
    colors = [box[4] for box in RECTANGLES]
    assert rectangles(image, boxes, colors) is image
    # Every detection's outline, tab and "label 0.97" text in one call.
    boxes, labels, scores = zip(*DETECTIONS)
    assert detections(image, boxes, list(labels), scores=scores) is image
    return image


def write(image, folder: Path) -> list[Path]:
    """Write ``image`` (RGB) to ``folder`` in each format and return the paths."""
    written = []
    for ext in FORMATS:
        path = folder / f"shapes{ext}"
        # OpenCV's encoders take BGR, so red and blue are swapped first.
        path.write_bytes(framepack(image, ext, swap_rb=True))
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
