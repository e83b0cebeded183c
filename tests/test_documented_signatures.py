"""The signatures that the README and the guide's module pages write out
agree with the functions' pinned signatures (`support.SIGNATURES`).

Every text of the form `name(parameter, parameter=default, ...)` for a
published function, in `README.md` and `docs/api/*.rst` (outside the
examples' doctest lines), must be the
function's whole signature, with its defaults written as Python source
(strings in double quotes); each function's signature is written in the
README at least once; each module page documents every function of its
module with `.. autofunction::` and nothing else of the module; and a count
of arguments ("``circle`` takes 4 or 5, ``rectangle`` 5 or 6") gives the
function's counts of required parameters and of parameters ("A or B" when
they are one apart, "A to B" otherwise, one number when they are equal).
The texts live in the
source tree (the folder above this one, or $TESSARO_SOURCE_DIR); a copy of
the tests run without either skips these tests.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any

import pytest

from support import NATIVE_MODULES, NATIVES, REQUIRED, Signature, source_tree

SOURCE = source_tree()
pytestmark = pytest.mark.skipif(
    SOURCE is None,
    reason="needs tessaro's source tree (the folder above tests/, or $TESSARO_SOURCE_DIR)",
)


def written(default: Any) -> str:
    """A default as the texts write it."""
    if isinstance(default, str):
        return '"' + default + '"'
    return repr(default)


def signature_text(signature: Signature) -> str:
    return f"{signature.name}({
        ', '.join(
            p.name if p.default is REQUIRED else f'{p.name}={written(p.default)}'
            for p in signature.parameters
        )
    })"


def documents() -> list[Path]:
    assert SOURCE is not None
    return [SOURCE / "README.md", *sorted((SOURCE / "docs" / "api").glob("*.rst"))]


def bracketed(text: str, start: int) -> str | None:
    """The text from `start` (an opening bracket) to its closing bracket."""
    depth = 0
    for index in range(start, len(text)):
        depth += {"(": 1, ")": -1}.get(text[index], 0)
        if depth == 0:
            return text[start : index + 1]
    return None


def top_level_items(inside: str) -> list[str]:
    items, depth, current = [], 0, ""
    for char in inside:
        depth += {"(": 1, ")": -1, "[": 1, "]": -1}.get(char, 0)
        if char == "," and depth == 0:
            items.append(current.strip())
            current = ""
        else:
            current += char
    return [*items, current.strip()]


PARAMETER = re.compile(r"[A-Za-z_]\w*(=.+)?", re.DOTALL)


def prose(text: str) -> str:
    """`text` without its doctest lines, whose calls may pass plain names."""
    return "\n".join(
        line for line in text.splitlines() if not line.lstrip().startswith((">>>", "..."))
    )


def written_signatures(text: str, name: str) -> list[str]:
    """Every `name(...)` in the prose of `text` with more than one item, all
    of them parameters (a name, or a name and a default): a signature rather
    than a call."""
    text = prose(text)
    found = []
    for match in re.finditer(rf"(?<![\w.]){re.escape(name)}(?=\()", text):
        brackets = bracketed(text, match.end())
        if brackets is None:
            continue
        items = top_level_items(brackets[1:-1])
        if all(PARAMETER.fullmatch(item) for item in items) and len(items) > 1:
            found.append(name + re.sub(r"\s+", " ", brackets))
    return found


@pytest.mark.parametrize("name", list(NATIVES))
def test_written_signatures_are_the_functions_own(name: str) -> None:
    wanted = signature_text(NATIVES[name].signature)
    by_file = {path.name: written_signatures(path.read_text(), name) for path in documents()}
    wrong = {file: [s for s in found if s != wanted] for file, found in by_file.items()}
    assert {file: found for file, found in wrong.items() if found} == {}, wanted
    assert wanted in by_file["README.md"]


@pytest.mark.parametrize("name", list(NATIVES))
def test_argument_counts_in_the_texts(name: str) -> None:
    signature = NATIVES[name].signature
    required, total = signature.required, signature.total
    allowed = (
        str(total)
        if required == total
        else f"{required} or {total}"
        if total == required + 1
        else f"{required} to {total}"
    )
    for path in documents():
        for match in re.finditer(
            rf"``{name}``(?: takes)? (\d+(?: (?:or|to) \d+)?)\b", path.read_text()
        ):
            assert match.group(1) == allowed, (path.name, match.group(0))


@pytest.mark.parametrize("module", list(NATIVE_MODULES.values()), ids=lambda m: m.short_name)
def test_each_module_page_documents_every_function(module: Any) -> None:
    assert SOURCE is not None
    page = (SOURCE / "docs" / "api" / f"{module.short_name}.rst").read_text()
    assert f".. module:: {module.name}" in page
    assert re.findall(r"^\.\. autofunction:: (\w+)$", page, re.MULTILINE) == module.functions
