"""Short calls from many threads at once: the throughput of 1, 2, 4 and 8
threads as a multiple of one thread's, beside the same work in 8 processes,
which is what the machine itself allows.  Meant for a free-threaded
interpreter with the GIL off (PYTHON_GIL=0), where threads run our calls in
parallel; with a GIL the threads take turns and stay near 1.

    PYTHON_GIL=0 python3.13t benchmarks/bench_threads.py [--calls N] [--rounds R]
        [--only SUBSTRING ...]

Each thread or process has inputs of its own, as the cameras of a gate feed
separate workers: every object a call reads is made by the thread that
calls (a constant of the benchmark's code would be one object that every
thread counts references on).  Each round times every configuration of a
workload once, in an order that turns from round to round, and gives each
its throughput over that round's one thread; the median of the rounds is
reported, with their range where --spread asks for it.

The last row is a control: a plain Python function doing a comparable
amount of work, which the interpreter itself makes scale."""

from __future__ import annotations

import argparse
import multiprocessing
import os
import statistics
import sys
import sysconfig
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

SET = "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"


def _fresh_views():
    """Five views of three candidates, every tuple and float made now."""
    texts = ("MSKU2666542", "MSKU2666S42", "M5KU2666542")
    lps = (-0.08, -2.9, -3.1)
    return [[(t, lp - (i / 100 if k == 0 else 0.0)) for k, (t, lp) in enumerate(zip(texts, lps))]
            for i in range(5)]


def _control(text):
    """Plain Python of about an edit distance's length."""
    n = 0
    for c in text:
        if c.isdigit():
            n += 1
    return n


def make_work(name):
    """A fresh zero-argument call of the workload, with its own inputs."""
    from velkor import fusion
    from velkor.charset import Tokenizer

    if name == "decode_ctc, 40-frame list":
        tok = Tokenizer(SET)
        frames = [29, 29, 0, 15, 23, 23, 30, 0, 4, 2, 2, 1, 9, 3, 6, 0, 3, 0, 0, 0] * 2
        return lambda: tok.decode_ctc(frames)
    if name == "fuse_candidates, 5 views":
        views = _fresh_views()
        return lambda: fusion.fuse_candidates(views, "container_no")
    if name == "edit_distance, 11 characters":
        a, b = "UACU8365635", "UACU8361635"
        return lambda: fusion.edit_distance(a, b)
    if name == "plain def (control)":
        text = "UACU8365635"
        return lambda: _control(text)
    raise KeyError(name)


WORKLOADS = ["decode_ctc, 40-frame list", "fuse_candidates, 5 views",
             "edit_distance, 11 characters", "plain def (control)"]
CONFIGS = [("t", 1), ("t", 2), ("t", 4), ("t", 8), ("p", 8)]


def run_calls(name, calls, start=None):
    fn = make_work(name)
    for _ in range(1000):  # warm up
        fn()
    if start is not None:
        start.wait()
    for _ in range(calls):
        fn()


def threads_rate(name, n, calls):
    start = threading.Barrier(n + 1)
    ts = [threading.Thread(target=run_calls, args=(name, calls, start)) for _ in range(n)]
    for t in ts:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in ts:
        t.join()
    return n * calls / (time.perf_counter() - t0)


def process_rate(name, n, calls):
    ctx = multiprocessing.get_context("fork" if sys.platform != "win32" else "spawn")
    start = ctx.Barrier(n + 1)
    ps = [ctx.Process(target=run_calls, args=(name, calls, start)) for _ in range(n)]
    for p in ps:
        p.start()
    start.wait()
    t0 = time.perf_counter()
    for p in ps:
        p.join()
    return n * calls / (time.perf_counter() - t0)


def rate(name, config, calls):
    kind, n = config
    return (threads_rate if kind == "t" else process_rate)(name, n, calls)


def measure(name, calls, rounds):
    """Per configuration, the round-by-round throughputs over one thread's."""
    ratios = {c: [] for c in CONFIGS}
    for r in range(rounds):
        turn = r % len(CONFIGS)
        order = CONFIGS[turn:] + CONFIGS[:turn]
        got = {c: rate(name, c, calls) for c in order}
        for c in CONFIGS:
            ratios[c].append(got[c] / got[("t", 1)])
    return ratios


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=100_000, help="calls per thread or process")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--only", nargs="*", default=[], help="workloads whose name holds one of these")
    ap.add_argument("--spread", action="store_true", help="add each median's range over rounds")
    args = ap.parse_args()
    # Imported before any thread starts, as a program's imports are.
    from velkor import charset, fusion  # noqa: F401
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"{sys.version.split()[0]}, free-threaded build: "
          f"{bool(sysconfig.get_config_var('Py_GIL_DISABLED'))}, GIL enabled: {gil}, "
          f"{os.cpu_count()} processors, {args.rounds} rounds of {args.calls} calls")
    print(f"{'workload':32} {'2':>6} {'4':>6} {'8':>6} {'8 proc':>7}   (x one thread, medians)")
    for name in WORKLOADS:
        if args.only and not any(s in name for s in args.only):
            continue
        ratios = measure(name, args.calls, args.rounds)
        cells = []
        for c in CONFIGS[1:]:
            med = statistics.median(ratios[c])
            cell = f"{med:6.2f}" if c[0] == "t" else f"{med:7.2f}"
            if args.spread:
                cell += f" [{min(ratios[c]):.2f}-{max(ratios[c]):.2f}]"
            cells.append(cell)
        print(f"{name:32} " + " ".join(cells), flush=True)


if __name__ == "__main__":
    main()
