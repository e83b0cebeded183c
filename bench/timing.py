"""Side-by-side timing: two timers sampled in alternating order, medians.

Every comparison in the benchmarks runs its two sides in one process, in
rounds. A round takes one sample of each side, the order flipping from one
round to the next (A B, B A, A B, ...) so that a drift of the machine's speed
during the run weighs on both sides alike. The ratio reported is the median
of side A's samples over the median of side B's; the spread is the 25th to
75th percentile of the per-round ratios.
"""

from __future__ import annotations

import statistics
import sys
import time
import timeit
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any


@dataclass
class Comparison:
    """The samples of two sides, in seconds per call."""

    a: list[float] = field(default_factory=list)
    b: list[float] = field(default_factory=list)

    @property
    def median_a(self) -> float:
        return statistics.median(self.a)

    @property
    def median_b(self) -> float:
        return statistics.median(self.b)

    @property
    def ratio(self) -> float:
        return statistics.median(a / b for a, b in zip(self.a, self.b))

    @property
    def spread(self) -> tuple[float, float]:
        ratios = sorted(a / b for a, b in zip(self.a, self.b))
        if len(ratios) < 4:
            return ratios[0], ratios[-1]
        q = statistics.quantiles(ratios, n=4)
        return q[0], q[2]


def calibrate(timer: timeit.Timer, target: float) -> int:
    """A loop count for which one sample of `timer` takes about `target` s."""
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= target / 4 or number >= 1 << 24:
            return max(1, int(number * target / max(elapsed, 1e-9)))
        number *= 4


def compare(
    a: timeit.Timer,
    b: timeit.Timer,
    *,
    rounds: int,
    number: int | None = None,
    sample_seconds: float = 0.01,
    warmup_rounds: int = 2,
) -> Comparison:
    """Samples `a` and `b` in alternating order; times are per loop."""
    if number is None:
        number = max(calibrate(a, sample_seconds), calibrate(b, sample_seconds))
    result = Comparison()
    for round_ in range(warmup_rounds + rounds):
        if round_ % 2 == 0:
            ta = a.timeit(number)
            tb = b.timeit(number)
        else:
            tb = b.timeit(number)
            ta = a.timeit(number)
        if round_ >= warmup_rounds:
            result.a.append(ta / number)
            result.b.append(tb / number)
    return result


def compare_calls(
    a: Callable[[], Any],
    b: Callable[[], Any],
    *,
    rounds: int,
    number: int = 1,
    warmup_rounds: int = 3,
) -> Comparison:
    """`compare` for long-running calls: `number` calls per sample."""
    return compare(
        timeit.Timer(a), timeit.Timer(b), rounds=rounds, number=number, warmup_rounds=warmup_rounds
    )


def progress(message: str) -> None:
    """Progress goes to stderr, so that stdout holds only the results."""
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)
