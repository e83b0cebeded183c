"""Sphinx configuration of tessaro's user's guide (`make docs`)."""

from __future__ import annotations

import sys
from pathlib import Path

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
]

exclude_patterns = ["_build"]
html_theme = "alabaster"
html_static_path: list[str] = []

autodoc_member_order = "bysource"
# The signatures come from the function objects themselves; the annotations
# of the extension modules are strings ("cp.ndarray") and are shown as such.
autodoc_typehints = "signature"
napoleon_google_docstring = True
napoleon_numpy_docstring = False

# The examples of "Common tasks" run as doctests (`make docs`), on the
# backend chosen above.
doctest_global_setup = """
import tessaro.testing
tessaro.testing.use_cupy_or_standin()
"""
