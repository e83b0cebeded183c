"""The installed distribution's metadata, as an index and pip read it."""

from __future__ import annotations

import re
import sys
from importlib import metadata

from packaging.specifiers import SpecifierSet

import tessaro

META = metadata.metadata("tessaro")


def test_one_version_and_the_license() -> None:
    # The version is written once, in the package; the build reads it.
    assert META["Version"] == tessaro.__version__
    assert META["License-Expression"] == "BSD-3-Clause"
    assert META.get_all("License-File") == ["LICENSE"]
    (license_file,) = [f for f in metadata.files("tessaro") or [] if f.name == "LICENSE"]
    text = license_file.read_text()
    assert text.startswith("BSD 3-Clause License")
    assert "Copyright (c) 2026, the tessaro developers" in text
    # With a license expression, license classifiers are not allowed.
    assert not [c for c in META.get_all("Classifier") if c.startswith("License ::")]


def test_supported_versions_agree() -> None:
    requires = SpecifierSet(META["Requires-Python"])
    minors = {f"3.{m}" for m in range(40) if f"3.{m}" in requires}
    assert minors and "3.40" not in requires
    classified = {
        c.rpartition(" :: ")[2]
        for c in META.get_all("Classifier")
        if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)
    }
    assert classified == minors
    assert "%d.%d" % sys.version_info[:2] in minors
    assert "Operating System :: POSIX :: Linux" in META.get_all("Classifier")


def test_description_and_authors() -> None:
    assert META["Author"] == "the tessaro developers"
    assert {"cupy", "gpu"} <= set(META["Keywords"].split(","))
    assert META["Description-Content-Type"] == "text/markdown"
    # The long description is the README, which starts with the set-up
    # commands and says how to install with the CUDA extra.
    description = META.get_payload()
    assert description.startswith("# tessaro")
    assert "[cuda12]" in description
