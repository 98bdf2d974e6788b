"""Re-reading an archive of gate captures on a Dask cluster.

    python examples/scale_out.py [FOLDER ...] [--scheduler ADDRESS] [--workers N]
                                 [--repeat K] [--per-task M]

Each FOLDER is a capture folder laid out like examples/data (charset.txt,
candidates.json, fragments.json, logprobs.json); without one, the sample
capture is read.  --repeat K reads the list K times over, which makes an
archive of the sample to measure with.  With --scheduler the work goes to
that cluster (tcp://host:8786; its workers need velkor installed and read
the folders at the paths given, so these must be on storage they share);
without it, to a local cluster of N worker processes.

A task is a batch of M folders, not a single call: a call of the modules
takes microseconds and a task's round trip through the scheduler about a
millisecond.  The tokenizer is sent to every worker once, and each task's
readings come back whole: tokenizers, MergeResult records and the tuples
of the modules pickle."""

from __future__ import annotations

import argparse
import array
import json
import pathlib
import sys
import time
from typing import Any, NamedTuple

from velkor import fusion, merge
from velkor.charset import Tokenizer
from velkor.merge import MergeResult

CATEGORY = "container_no"
# One threshold per mode that may be accepted, as the quickstart tunes them.
THRESHOLDS = {"candidate_sum": 0.8, "single_view": 0.6, "positional_vote": 0.9}


class Reading(NamedTuple):
    """What re-reading one capture gave."""
    folder: str
    capture: str
    verdict: str            # "accepted", "refused", "review" or "nothing read"
    number: str | None
    mode: str
    confidence: float
    merges: tuple[MergeResult, ...]   # the two-block numbers of its views


def load(folder: pathlib.Path, name: str) -> dict[str, Any]:
    path = folder / name
    if not path.exists():
        return {}
    data = json.loads(path.read_text(encoding="utf-8"))
    if not isinstance(data, dict):
        raise ValueError(f"{path}: expected an object keyed by image name")
    return data


def batch_of(crops: list[list[list[float]]], classes: int) -> tuple[memoryview, list[int]]:
    """The crops' rows as one float64 buffer (crops, frames, classes), the
    shorter ones padded, and their lengths."""
    lengths = [len(rows) for rows in crops]
    frames = max(lengths)
    flat = array.array("d")
    for rows in crops:
        for row in rows:
            flat.extend(row)
        flat.extend([0.0] * ((frames - len(rows)) * classes))
    return memoryview(flat).cast("B").cast("d", (len(crops), frames, classes)), lengths


class Fragment(NamedTuple):
    category: str
    text: str
    box: list[float]


def merged(blocks: list[dict[str, Any]]) -> tuple[MergeResult, ...]:
    """Every merge of one view's owner-code and serial blocks."""
    fragments = [Fragment(b["category"], b["text"], b["box"]) for b in blocks]
    return tuple(merge.merge_owner_serial(o.text, s.text)
                 for o, s in merge.pair_fragments(fragments))


def read_folder(folder: str, tokenizer: Tokenizer) -> list[Reading]:
    """Re-reads every capture of one folder: candidate lists made again from
    the recogniser's log-probabilities where they were kept (else those the
    archive holds), fused; numbers painted as two blocks merged per view,
    then fused."""
    root = pathlib.Path(folder)
    candidates = load(root, "candidates.json")
    fragments = load(root, "fragments.json")
    log_probs = load(root, "logprobs.json")
    captures: dict[str, list[str]] = {}
    for name in sorted(candidates.keys() | fragments.keys() | log_probs.keys()):
        captures.setdefault(fusion.group_key(name), []).append(name)

    readings = []
    for key, names in captures.items():
        views: list[list[tuple[str, float]] | None]
        if all(name in log_probs for name in names):
            batch, lengths = batch_of([log_probs[n] for n in names], tokenizer.num_classes)
            # One thread: the cluster's parallelism is its worker processes.
            found = tokenizer.beam_search_batch(batch, lengths, beam_width=10, top_k=3,
                                                workers=1)
            views = [view if view and view[0][0] else None for view in found]
        else:
            views = [[(str(t), float(lp)) for t, lp in candidates[n]] if n in candidates
                     else None for n in names]
        merges = tuple(m for n in names for m in merged(fragments.get(n, [])))
        number, confidence, conforms, mode = fusion.fuse_candidates(views, CATEGORY)
        if mode == "empty" and merges:
            # Merge each view, then fuse the numbers the rules accepted.
            two_blocks = [[(r.number, 0.0) for r in merged(fragments[n]) if r.ok] or None
                          for n in names if n in fragments]
            number, confidence, conforms, mode = fusion.fuse_candidates(two_blocks, CATEGORY)
        if mode == "empty":
            verdict = "nothing read"
        elif mode in THRESHOLDS and conforms and confidence >= THRESHOLDS[mode]:
            verdict = "accepted"
        elif mode == "no_consensus":
            verdict = "refused"
        else:
            verdict = "review"
        readings.append(Reading(folder, key, verdict, number if verdict == "accepted" else None,
                                mode, confidence, merges))
    return readings


def read_batch(folders: list[str], tokenizer: Tokenizer) -> list[Reading]:
    """One task: a batch of folders, read one after the other."""
    return [r for folder in folders for r in read_folder(folder, tokenizer)]


def read_archive(client, folders: list[str], tokenizer: Tokenizer,
                 per_task: int = 8) -> list[Reading]:
    """The folders' readings, in the folders' order, read on the client's
    cluster, per_task folders a task."""
    # Sent once to every worker, not once per task.
    [shared] = client.scatter([tokenizer], broadcast=True)
    batches = [folders[i:i + per_task] for i in range(0, len(folders), per_task)]
    futures = client.map(read_batch, batches, tokenizer=shared, pure=False)
    return [r for batch in client.gather(futures) for r in batch]


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="scale_out.py", description=__doc__.splitlines()[0])
    parser.add_argument("folders", nargs="*", metavar="FOLDER")
    parser.add_argument("--scheduler", metavar="ADDRESS")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--per-task", type=int, default=8)
    args = parser.parse_args(argv)
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        print("scale_out.py: needs Dask's distributed (pip install 'velkor[scale]')",
              file=sys.stderr)
        return 2
    sample = pathlib.Path(__file__).resolve().parent / "data"
    folders = [str(pathlib.Path(f).resolve()) for f in args.folders or [sample]] * args.repeat
    tokenizer = Tokenizer.from_dataset(folders[0])

    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=":0")
        client = Client(cluster)
    try:
        start = time.perf_counter()
        readings = read_archive(client, folders, tokenizer, args.per_task)
        seconds = time.perf_counter() - start
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    counts: dict[str, int] = {}
    for r in readings:
        counts[r.verdict] = counts.get(r.verdict, 0) + 1
    for r in readings[:len(readings) // args.repeat]:
        shown = r.number or "-"
        print(f"{r.capture:<14}{r.verdict:<14}{shown:<14}{r.mode} {r.confidence:.2f}")
    print(f"{len(readings)} captures from {len(folders)} folders in {seconds:.2f} s "
          f"({len(readings) / seconds:,.0f} captures/s): "
          + ", ".join(f"{n} {v}" for v, n in sorted(counts.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
