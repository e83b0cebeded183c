"""Testing and CPU-preview aids.

``use_cupy_or_standin()`` decides what ``import cupy`` gives for the rest of
the process: real CuPy when it can run a kernel on a CUDA device, otherwise
the NumPy-backed stand-in ``tessaro.testing.numpy_cupy``. Call it before
anything imports ``cupy``, in particular before any tessaro extension module
is imported, because those modules import ``cupy`` once, when they load.
"""

from __future__ import annotations

import importlib.abc
import importlib.util
import json
import os
import subprocess
import sys
from typing import Any

__all__ = ["CUPY_DEVICE", "REQUIRE_CUDA", "STANDIN", "use_cupy_or_standin"]

CUPY_DEVICE = "cupy (CUDA device)"
# The answer for the stand-in is this text followed by the reason in
# parentheses, for example "NumPy stand-in for CuPy (CuPy is not installed)".
STANDIN = "NumPy stand-in for CuPy"
# The environment variable that turns the fallback into an error.
REQUIRE_CUDA = "TESSARO_REQUIRE_CUDA"

_EXTENSIONS = ("tessaro.draw.shape", "tessaro.io.framepack")

# The probe's answer is kept here, keyed by the interpreter and import path
# it was made for, so that the interpreters the tests start with this
# environment do not probe again.
_PROBE_CACHE = "_TESSARO_CUPY_PROBE"
_PROBE_TIMEOUT = 300.0

# Runs in a separate interpreter with the caller's import path, so that real
# CuPy (its compiled modules, `cupyx`, `cupy_backends` and the CUDA bindings)
# never loads into the caller's process unless it is going to be used. It
# prints one JSON line: {"ok": bool, "reason": str}.
_PROBE = r"""
import json, sys
sys.path[:] = json.loads(sys.argv[1])

def answer(ok, reason=""):
    print(json.dumps({"ok": ok, "reason": reason}))
    sys.exit(0)

def text(error):
    return f"{type(error).__name__}: {error}".strip()

try:
    import cupy
except Exception as error:
    answer(False, f"CuPy does not import: {text(error)}")
try:
    count = cupy.cuda.runtime.getDeviceCount()
except Exception as error:
    answer(False, f"no CUDA driver or device: {text(error)}")
if count <= 0:
    answer(False, "no CUDA driver or device: the driver reports no device")
try:
    result = (cupy.arange(3) * 2).get().tolist()
except Exception as error:
    answer(False, f"CuPy kernel failed: {text(error)}")
if result != [0, 2, 4]:
    answer(False, f"CuPy kernel failed: (arange(3) * 2) gave {result!r}")
answer(True)
"""

_answer: str | None = None


def _probe_key() -> str:
    return json.dumps([sys.executable, sys.path, os.environ.get("CUDA_VISIBLE_DEVICES")])


def _probe() -> tuple[bool, str]:
    """Whether real CuPy runs a kernel here, and if not, why not."""
    if importlib.util.find_spec("cupy") is None:
        return False, "CuPy is not installed"
    key = _probe_key()
    cached = os.environ.get(_PROBE_CACHE)
    if cached:
        try:
            stored = json.loads(cached)
            if stored["key"] == key:
                return bool(stored["ok"]), str(stored["reason"])
        except (ValueError, KeyError, TypeError):
            pass
    try:
        done = subprocess.run(
            [sys.executable, "-P", "-c", _PROBE, json.dumps(sys.path)],
            capture_output=True,
            text=True,
            timeout=_PROBE_TIMEOUT,
        )
        found = json.loads(done.stdout.strip().splitlines()[-1])
        ok, reason = bool(found["ok"]), str(found["reason"])
    except subprocess.TimeoutExpired:
        ok, reason = (
            False,
            f"CuPy kernel failed: the probe did not finish in {_PROBE_TIMEOUT:.0f} s",
        )
    except OSError as error:
        ok, reason = False, f"CuPy does not import: the probe could not start ({error})"
    except (ValueError, KeyError, IndexError, TypeError):
        tail = " ".join(done.stderr.strip().splitlines()[-1:]) or f"exit status {done.returncode}"
        ok, reason = False, f"CuPy does not import: the probe failed ({tail})"
    os.environ[_PROBE_CACHE] = json.dumps({"key": key, "ok": ok, "reason": reason})
    return ok, reason


class _RealCuPyBlocker(importlib.abc.MetaPathFinder):
    """Refuses, with a clear message, the parts of real CuPy that cannot
    work once the stand-in is ``cupy``: its submodules and ``cupyx``, which
    is built on them."""

    def __init__(self, reason: str) -> None:
        self.reason = reason

    def find_spec(self, name: str, path: Any = None, target: Any = None) -> None:
        if name == "cupyx" or name.startswith(("cupy.", "cupyx.")):
            raise ModuleNotFoundError(
                f"No module named {name!r}: in this process `cupy` is tessaro's "
                f"NumPy stand-in ({self.reason}), which has no such module",
                name=name,
            )
        return None


def _require_cuda() -> bool:
    return os.environ.get(REQUIRE_CUDA, "").strip().lower() not in ("", "0", "false", "no")


def use_cupy_or_standin() -> str:
    """Make ``import cupy`` give a CuPy that works here, and say which.

    Whether real CuPy can run a kernel on a CUDA device is found out in a
    separate interpreter, so real CuPy never loads into this process unless
    it is used. If it can, CuPy is left to be imported as usual and
    "cupy (CUDA device)" is returned. Otherwise the stand-in
    ``tessaro.testing.numpy_cupy`` becomes ``sys.modules["cupy"]``, imports
    of ``cupyx`` and of ``cupy.*`` submodules fail with a message that says
    so, and the answer is "NumPy stand-in for CuPy" followed by the reason
    in parentheses: "CuPy is not installed", "CuPy does not import: ...",
    "no CUDA driver or device: ..." or "CuPy kernel failed: ...", each with
    the error seen.

    With the environment variable ``TESSARO_REQUIRE_CUDA=1`` the fallback is
    an error instead: RuntimeError with the reason, so a machine with a GPU
    never tests the stand-in by mistake.

    Calling it again gives the same answer and changes nothing. Raises
    RuntimeError if real CuPy was imported before the first call and cannot
    run a kernel (it cannot be unloaded again), and if the stand-in would be
    installed after a tessaro extension module has already loaded with
    another ``cupy``.
    """
    global _answer
    from . import numpy_cupy

    current = sys.modules.get("cupy")
    if current is numpy_cupy:
        if _answer is None:
            _answer = f"{STANDIN} (installed before this call)"
        return _answer
    if current is not None:
        return _keep_loaded_cupy(current)

    ok, reason = _probe()
    if ok:
        _answer = CUPY_DEVICE
        return _answer
    if _require_cuda():
        raise RuntimeError(f"{REQUIRE_CUDA} is set, but CuPy cannot be used here: {reason}")

    loaded = [name for name in _EXTENSIONS if name in sys.modules]
    if loaded:
        raise RuntimeError(
            "use_cupy_or_standin() must run before these modules are imported: " + ", ".join(loaded)
        )
    numpy_cupy.__path__ = []  # so `cupy.x` imports ask the blocker
    sys.meta_path.insert(0, _RealCuPyBlocker(reason))
    sys.modules["cupy"] = numpy_cupy
    _answer = f"{STANDIN} ({reason})"
    return _answer


def _keep_loaded_cupy(cupy: Any) -> str:
    """The answer when real CuPy was imported before the first call."""
    global _answer
    try:
        works = cupy.cuda.runtime.getDeviceCount() > 0 and (
            (cupy.arange(3) * 2).get().tolist() == [0, 2, 4]
        )
        reason = "" if works else "the device gave a wrong result"
    except Exception as error:
        works, reason = False, f"{type(error).__name__}: {error}"
    if works:
        _answer = CUPY_DEVICE
        return _answer
    raise RuntimeError(
        "cupy was imported before use_cupy_or_standin() and cannot run a kernel here "
        f"({reason}); call use_cupy_or_standin() before anything imports cupy"
    )
