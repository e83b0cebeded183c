"""Each built extension library exports its init entry point and nothing else."""

from __future__ import annotations

import shutil
import subprocess

import pytest

import tessaro.draw.shape as shape
import tessaro.io.framepack as framepack
import tessaro.utils._samples as samples


def defined_dynamic_symbols(library: str) -> list[str]:
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", library], check=True, capture_output=True, text=True
    ).stdout
    # Each line is "address type name"; the name is the last field.
    return sorted(line.split()[-1] for line in listing.splitlines() if line.strip())


@pytest.mark.parametrize(
    ("module", "entry_point"),
    [(shape, "PyInit_shape"), (framepack, "PyInit_framepack"), (samples, "PyInit__samples")],
    ids=["shape", "framepack", "samples"],
)
def test_only_the_init_entry_point_is_exported(module, entry_point: str) -> None:
    assert defined_dynamic_symbols(module.__file__) == [entry_point]
