"""Drawing into GPU images.

``tessaro.draw.shape`` (a C++ extension module) holds ``circle`` and
``rectangle``; ``tessaro.draw.batch`` (plain Python on CuPy's arrays) holds
``rectangles`` and ``circles``, many shapes in one call. Neither is imported
here: import them explicitly.
"""
