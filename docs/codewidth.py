"""Fails the build on a code line wider than the guide's page.

The page (``page_width`` in conf.py) shows 80 characters of code, and a
``<pre>`` block neither wraps nor shows what runs past its right edge without
scrolling, so a longer line hides its end. After the HTML is written, every
line of every ``<pre>`` block of every page (examples, their output and
included files alike) is measured, and each one longer than ``WIDTH`` is a
warning, which ``make docs`` turns into a failure.
"""

from __future__ import annotations

from html.parser import HTMLParser
from pathlib import Path
from typing import Any

WIDTH = 80


class _CodeBlocks(HTMLParser):
    """The text of each ``<pre>`` block of a page, as the browser shows it."""

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.blocks: list[str] = []
        self._open = 0
        self._text: list[str] = []

    def handle_starttag(self, tag: str, attrs: Any) -> None:
        if tag == "pre":
            if not self._open:
                self._text = []
            self._open += 1

    def handle_endtag(self, tag: str) -> None:
        if tag == "pre" and self._open:
            self._open -= 1
            if not self._open:
                self.blocks.append("".join(self._text))

    def handle_data(self, data: str) -> None:
        if self._open:
            self._text.append(data)


def wide_lines(page: str, width: int = WIDTH) -> list[str]:
    """The lines of the page's ``<pre>`` blocks that are longer than `width`."""
    parser = _CodeBlocks()
    parser.feed(page)
    parser.close()
    return [line for block in parser.blocks for line in block.splitlines() if len(line) > width]


def _on_build_finished(app: Any, exception: BaseException | None) -> None:
    if exception is not None or app.builder.format != "html":
        return
    from sphinx.util import logging

    logger = logging.getLogger(__name__)
    for docname in sorted(app.env.found_docs):
        path = Path(app.builder.get_outfilename(docname))
        for line in wide_lines(path.read_text(encoding="utf-8")):
            logger.warning(
                "a code line of %d characters, wider than the page (%d): %s",
                len(line),
                WIDTH,
                line,
                location=docname,
            )


def setup(app: Any) -> dict[str, Any]:
    app.connect("build-finished", _on_build_finished)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
