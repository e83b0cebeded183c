"""`circle` and `rectangle` written as plain Python, for comparison.

The same imports, signatures and statements as the extension
module `tessaro.draw.shape`. The benchmarks run these against the extension
module's functions, with both modules' globals bound to the same objects.
The docstrings are left out: the stubs beside the extension modules hold
the texts, and no benchmark reads them.
"""

import cupy as cp


def circle(image, center_x, center_y, radius, color=(1.0, 1.0, 1.0)):
    h, w = image.shape[:2]
    y_coords, x_coords = cp.mgrid[0:h, 0:w]
    circle_mask = (x_coords - center_x) ** 2 + (y_coords - center_y) ** 2 <= radius**2
    image[circle_mask] = color
    return image


def rectangle(image, top_left_x, top_left_y, bottom_right_x, bottom_right_y, color=(1.0, 1.0, 1.0)):
    h, w = image.shape[:2]
    y_coords, x_coords = cp.mgrid[0:h, 0:w]
    rect_mask = (
        (x_coords >= top_left_x)
        & (x_coords < bottom_right_x)
        & (y_coords >= top_left_y)
        & (y_coords < bottom_right_y)
    )
    image[rect_mask] = color
    return image
