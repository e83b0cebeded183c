"""tessaro: images in GPU memory as CuPy arrays, painted and encoded by native code.

Images are CuPy arrays laid out height x width x channels.

- ``tessaro.draw.shape`` paints filled circles and rectangles into an image,
  in place, and returns the same array.
- ``tessaro.io.framepack`` encodes an image to the bytes of a PNG, JPEG or
  TIFF file.

Both are C++ extension modules that import ``cupy`` when they load. This
package imports neither of them itself, so that a program can first choose
what ``cupy`` is (see ``tessaro.testing.use_cupy_or_standin``) and then
import the module it needs::

    import tessaro.testing
    tessaro.testing.use_cupy_or_standin()
    from tessaro.draw.shape import circle
"""

__version__ = "0.1.0"
