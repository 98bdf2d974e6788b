"""edit_distance under several build trees, side by side in one run:

    python benchmarks/edit_distance_builds.py A/pkg B/pkg [C/pkg ...] [options]

The workloads of bench_edit_distance.py (short numbers, similar and unrelated
texts up to 100,000 characters in ASCII, Hangul and astral code points, int
lists, the consensus gate over long views), each build in a worker process
of its own as benchmarks/compare_builds.py has them for the short calls,
timed in turn round after round.  Reported per workload: the first build's
median call and every other build's median over it (> 1: slower than the
first), with --repeat N the median of N whole runs and their range.  For
changes to the kernels or to the compiler's flags, where the long calls are
what moves."""

from __future__ import annotations

import argparse
import os
import statistics
import sys

import compare_builds

here = os.path.dirname(os.path.abspath(__file__))


def _workloads():
    """name -> callable, bench_edit_distance's calls over this worker's build."""
    sys.path[1:1] = [os.path.join(os.path.dirname(here), "tests")]
    import bench_edit_distance as bench
    from velkor import fusion

    w = {name: (lambda a=a, b=b: fusion.edit_distance(a, b)) for name, a, b in bench.workloads()}
    for name, a, b in bench.gate_workloads():
        views = [[(a, -0.1)], [(b, -0.2)]]
        w[name] = lambda views=views: fusion.has_consensus(views)
    return w


class Worker(compare_builds.Worker):
    """compare_builds' worker, answering over this module's workloads."""

    script = __file__


def run_once(workers, names, rounds: int, target: float):
    """name -> the median seconds a call under each build."""
    result = {}
    for name in names:
        number = workers[0].ask("calibrate", name, target)
        for w in workers[1:]:
            w.ask("calibrate", name, target)  # warms the others alike
        samples = [[] for _ in workers]
        for r in range(rounds):
            # Rotate who goes first, so no build always follows the same one.
            for i in range(len(workers)):
                k = (i + r) % len(workers)
                samples[k].append(workers[k].ask("time", name, number))
        result[name] = [statistics.median(s) for s in samples]
    return result


def main(argv=None) -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("builds", nargs="+", help="package directories (BUILD/pkg), the first the base")
    p.add_argument("--rounds", type=int, default=11)
    p.add_argument("--target", type=float, default=0.02, help="seconds a batch")
    p.add_argument("--repeat", type=int, default=1, help="whole runs, for the spread")
    p.add_argument("--cpu", type=int, default=None, help="pin every worker to this CPU")
    p.add_argument("--only", default=None, help="workloads whose name contains this")
    args = p.parse_args(argv)
    if len(args.builds) < 2:
        p.error("two builds or more")

    runs = []
    for _ in range(args.repeat):
        # Fresh workers each run, as in compare_builds: a process's layout
        # biases it for its lifetime, and only new ones show that as spread.
        workers = [Worker(b, args.cpu) for b in args.builds]
        try:
            names = workers[0].ask("names")
            if args.only:
                names = [n for n in names if args.only in n]
            runs.append(run_once(workers, names, args.rounds, args.target))
        finally:
            for w in workers:
                w.close()
    width = max(len(n) for n in names)
    print("build / first: " + ", ".join(args.builds))
    head = "".join(f"  {'build ' + str(i + 1):>18}" for i in range(1, len(args.builds)))
    print(f"{'workload':<{width}}  {'first us':>10}{head}")
    for name in names:
        cells = []
        for i in range(1, len(args.builds)):
            ratios = [r[name][i] / r[name][0] for r in runs]
            spread = f" ({min(ratios):.2f}..{max(ratios):.2f})" if len(runs) > 1 else ""
            cells.append(f"{statistics.median(ratios):.3f}{spread}")
        first = statistics.median(r[name][0] for r in runs) * 1e6
        print(f"{name:<{width}}  {first:10.1f}" + "".join(f"  {c:>18}" for c in cells))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        # compare_builds' loop, over the workloads above.
        compare_builds._workloads = _workloads
        compare_builds._worker()
    else:
        main()
