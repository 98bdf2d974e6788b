"""The evaluation table: fuse_candidates (after the caller's usual cleaning),
fuse, and the best single view, on the rendered gate captures a real
recogniser read (tests/data/fusion/trocr_gate.json).

    PYTHONPATH=build/dev/pkg python evaluation/report.py [--threshold 0.5] [--data FILE]

No model is needed: the candidate lists are in the data file.
"""

from __future__ import annotations

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import fusion_eval  # noqa: E402


def table(data, threshold, score_field):
    rows = []
    for name, reader in fusion_eval.READERS.items():
        kw = {"score": score_field}
        if name == "fuse":
            kw["threshold"] = threshold
        s = fusion_eval.score(data, reader, **kw)
        rows.append((name, s))
    head = ("reading", "valid right", "valid wrong", "valid refused", "bad check accepted",
            "mixed refused", "mixed flagged", "mixed, other view unread", "mixed silent",
            "accepted right", "accepted wrong")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for name, s in rows:
        print(f"| {name} | {s['valid_right']}/{s['valid']} | {s['valid_wrong']} | "
              f"{s['valid_refused']} | {s['bad_check_accepted']}/{s['bad_check']} | "
              f"{s['mixed_refused']}/{s['mixed']} | {s['mixed_flagged']} | {s['mixed_odd_unread']} | "
              f"{s['mixed_silent']} | "
              f"{s['accepted_right']} | {s['accepted_wrong']} |")
    return dict(rows)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default=fusion_eval.DATA)
    ap.add_argument("--threshold", type=float, default=fusion_eval.FUSE_THRESHOLD)
    ap.add_argument("--details", action="store_true", help="one line per capture for fuse")
    args = ap.parse_args(argv)
    data = fusion_eval.load(args.data)
    kinds = {}
    for c in data["captures"]:
        kinds[c["kind"]] = kinds.get(c["kind"], 0) + 1
    n_views = sum(len(c["views"]) for c in data["captures"])
    print(f"{len(data['captures'])} captures, {n_views} views read by {data['model']} "
          f"({', '.join(f'{k} {v}' for k, v in sorted(kinds.items()))})")
    print(f"fuse accepted at confidence > {args.threshold}\n")
    print("Summed log probabilities (the convention both functions expect):\n")
    rows = table(data, args.threshold, 1)
    print("\nLength-normalised beam scores passed as they are:\n")
    table(data, args.threshold, 2)

    for name in ("fuse", "fuse_candidates"):
        print(f"\n{name}: readings that conform, by confidence band (summed log probabilities)\n")
        print("| confidence | readings | right | share right |")
        print("|---|---|---|---|")
        for lo, hi, n, right in fusion_eval.bands(rows[name]["records"]):
            share = f"{right / n:.2f}" if n else "-"
            band = f"0 to {hi:.1f}" if lo == 0 else f"above {lo:.1f} to {hi:.1f}"
            print(f"| {band} | {n} | {right} | {share} |")

    if args.details:
        print()
        for c, out, right in rows["fuse"]["records"]:
            r = out["result"]
            print(f"{c['id']} {c['kind']:16} {c['truth']} -> {r.text:12} {r.mode:15} "
                  f"{r.confidence:.2f} ok={r.conforms!s:5} acc={out['accepted']!s:5} "
                  f"right={right!s:5} read={r.read}/{r.views} sup={r.support} first={r.first} "
                  f"dissent={r.dissent} unreadable={r.unreadable}")


if __name__ == "__main__":
    main()
