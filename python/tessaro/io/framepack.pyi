"""Encoding of GPU images to the bytes of PNG, JPEG and TIFF files."""

import cupy as cp
import cv2 as cv2

from ..color.bgr import rgb_to_bgr as rgb_to_bgr
from ..utils.dtypes import to_uint8 as to_uint8
from ..utils.dtypes import to_uint16 as to_uint16

def framepack(
    image: cp.ndarray, ext: str = ".png", param: int = -1, swap_rb: bool = False
) -> bytes:
    """
    Encode an image to a bytes object from a CuPy array.

    Args:
        image (cp.ndarray): The input image as a CuPy array.
        format (str): The image format to encode. Default is "png".
        param (int): Optional parameter for image encoding.
        swap_rb (bool): If True, the image will be encoded with red and blue channels swapped. Default is False.
    Returns:
        bytes: The encoded image as bytes.
    """
