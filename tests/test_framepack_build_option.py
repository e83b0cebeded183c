"""The build option TESSARO_ANNOTATION_TYPING=OFF: instance tests instead of
exact-type tests for annotated arguments.

The package is built from its source tree with that option, through pip's
config settings as a user would, into a folder of its own. The source tree
is the folder above this one, or $TESSARO_SOURCE_DIR; a copy of the tests
run without either skips this test.
"""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

from support import source_tree

SOURCE = source_tree()

pytestmark = [
    pytest.mark.slow_build,
    pytest.mark.skipif(
        SOURCE is None,
        reason="needs tessaro's source tree (the folder above tests/, or $TESSARO_SOURCE_DIR)",
    ),
]


@pytest.fixture(scope="module")
def package_without_annotation_typing(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A folder holding the package built with TESSARO_ANNOTATION_TYPING=OFF;
    put it first on PYTHONPATH to use it."""
    target = tmp_path_factory.mktemp("package")
    build = tmp_path_factory.mktemp("build")
    command = [
        sys.executable,
        "-m",
        "pip",
        "install",
        "--quiet",
        "--disable-pip-version-check",
        "--no-deps",
        "--target",
        str(target),
        "--config-settings=cmake.define.TESSARO_ANNOTATION_TYPING=OFF",
        f"--config-settings=build-dir={build}",
    ]
    # Where the build tools are installed already (the Makefile's
    # environments), build with them instead of fetching them again.
    if all(importlib.util.find_spec(tool) for tool in ("scikit_build_core", "cmake", "ninja")):
        command.append("--no-build-isolation")
    # The build tools run without a preloaded sanitizer runtime.
    env = {
        name: value
        for name, value in os.environ.items()
        if name not in ("LD_PRELOAD", "PYTHONMALLOC")
    }
    done = subprocess.run(
        [*command, str(SOURCE)], capture_output=True, text=True, env=env, timeout=900
    )
    assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    return target


def test_subclasses_of_annotated_types_are_accepted(package_without_annotation_typing, run_python):
    package = package_without_annotation_typing
    done = run_python(
        f"""
        import numpy as np
        import cupy as cp
        import tessaro.io.framepack as module
        from tessaro.io.framepack import framepack

        # The freshly built module, not the installed one.
        assert module.__file__.startswith({str(package)!r}), module.__file__

        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from support import UNSUPPORTED_FORMAT, IntSubclass as Level, StrSubclass as Ext

        image = cp.zeros((4, 5, 3), dtype=np.uint8)
        png = framepack(image, Ext(".png"))
        assert type(png) is bytes and png[:8] == b"\\x89PNG\\r\\n\\x1a\\n", png[:8]
        assert framepack(image, np.str_("jpg"))[:3] == b"\\xff\\xd8\\xff"
        assert framepack(image, "png", Level(9))[:8] == png[:8]
        # True, an int subclass, now passes binding and reaches OpenCV, which
        # itself refuses a bool option value.
        import cv2
        try:
            framepack(image, "tif", True)
        except cv2.error:
            pass

        # A str subclass is used as the same function in Python uses it: its
        # own `lower`, and `+` with its own `__add__` and `__radd__`.
        class PngExt(str):
            def lower(self):
                return "png"
        assert framepack(image, PngExt(".JPG"))[:8] == png[:8]

        class Lowered(str):
            def __radd__(self, other):
                return ".png"
        class JpgExt(str):
            def lower(self):
                return Lowered("jpg")
        assert framepack(image, JpgExt(".jpg"))[:8] == png[:8]

        class Unsupported(str):
            def lower(self):
                return "bmp"
            def __radd__(self, other):
                return Unsupported("[" + str(other) + str(self) + "]")
        ext = Unsupported(".bmp")
        try:
            framepack(image, ext)
        except ValueError as error:
            assert str(error) == UNSUPPORTED_FORMAT + ext == \
                "[" + UNSUPPORTED_FORMAT + ".bmp]", str(error)
        else:
            raise AssertionError("accepted .bmp")

        # Objects that are not instances at all are still rejected.
        for kwargs, message in [
            ({{"ext": None}}, "Argument 'ext' has incorrect type (expected str, got NoneType)"),
            ({{"ext": b"png"}}, "Argument 'ext' has incorrect type (expected str, got bytes)"),
            ({{"param": 5.0}}, "Argument 'param' has incorrect type (expected int, got float)"),
            ({{"param": np.int64(3)}},
             "Argument 'param' has incorrect type (expected int, got numpy.int64)"),
        ]:
            try:
                framepack(image, **kwargs)
            except TypeError as error:
                assert str(error) == message, str(error)
                assert getattr(error, "__notes__", []) == [], error.__notes__
            else:
                raise AssertionError(f"accepted {{kwargs}}")
        print("ok")
        """,
        # The new build first, before the run's own import path (which may
        # hold the `cupy` it chose).
        env={
            **os.environ,
            "PYTHONPATH": os.pathsep.join(
                filter(None, [str(package), os.environ.get("PYTHONPATH")])
            ),
        },
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
