"""Interleaved micro-benchmarks reported as ratios.

The machines are shared and noisy, so absolute times mean little: every
contender of a workload is timed in alternation, round after round, and the
report gives each one's median relative to the first contender (ours)."""

from __future__ import annotations

import statistics
import time
from typing import Callable


def _time_once(fn: Callable[[], object], number: int) -> float:
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t0) / number


def _calibrate(fn: Callable[[], object], target: float = 0.005) -> int:
    number = 1
    while True:
        if _time_once(fn, number) * number >= target or number >= 1 << 22:
            return number
        number *= 2


def compare(workload: str, contenders: dict[str, Callable[[], object]], rounds: int = 15,
            target: float = 0.005) -> list[tuple[str, str, float, float]]:
    """Times each contender `rounds` times, interleaved.  Returns rows of
    (workload, name, median seconds per call, ratio of that median to ours:
    > 1 means the contender is slower than ours)."""
    names = list(contenders)
    numbers = {n: _calibrate(contenders[n], target) for n in names}
    samples: dict[str, list[float]] = {n: [] for n in names}
    for _ in range(rounds):
        for n in names:
            samples[n].append(_time_once(contenders[n], numbers[n]))
    medians = {n: statistics.median(samples[n]) for n in names}
    ours = medians[names[0]]
    return [(workload, n, medians[n], medians[n] / ours) for n in names]


def report(rows: list[tuple[str, str, float, float]]) -> None:
    """Prints one line per contender: median time and how many times slower
    than ours it is (ours is 1.00)."""
    width = max(len(r[1]) for r in rows) if rows else 10
    current = None
    for workload, name, median, ratio in rows:
        if workload != current:
            print(f"\n{workload}")
            current = workload
        print(f"  {name:<{width}}  {median * 1e9:12.1f} ns   x{ratio:8.2f}")
