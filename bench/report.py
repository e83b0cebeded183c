"""The results table and the description of the machine."""

from __future__ import annotations

import os
import platform
import sys
from dataclasses import dataclass

from timing import Comparison


@dataclass
class Row:
    what: str
    against: str
    ratio: float
    spread: tuple[float, float] | None = None
    goal: float | None = None  # at most; None: report only
    detail: str = ""  # the two sides' medians

    @property
    def verdict(self) -> str:
        if self.goal is None:
            return "report"
        return "met" if self.ratio <= self.goal else "OVER"


def time_text(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds * 1e9:.3g} ns"


def row(what: str, against: str, comparison: Comparison, goal: float | None = None) -> Row:
    return Row(
        what,
        against,
        comparison.ratio,
        comparison.spread,
        goal,
        f"{time_text(comparison.median_a)} / {time_text(comparison.median_b)}",
    )


def table(rows: list[Row]) -> str:
    header = ["benchmark", "measured against", "ratio", "25–75 %", "goal", "", "medians"]
    lines = [header, ["---"] * len(header)]
    for r in rows:
        spread = f"{r.spread[0]:.3f}–{r.spread[1]:.3f}" if r.spread else ""
        goal = f"≤ {r.goal:g}" if r.goal is not None else "—"
        lines.append([r.what, r.against, f"{r.ratio:.3f}", spread, goal, r.verdict, r.detail])
    return "\n".join("| " + " | ".join(cells) + " |" for cells in lines)


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def machine(backend: str) -> list[str]:
    import cv2
    import numpy

    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count() or 0
    return [
        f"CPU: {cpu_model()}, {os.cpu_count()} logical cores ({usable} usable)",
        f"OS: {platform.system()} {platform.release()} ({platform.machine()})",
        f"Python: {platform.python_implementation()} {sys.version.split()[0]}",
        f"NumPy {numpy.__version__}, OpenCV {cv2.__version__} "
        f"(OpenCV threads: {cv2.getNumThreads()})",
        f"backend: {backend}",
    ]
