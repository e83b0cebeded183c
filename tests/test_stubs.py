"""The type stubs match the extension modules.

`mypy.stubtest` imports the modules and compares every stub definition with
the runtime object: names, parameter kinds, defaults, and whether each is a
function. It understands our function type, which introspects like a Python
function (`__code__`, `__defaults__`, `__annotations__`) and is a method
descriptor. It does not look at docstrings, and it takes its signatures
from `inspect`; the second test parses the stubs and compares signatures,
annotation texts and docstrings with the runtime objects directly.
"""

from __future__ import annotations

import ast
import inspect
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import tessaro.draw.shape as shape
from support import NATIVE_MODULES

# The stubs installed beside each extension module, where type checkers find
# them.
STUBS = {
    module: Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")
    for module in (entry.module for entry in NATIVE_MODULES.values())
}

# Names in the module namespaces that are no part of the typed interface.
ALLOWLIST = """\
# The doctest hook, an empty dict in every module namespace.
""" + "".join(f"{name}.__test__\n" for name in NATIVE_MODULES)

# mypy's settings for the check: neither CuPy nor OpenCV ships type
# information that mypy can use.
MYPY_CONFIG = """\
[mypy]

[mypy-cupy.*,cv2.*]
ignore_missing_imports = True
"""

# Runs stubtest in a fresh interpreter with `cupy` chosen as in this one.
STUBTEST = """\
import sys
import tessaro.testing
tessaro.testing.use_cupy_or_standin()
from mypy.stubtest import main
sys.argv = ["stubtest", *sys.argv[1:]]
sys.exit(main())
"""


def test_stubtest_passes(tmp_path: Path) -> None:
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text(ALLOWLIST)
    config = tmp_path / "mypy.ini"
    config.write_text(MYPY_CONFIG)
    # mypy finds the package, stubs and all, where this interpreter imports
    # it from: the installed package, whatever folder the tests run in.
    env = {name: value for name, value in os.environ.items() if name != "MYPYPATH"}
    result = subprocess.run(
        [
            sys.executable,
            "-c",
            STUBTEST,
            "--mypy-config-file",
            str(config),
            "--allowlist",
            str(allowlist),
            *NATIVE_MODULES,
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=env,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def stub_functions(path: Path) -> dict[str, ast.FunctionDef]:
    tree = ast.parse(path.read_text(), filename=str(path))
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def stub_signature(node: ast.FunctionDef) -> list[tuple[str, str, str | None, str | None]]:
    """(name, kind, default as source, annotation as source) per parameter."""
    args = node.args
    assert not args.posonlyargs and not args.kwonlyargs and not args.vararg and not args.kwarg
    defaults = [None] * (len(args.args) - len(args.defaults)) + [
        ast.unparse(d) for d in args.defaults
    ]
    return [
        (a.arg, "POSITIONAL_OR_KEYWORD", d, ast.unparse(a.annotation) if a.annotation else None)
        for a, d in zip(args.args, defaults)
    ]


def runtime_signature(function: Any) -> list[tuple[str, str, str | None, str | None]]:
    params = inspect.signature(function).parameters.values()
    return [
        (
            p.name,
            p.kind.name,
            None if p.default is inspect.Parameter.empty else repr(p.default),
            p.annotation if p.annotation is not inspect.Parameter.empty else None,
        )
        for p in params
    ]


@pytest.mark.parametrize("module", list(STUBS), ids=lambda m: m.__name__)
def test_stub_signatures_and_docstrings_match(module: Any) -> None:
    stubs = stub_functions(STUBS[module])
    public = sorted(
        name
        for name, value in vars(module).items()
        if not name.startswith("_") and type(value) is type(shape.circle)
    )
    assert sorted(stubs) == public
    # Every published function has its entry in the tests' registry.
    assert public == sorted(NATIVE_MODULES[module.__name__].functions)
    for name, node in stubs.items():
        function = getattr(module, name)
        stub = stub_signature(node)
        runtime = runtime_signature(function)
        # Names, kinds and defaults agree exactly.
        assert [s[:3] for s in stub] == [r[:3] for r in runtime], name
        # Where the runtime has an annotation (a string), the stub annotates
        # that parameter with the same text.
        for (pname, _, _, stub_annotation), (_, _, _, annotation) in zip(stub, runtime):
            if annotation is not None:
                assert stub_annotation == annotation, (name, pname)
        returns = function.__annotations__.get("return")
        assert ast.unparse(node.returns) == returns, name
        assert ast.get_docstring(node, clean=False) == function.__doc__, name
