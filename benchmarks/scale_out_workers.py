"""Throughput of the scaling-out example on a local cluster of 1 worker
process against one of 4, on an archive of the sample capture:

    python benchmarks/scale_out_workers.py [--folders 400] [--per-task 16] [--rounds 7]

Both clusters are started first and stay up; the rounds alternate between
them, and each reports its median captures a second and the median of the
per-round ratios.  Needs Dask's distributed (pip install 'velkor[scale]')."""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
# The workers import the example from their path too.
os.environ["PYTHONPATH"] = os.pathsep.join([str(ROOT / "examples"), *filter(None, sys.path)])

import scale_out  # noqa: E402


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folders", type=int, default=400)
    parser.add_argument("--per-task", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args(argv)
    from distributed import Client, LocalCluster

    sample = str(ROOT / "examples" / "data")
    archive = [sample] * args.folders
    tokenizer = scale_out.Tokenizer.from_dataset(sample)
    sizes = (1, 4)
    clusters = {n: LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                dashboard_address=":0") for n in sizes}
    clients = {n: Client(c) for n, c in clusters.items()}
    rates: dict[int, list[float]] = {n: [] for n in sizes}
    try:
        for client in clients.values():  # warm up: imports, the tokenizer sent
            scale_out.read_archive(client, archive[:args.per_task * 4], tokenizer, args.per_task)
        for _ in range(args.rounds):
            for n, client in clients.items():
                start = time.perf_counter()
                readings = scale_out.read_archive(client, archive, tokenizer, args.per_task)
                rates[n].append(len(readings) / (time.perf_counter() - start))
    finally:
        for client in clients.values():
            client.close()
        for cluster in clusters.values():
            cluster.close()
    captures = len(readings)
    print(f"{captures} captures ({args.folders} folders, {args.per_task} a task), "
          f"{args.rounds} interleaved rounds, on {os.cpu_count()} processors")
    for n in sizes:
        print(f"  {n} worker process{'es' if n > 1 else ''}: median "
              f"{statistics.median(rates[n]):,.0f} captures/s "
              f"(from {min(rates[n]):,.0f} to {max(rates[n]):,.0f})")
    ratios = [b / a for a, b in zip(rates[1], rates[4])]
    print(f"  4 against 1: median {statistics.median(ratios):.2f} "
          f"(from {min(ratios):.2f} to {max(ratios):.2f})")
    one = statistics.median(rates[1])
    print(f"  one process without a cluster: ", end="")
    start = time.perf_counter()
    scale_out.read_batch(archive, tokenizer)
    print(f"{captures / (time.perf_counter() - start):,.0f} captures/s "
          f"(the 1-worker cluster: {one:,.0f})")


if __name__ == "__main__":
    main(sys.argv[1:])
