"""How `use_cupy_or_standin` chooses between real CuPy and the stand-in.

Each case runs in a fresh interpreter with a fake `cupy` package first on
the import path, built to fail at one step of the probe (or to work), so
every reason can be seen on any machine.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tessaro.testing
from support import last_json

# A fake cupy: `IMPORT` runs at import; `count()` and `kernel()` stand for
# cupy.cuda.runtime.getDeviceCount() and (cupy.arange(3) * 2).get().tolist().
FAKE_CUPY = """
import os
with open(os.environ["FAKE_CUPY_LOG"], "a") as log:
    log.write("imported\\n")
{import_}

class _Result:
    def tolist(self):
        return kernel()

class _Array:
    def __mul__(self, other):
        return self
    def get(self):
        return _Result()

def arange(n):
    return _Array()

class runtime:
    getDeviceCount = staticmethod(lambda: count())

class cuda:
    runtime = runtime

def count():
    {count}

def kernel():
    {kernel}
"""

CASES = [
    pytest.param(
        "raise ImportError('broken build')",
        "return 1",
        "return [0, 2, 4]",
        "NumPy stand-in for CuPy (CuPy does not import: ImportError: broken build)",
        id="does-not-import",
    ),
    pytest.param(
        "",
        "raise RuntimeError('cudaErrorInsufficientDriver')",
        "return [0, 2, 4]",
        "NumPy stand-in for CuPy (no CUDA driver or device: "
        "RuntimeError: cudaErrorInsufficientDriver)",
        id="no-driver",
    ),
    pytest.param(
        "",
        "return 0",
        "return [0, 2, 4]",
        "NumPy stand-in for CuPy (no CUDA driver or device: the driver reports no device)",
        id="no-device",
    ),
    pytest.param(
        "",
        "return 1",
        "raise RuntimeError('nvrtc: libnvrtc.so not found')",
        "NumPy stand-in for CuPy (CuPy kernel failed: RuntimeError: nvrtc: libnvrtc.so not found)",
        id="kernel-failed",
    ),
    pytest.param(
        "",
        "return 1",
        "return [0, 0, 0]",
        "NumPy stand-in for CuPy (CuPy kernel failed: (arange(3) * 2) gave [0, 0, 0])",
        id="wrong-result",
    ),
    pytest.param("", "return 2", "return [0, 2, 4]", "cupy (CUDA device)", id="device"),
]

CHILD = """
import json, sys
import tessaro.testing
from tessaro.testing import numpy_cupy
result = {}
try:
    result["answer"] = tessaro.testing.use_cupy_or_standin()
except RuntimeError as error:
    result["error"] = str(error)
result["again"] = tessaro.testing.use_cupy_or_standin() if "answer" in result else None
result["loaded"] = sorted(n for n in sys.modules if n.split(".")[0] in ("cupy", "cupyx"))
if "answer" in result:
    import cupy
    result["cupy"] = "stand-in" if cupy is numpy_cupy else cupy.__file__
    for name in ("cupyx", "cupy.cuda", "cupyx.scipy"):
        try:
            __import__(name)
            result[name] = "imported"
        except ImportError as error:
            result[name] = f"{type(error).__name__}: {error}"
else:
    result["cupy"] = getattr(sys.modules.get("cupy"), "__file__", None)
print(json.dumps(result))
"""


def run_child(tmp_path: Path, code: str, **env_changes: str) -> dict:
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("_TESSARO_CUPY_PROBE", tessaro.testing.REQUIRE_CUDA)
    }
    env["PYTHONPATH"] = str(tmp_path / "site")
    env["FAKE_CUPY_LOG"] = str(tmp_path / "imports.log")
    env.update(env_changes)
    completed = subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    return last_json(completed)


def fake_cupy(tmp_path: Path, import_: str, count: str, kernel: str) -> Path:
    package = tmp_path / "site" / "cupy"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(
        FAKE_CUPY.format(import_=import_, count=count, kernel=kernel)
    )
    return package / "__init__.py"


def imports_seen(tmp_path: Path) -> int:
    log = tmp_path / "imports.log"
    return len(log.read_text().splitlines()) if log.exists() else 0


@pytest.mark.parametrize(("import_", "count", "kernel", "answer"), CASES)
def test_the_answer_says_why(tmp_path, import_, count, kernel, answer):
    init = fake_cupy(tmp_path, import_, count, kernel)
    result = run_child(tmp_path, CHILD)
    assert result["answer"] == answer
    assert result["again"] == answer
    if answer == tessaro.testing.CUPY_DEVICE:
        # The probe ran elsewhere; the process imports cupy itself.
        assert result["loaded"] == []
        assert result["cupy"] == str(init)
        # Whatever `import cupyx` does then is CuPy's own business.
        assert "stand-in" not in result["cupyx"]
        # The probe's import and the process's own.
        assert imports_seen(tmp_path) == 2
    else:
        # Nothing of the fake CuPy entered the process: the probe ran in
        # another interpreter, and the stand-in is `cupy`.
        assert result["loaded"] == ["cupy"]
        assert result["cupy"] == "stand-in"
        for name, refused in (
            ("cupyx", "cupyx"),
            ("cupy.cuda", "cupy.cuda"),
            ("cupyx.scipy", "cupyx"),
        ):
            assert result[name].startswith(f"ModuleNotFoundError: No module named '{refused}'")
            assert "tessaro's NumPy stand-in" in result[name]
        # One import of the fake: the probe's.
        assert imports_seen(tmp_path) == 1


@pytest.mark.parametrize(("import_", "count", "kernel", "answer"), CASES)
def test_require_cuda_turns_the_fallback_into_an_error(tmp_path, import_, count, kernel, answer):
    fake_cupy(tmp_path, import_, count, kernel)
    result = run_child(tmp_path, CHILD, TESSARO_REQUIRE_CUDA="1")
    if answer == tessaro.testing.CUPY_DEVICE:
        assert result["answer"] == answer
    else:
        reason = answer[len("NumPy stand-in for CuPy (") : -1]
        assert (
            result["error"]
            == f"TESSARO_REQUIRE_CUDA is set, but CuPy cannot be used here: {reason}"
        )
        assert "cupy" not in result["loaded"]


def test_the_answer_is_inherited_by_child_interpreters(tmp_path):
    fake_cupy(tmp_path, "", "return 1", "raise RuntimeError('no kernel')")
    result = run_child(
        tmp_path,
        """
        import json, os, subprocess, sys
        import tessaro.testing
        first = tessaro.testing.use_cupy_or_standin()
        child = subprocess.run(
            [sys.executable, "-P", "-c",
             "import tessaro.testing; print(tessaro.testing.use_cupy_or_standin())"],
            capture_output=True, text=True, check=True)
        print(json.dumps({"first": first, "child": child.stdout.strip()}))
    """,
    )
    assert (
        result["first"]
        == result["child"]
        == ("NumPy stand-in for CuPy (CuPy kernel failed: RuntimeError: no kernel)")
    )
    assert imports_seen(tmp_path) == 1


def test_cupy_imported_first_cannot_be_swapped_out(tmp_path):
    fake_cupy(tmp_path, "", "raise RuntimeError('cudaErrorNoDevice')", "return [0, 2, 4]")
    result = run_child(
        tmp_path,
        CHILD.replace("import tessaro.testing\n", "import cupy\nimport tessaro.testing\n", 1),
    )
    assert result["error"] == (
        "cupy was imported before use_cupy_or_standin() and cannot run a kernel here "
        "(RuntimeError: cudaErrorNoDevice); call use_cupy_or_standin() before anything "
        "imports cupy"
    )
    assert result["cupy"].endswith("cupy/__init__.py")


def test_the_choice_of_this_run():
    import importlib.machinery

    import cupy

    from conftest import BACKEND

    if importlib.machinery.PathFinder.find_spec("cupy", sys.path) is None:
        assert BACKEND == "NumPy stand-in for CuPy (CuPy is not installed)"
    elif hasattr(cupy, "cuda"):
        assert BACKEND == tessaro.testing.CUPY_DEVICE
    else:
        assert BACKEND.startswith("NumPy stand-in for CuPy (")
        assert cupy is tessaro.testing.numpy_cupy
