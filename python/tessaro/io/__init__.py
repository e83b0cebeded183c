"""Reading and writing GPU images.

``tessaro.io.framepack`` (a C++ extension module) holds ``framepack``,
which encodes an image to PNG, JPEG or TIFF bytes. It is not imported here:
import it explicitly.
"""
