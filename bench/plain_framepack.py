"""`framepack` written as plain Python, for comparison.

The same imports, signature and steps as the extension module
`tessaro.io.framepack`, including what the extension does beyond a bare
`def`: the exact-type tests of `ext` and `param` and the test that `tobytes`
gave `bytes` (or None). The benchmarks run it against the extension's
`framepack`, with both modules' globals bound to the same objects.
The docstrings are left out: the stubs beside the extension modules hold
the texts, and no benchmark reads them.
"""

import cupy as cp
import cv2
import numpy as np

from tessaro.color.bgr import rgb_to_bgr
from tessaro.utils.dtypes import to_uint8, to_uint16


def framepack(image, ext=".png", param=-1, swap_rb=False):
    if type(ext) is not str:
        raise TypeError(
            f"Argument 'ext' has incorrect type (expected str, got {type(ext).__name__})"
        )
    if type(param) is not int:
        raise TypeError(
            f"Argument 'param' has incorrect type (expected int, got {type(param).__name__})"
        )
    if swap_rb:
        image = rgb_to_bgr(image)
    image = cp.asnumpy(image)
    if "jpg" in ext.lower() or "jpeg" in ext.lower():
        if param == -1:
            param = 100
        image = to_uint8(image)
        options = [cv2.IMWRITE_JPEG_QUALITY, param]
    elif "png" in ext.lower():
        if param == -1:
            param = 3
        if image.dtype != np.uint8:
            image = to_uint16(image)
        options = [cv2.IMWRITE_PNG_COMPRESSION, param]
    elif "tiff" in ext.lower() or "tif" in ext.lower():
        if param == -1:
            param = 5
        if image.dtype != np.uint8:
            image = to_uint16(image)
        options = [cv2.IMWRITE_TIFF_COMPRESSION, param]
    else:
        raise ValueError("Unsupported image format: " + ext)
    success, encoded_image = cv2.imencode("." + ext.lower(), image, options)
    if not success:
        raise RuntimeError("Failed to encode image to " + ext + " format")
    result = encoded_image.tobytes()
    if result is not None and type(result) is not bytes:
        raise TypeError(f"Expected bytes, got {type(result).__name__}")
    return result
