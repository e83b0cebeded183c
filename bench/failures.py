"""A failure at a line that has failed before against the first failure at
that line: the first makes the code object of the traceback entry and
caches it, a repeat finds it in the cache. A line fails for the first time
only once per process, so each sample is a fresh interpreter running
`failure_sites.py`."""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

from report import Row, time_text
from timing import progress

HERE = Path(__file__).resolve().parent


def sample(seed: int) -> dict[str, dict[str, float]]:
    completed = subprocess.run(
        [sys.executable, str(HERE / "failure_sites.py"), str(seed)],
        capture_output=True,
        text=True,
        check=True,
        env=dict(os.environ, PYTHONPATH=str(HERE)),
    )
    result: dict[str, dict[str, float]] = json.loads(completed.stdout)
    return result


def first_failure_rows(processes: int) -> list[Row]:
    progress(f"first against repeated failures: {processes} fresh interpreters")
    first: dict[str, list[float]] = defaultdict(list)
    repeat: dict[str, list[float]] = defaultdict(list)
    for seed in range(processes):
        for site, times in sample(seed).items():
            first[site].append(times["first"])
            repeat[site].append(times["repeat"])
    rows = []
    for function in ("circle", "rectangle", "framepack"):
        sites = sorted(
            (s for s in first if s.startswith(function + " ")), key=lambda s: int(s.split()[1])
        )
        ratios = [statistics.median(repeat[s]) / statistics.median(first[s]) for s in sites]
        lines = ", ".join(s.split()[1] for s in sites)
        low, high = min(ratios), max(ratios)
        repeat_time = statistics.median([statistics.median(repeat[s]) for s in sites])
        first_time = statistics.median([statistics.median(first[s]) for s in sites])
        rows.append(
            Row(
                f"`{function}`: failure at a line that has failed before (lines {lines})",
                "the first failure at that line",
                statistics.median(ratios),
                (low, high),
                None,
                f"{time_text(1e-9 * repeat_time)} / {time_text(1e-9 * first_time)}",
            )
        )
    return rows
