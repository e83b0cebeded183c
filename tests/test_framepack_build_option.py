"""The build option TESSARO_ANNOTATION_TYPING=OFF: instance tests instead of
exact-type tests for annotated arguments.

This configures and builds the CMake project from scratch in a temporary
folder, so it runs only when asked for: set TESSARO_TEST_BUILD_OPTION=1.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

pytestmark = [
    pytest.mark.slow_build,
    pytest.mark.skipif(
        os.environ.get("TESSARO_TEST_BUILD_OPTION") != "1",
        reason="builds the extension; set TESSARO_TEST_BUILD_OPTION=1 to run",
    ),
]

ROOT = Path(__file__).resolve().parents[1]
BIN = Path(sys.executable).parent


def _tool(name: str) -> str | None:
    local = BIN / name
    return str(local) if local.exists() else shutil.which(name)


def _run(command: list[str], cwd: Path) -> None:
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"


@pytest.fixture(scope="module")
def package_without_annotation_typing(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A package folder holding the Python sources and a framepack built with
    TESSARO_ANNOTATION_TYPING=OFF; put it first on PYTHONPATH to use it."""
    cmake = _tool("cmake")
    if cmake is None:
        pytest.skip("cmake is not available")
    build = tmp_path_factory.mktemp("build")
    configure = [
        cmake, "-S", str(ROOT), "-B", str(build),
        "-DTESSARO_ANNOTATION_TYPING=OFF",
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython_EXECUTABLE={sys.executable}",
        f"-DPython_INCLUDE_DIR={sysconfig.get_paths()['include']}",
    ]
    ninja = _tool("ninja")
    if ninja is not None:
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    _run(configure, build)
    _run([cmake, "--build", str(build), "--target", "framepack"], build)

    (extension,) = build.glob("framepack*.so")
    package = tmp_path_factory.mktemp("package")
    shutil.copytree(ROOT / "python" / "tessaro", package / "tessaro")
    for stale in (package / "tessaro").rglob("*.so"):
        stale.unlink()
    shutil.copy2(extension, package / "tessaro" / "io" / extension.name)
    return package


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

        class Ext(str):
            pass

        class Level(int):
            pass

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
        env={**os.environ, "PYTHONPATH": str(package)},
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
