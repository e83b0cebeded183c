"""Drawing into GPU images.

``tessaro.draw.shape`` (a C++ extension module) holds ``circle`` and
``rectangle``. It is not imported here: import it explicitly.
"""
