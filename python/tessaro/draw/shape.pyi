"""Filled shapes painted in place into GPU images."""

from typing import Any, TypeAlias

import cupy as cp
import numpy as np

# Coordinates, bounds and radii: any number that CuPy compares element-wise
# with an integer array; the docstrings document them as int.
_Number: TypeAlias = float | np.integer[Any] | np.floating[Any]
# The colour: whatever CuPy accepts on the right of a masked assignment into
# the image, documented as an (R, G, B) tuple.
_Color: TypeAlias = Any

def circle(
    image: cp.ndarray,
    center_x: _Number,
    center_y: _Number,
    radius: _Number,
    color: _Color = (1.0, 1.0, 1.0),
) -> cp.ndarray:
    """
    Draw a circle on the image using CuPy.

    Args:
        image: cp.ndarray
            Target image array (H, W, C)
        center_x: int
            Pixel X coordinate of the circle center
        center_y: int
            Pixel Y coordinate of the circle center
        radius: int
            Circle radius
        color: tuple, optional
            Circle color (R, G, B), by default (1.0, 1.0, 1.0)
    """

def rectangle(
    image: cp.ndarray,
    top_left_x: _Number,
    top_left_y: _Number,
    bottom_right_x: _Number,
    bottom_right_y: _Number,
    color: _Color = (1.0, 1.0, 1.0),
) -> cp.ndarray:
    """
    Draw a rectangle on the image using CuPy.

    Args:
        image: cp.ndarray
            Target image array (H, W, C)
        top_left_x: int
            Pixel X coordinate of the top-left corner
        top_left_y: int
            Pixel Y coordinate of the top-left corner
        bottom_right_x: int
            Pixel X coordinate of the bottom-right corner
        bottom_right_y: int
            Pixel Y coordinate of the bottom-right corner
        color: tuple, optional
            Rectangle color (R, G, B), by default (1.0, 1.0, 1.0)
    """
