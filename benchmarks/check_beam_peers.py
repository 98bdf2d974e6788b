"""How our beam search's candidate lists compare with the peers' on shared
cases (not a test: the peers' searches are not ours, and differ by design).

    python benchmarks/check_beam_peers.py [CASES]

pyctcdecode (no language model, pruning off) returns scored beams, compared
text by text with ours; fast-ctc-decode (no pruning) returns its best text
only.  Prints, per kind of crop, how often the best texts agree, how often
the whole candidate lists hold the same texts in the same order, and the
largest difference between the log-probabilities given to the same text."""

from __future__ import annotations

import logging
import math
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from bench_beam import SET, peers, recogniser_crops  # noqa: E402
from velkor.charset import Tokenizer  # noqa: E402


def kinds(rng, n):
    yield "recogniser-like", recogniser_crops(np, rng, n)
    flat = rng.standard_normal((n, 40, 36)) * 0.5
    flat -= np.log(np.exp(flat).sum(axis=2, keepdims=True))
    yield "flat", flat.astype(np.float32)


def main(argv):
    n = int(argv[0]) if argv else 200
    logging.disable(logging.WARNING)
    fast, pyctc = peers(np)
    if fast is None or pyctc is None:
        sys.exit("needs fast-ctc-decode and pyctcdecode (pip install '.[bench]')")
    tok = Tokenizer(SET)
    alphabet = ["_"] + list(SET)
    rng = np.random.default_rng(6)
    for kind, crops in kinds(rng, n):
        best_fast = best_pyctc = same_list = 0
        worst = 0.0
        for lp in crops:
            ours = tok.beam_search(lp, 10)
            theirs = [(b[0], b[3]) for b in pyctc.decode_beams(
                lp, beam_width=10, beam_prune_logp=-1e9, token_min_logp=-1e9)]
            text, _ = fast.beam_search(np.exp(lp), alphabet, beam_size=10,
                                       beam_cut_threshold=0.0)
            best_fast += text == ours[0][0]
            best_pyctc += theirs[0][0] == ours[0][0]
            same_list += [t for t, _ in theirs] == [t for t, _ in ours]
            mine = dict(ours)
            for t, p in theirs:
                if t in mine:
                    worst = max(worst, abs(p - mine[t]))
        print(f"{kind} crops ({n}): best text as fast-ctc-decode's {best_fast}/{n}, "
              f"as pyctcdecode's {best_pyctc}/{n}; same list as pyctcdecode's "
              f"{same_list}/{n}; largest log p difference on a shared text "
              f"{worst:.3g}{'' if math.isfinite(worst) else ' (inf)'}")


if __name__ == "__main__":
    main(sys.argv[1:])
