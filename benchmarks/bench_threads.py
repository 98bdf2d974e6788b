"""Short calls from many threads at once: the throughput of 1, 2, 4 and 8
threads as a multiple of one thread's, beside the same work in 8 processes,
which is what the machine itself allows.  Meant for a free-threaded
interpreter with the GIL off (PYTHON_GIL=0), where threads run our calls in
parallel; with a GIL the threads take turns and stay near 1.

    PYTHON_GIL=0 python3.13t benchmarks/bench_threads.py [--calls N]

Each thread or process has inputs of its own, as the cameras of a gate feed
separate workers; a median of several rounds is reported."""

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


def make_work(name):
    """A fresh zero-argument call of the workload, with its own inputs."""
    from velkor import fusion
    from velkor.charset import Tokenizer

    if name == "decode_ctc, 40-frame list":
        tok = Tokenizer(SET)
        frames = [29, 29, 0, 15, 23, 23, 30, 0, 4, 2, 2, 1, 9, 3, 6, 0, 3, 0, 0, 0] * 2
        return lambda: tok.decode_ctc(frames)
    if name == "fuse_candidates, 5 views":
        views = [[("MSKU2666542", -0.08 - i / 100), ("MSKU2666S42", -2.9), ("M5KU2666542", -3.1)]
                 for i in range(5)]
        return lambda: fusion.fuse_candidates(views, "container_no")
    if name == "edit_distance, 11 characters":
        a, b = "UACU8365635", "UACU8361635"
        return lambda: fusion.edit_distance(a, b)
    raise KeyError(name)


WORKLOADS = ["decode_ctc, 40-frame list", "fuse_candidates, 5 views",
             "edit_distance, 11 characters"]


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=200_000, help="calls per thread")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"{sys.version.split()[0]}, free-threaded build: "
          f"{bool(sysconfig.get_config_var('Py_GIL_DISABLED'))}, GIL enabled: {gil}, "
          f"{os.cpu_count()} processors")
    print(f"{'workload':32} {'1':>6} {'2':>6} {'4':>6} {'8':>6} {'8 proc':>7}   (x one thread)")
    for name in WORKLOADS:
        one = statistics.median(threads_rate(name, 1, args.calls) for _ in range(args.rounds))
        row = [statistics.median(threads_rate(name, n, args.calls) for _ in range(args.rounds))
               / one for n in (1, 2, 4, 8)]
        procs = statistics.median(process_rate(name, 8, args.calls)
                                  for _ in range(args.rounds)) / one
        print(f"{name:32} " + " ".join(f"{r:6.2f}" for r in row) + f" {procs:7.2f}")


if __name__ == "__main__":
    main()
