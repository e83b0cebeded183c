"""Mistakes that tessaro's stubs let a type checker find (docs/typing.rst)."""

import cupy as cp
import numpy as np

from tessaro.draw.shape import circle, rectangle
from tessaro.io.framepack import framepack

image = cp.zeros((120, 160, 3), dtype=cp.float32)

framepack(image, format=".png")  # the docstring's name; it is `ext`
circle(image, "80", 60, 10)  # a str coordinate
framepack(image, ".jpg", 95.0)  # a float `param`
rectangle(image, 0, 0, 10, 10, colour=(1.0, 0.0, 0.0))  # it is `color`
circle(image, 80, 60)  # no radius
text: str = framepack(image)  # it returns bytes

# Not found: `image` is `cp.ndarray`, which is `Any` to the checkers, and a
# bool is an int to them. Both calls raise TypeError when they run.
circle(np.zeros((120, 160, 3), np.float32), 80, 60, 10)
framepack(image, ".png", True)
