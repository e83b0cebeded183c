"""Sphinx configuration of tessaro's user's guide (`make docs`)."""

from __future__ import annotations

import sys
from pathlib import Path

import cv2

import tessaro
import tessaro.testing

HERE = Path(__file__).parent
# docs/ holds the figures extension; docs/examples the modules that the
# examples import (worker processes inherit this path).
sys.path[:0] = [str(HERE), str(HERE / "examples")]

# The extension modules import `cupy` when they load, so the backend is
# chosen before autodoc imports them: real CuPy on a CUDA device, the NumPy
# stand-in everywhere else. The figures and the doctests run on it too.
BACKEND = tessaro.testing.use_cupy_or_standin()

# OpenCV logs from C++ straight to standard error, where a doctest cannot see
# it: an example whose encoder call fails on purpose (and raises, as the page
# shows) would print "[ERROR] ... can't encode data" into the build log of a
# build that passes. The build runs the pictures and the examples in this
# process, so its log is silenced here, for both; a failing example still
# fails the build.
cv2.utils.logging.setLogLevel(cv2.utils.logging.LOG_LEVEL_SILENT)

project = "tessaro"
author = "the tessaro developers"
copyright = "the tessaro developers"
release = tessaro.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinx.ext.doctest",
    "figures",
    "codewidth",
]

exclude_patterns = ["_build"]
html_theme = "alabaster"
# Wide enough for codewidth.WIDTH (80) columns of code with a little to
# spare: a column of alabaster's code font (0.9em of 17 px) is 9.2 px in
# DejaVu Sans Mono or Menlo, so 80 of them need 737 px. A code block has the
# body's width less 60 px of padding, and the body is at most
# `body_max_width` and the page less the 220 px sidebar: here 760 px of
# code, where alabaster's defaults (a page of 940 px) give 600 px, 65
# columns.
html_theme_options = {"page_width": "1100px", "body_max_width": "820px"}
html_static_path: list[str] = []

autodoc_member_order = "bysource"
# The signatures come from the function objects themselves; the annotations
# of the extension modules are strings ("cp.ndarray") and are shown as such.
autodoc_typehints = "signature"
napoleon_google_docstring = True
napoleon_numpy_docstring = False

# Every example of the guide runs as a doctest (`make docs`), on the backend
# chosen above.
doctest_global_setup = """
import tessaro.testing
tessaro.testing.use_cupy_or_standin()
"""
