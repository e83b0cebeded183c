"""Test set-up: choose real CuPy or the NumPy stand-in before anything else.

The extension modules import ``cupy`` once, when they load, so the choice
is made here, at the import of this file, before any test module imports
them. Every run names its backend in pytest's report header.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from collections.abc import Callable, Iterator
from typing import Any

import pytest

import tessaro.testing
from support import PRELUDE

BACKEND = tessaro.testing.use_cupy_or_standin()


def pytest_configure(config: pytest.Config) -> None:
    # Registered here rather than in pyproject.toml, so that a copy of this
    # folder run from anywhere knows them too.
    config.addinivalue_line(
        "markers",
        "slow_build: builds the package from its source tree with pip"
        " (deselect with -m 'not slow_build')",
    )


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config: pytest.Config) -> int:
    # `-n auto`: one worker per CPU that this process may run on, so that a
    # run pinned to a few cores (taskset, a container's CPU set) starts as
    # many workers as it has cores, not as many as the machine has.
    return len(os.sched_getaffinity(0))


def pytest_report_header(config: pytest.Config) -> str:
    return f"tessaro backend: {BACKEND}"


def pytest_terminal_summary(terminalreporter: Any, exitstatus: int, config: pytest.Config) -> None:
    # A quiet run (-q) prints no header, so it names the backend here, just
    # above its closing line.
    if config.get_verbosity() < 0:
        terminalreporter.write_line(f"tessaro backend: {BACKEND}")


@pytest.fixture
def run_python() -> Callable[..., subprocess.CompletedProcess[str]]:
    """Run Python code in a fresh interpreter, with `cupy` chosen as here.

    ``run_python(code, **kwargs)`` dedents ``code``, runs it with this
    interpreter (``-P``: the working folder is not put on ``sys.path``) and
    returns the CompletedProcess with stdout and stderr captured as text.
    Keyword arguments go to ``subprocess.run`` (for example ``env`` or
    ``timeout``, which defaults to 120 seconds). For tests that need a
    process of their own: load failures, subinterpreters, crashes.
    """

    def run(code: str, **kwargs: Any) -> subprocess.CompletedProcess[str]:
        kwargs.setdefault("timeout", 120)
        return subprocess.run(
            [sys.executable, "-P", "-c", PRELUDE + textwrap.dedent(code)],
            capture_output=True,
            text=True,
            **kwargs,
        )

    return run


@pytest.fixture
def fast_switching() -> Iterator[None]:
    """The interpreter's switch interval at its minimum, so that threads
    take turns between almost any two steps."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)
