"""has_consensus, fuse_candidates and group_key against the same rules
written in plain Python (with the real velkor.iso6346 behind _spec_ok)."""

from __future__ import annotations

import collections
import math
import random

import bench_edit_distance
import reference
from fusion_eval import caller_clean
from harness import compare
from velkor import fusion, iso6346


# ---- the plain-Python formulation -----------------------------------------------

plain_edit_distance = reference.edit_distance


plain_spec_ok = reference.spec_ok
plain_has_consensus = reference.has_consensus


def plain_fuse_candidates(views, category, registry=None, require_consensus=True, max_ratio=0.3):
    nonempty = [v for v in views if v]
    if not nonempty:
        return "", 0.0, False, "empty"
    if len(nonempty) == 1:
        for text, lp in nonempty[0]:
            if plain_spec_ok(category, text, registry):
                return text, math.exp(min(lp, 0.0)), True, "single_view"
        text, lp = nonempty[0][0]
        return text, math.exp(min(lp, 0.0)), False, "single_view"
    if require_consensus and not plain_has_consensus(views, max_ratio):
        text, lp = max(nonempty, key=lambda v: v[0][1])[0]
        return (text, math.exp(min(lp, 0.0)), plain_spec_ok(category, text, registry),
                "no_consensus")
    score = collections.defaultdict(float)
    seen_in = collections.Counter()
    for v in nonempty:
        best = v[0][1]
        for text, lp in v:
            score[text] += lp - best
            seen_in[text] += 1
    n_views = len(nonempty)
    ranked = sorted(score.items(), key=lambda kv: -(kv[1] - 3.0 * (n_views - seen_in[kv[0]])))
    for text, s in ranked:
        if plain_spec_ok(category, text, registry):
            return text, min(math.exp(s / max(seen_in[text], 1)), 1.0), True, "candidate_sum"
    lengths = collections.Counter(len(v[0][0]) for v in nonempty)
    L = lengths.most_common(1)[0][0]
    if L == 0:
        text, lp = max(nonempty, key=lambda v: v[0][1])[0]
        return text, math.exp(min(lp, 0.0)), plain_spec_ok(category, text, registry), "fallback"
    votes = [collections.defaultdict(float) for _ in range(L)]
    for v in nonempty:
        text, lp = v[0]
        if len(text) != L:
            continue
        w = math.exp(min(lp, 0.0))
        for i, ch in enumerate(text):
            votes[i][ch] += w
    chars, shares = [], []
    for table in votes:
        ch, wt = max(table.items(), key=lambda kv: kv[1])
        total = sum(table.values())
        chars.append(ch)
        shares.append(wt / total if total else 0.0)
    voted = "".join(chars)
    return (voted, sum(shares) / L, plain_spec_ok(category, voted, registry),
            "positional_vote")


def plain_group_key(file_name):
    import os
    import re

    stem = os.path.splitext(os.path.basename(file_name))[0]
    m = re.match(r"([^-]+-[^-]+)", stem)
    return m.group(1) if m else stem


# ---- workloads ----------------------------------------------------------------

TRUE_NUMBER = "TEMU3108252"
LOOKALIKE = {"0": "O", "1": "I", "2": "Z", "3": "8", "5": "S", "8": "B", "U": "V", "M": "N",
             "E": "F", "T": "I"}


def _misread(rng, text, k):
    chars = list(text)
    for i in rng.sample(range(len(chars)), k):
        chars[i] = LOOKALIKE.get(chars[i], "X")
    return "".join(chars)


def _views(rng, n_views=5, n_candidates=10):
    """Beam lists of one container: most views misread a character or two
    first, the true number sits near the top of each list."""
    views = []
    for _ in range(n_views):
        texts = [_misread(rng, TRUE_NUMBER, rng.choice((1, 1, 2)))]
        texts.append(TRUE_NUMBER if rng.random() < 0.8 else _misread(rng, TRUE_NUMBER, 1))
        while len(texts) < n_candidates:
            t = _misread(rng, TRUE_NUMBER, rng.choice((1, 2, 3)))
            if t not in texts:
                texts.append(t)
        lps = sorted((-rng.uniform(0.01, 4.0) for _ in texts), reverse=True)
        views.append(list(zip(texts, lps)))
    return views


def _file_names(rng, n=64):
    cams = ["AH", "AS", "LB", "LF", "RF"]
    return [f"/srv/gate/2024-06-{rng.randrange(1, 29):02d}/lane{rng.randrange(1, 9)}/"
            f"{rng.randrange(1, 9)}-{rng.randrange(10 ** 8, 10 ** 9)}-OCR-{rng.choice(cams)}-"
            f"A{rng.randrange(1, 20):02d}.jpg" for _ in range(n)]


def _real_capture():
    import json
    import os

    path = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "fusion",
                        "trocr_gate.json")
    with open(path) as f:
        data = json.load(f)
    for c in data["captures"]:
        if c["kind"] == "valid" and len(c["views"]) == 5:
            return [[(t, lp) for t, lp, _ in v["candidates"]] or None for v in c["views"]]
    raise AssertionError("no five-view capture")


def run():
    rng = random.Random(6346)
    five = _views(rng)
    refused = [[("GLDU2298153", -0.1), ("GLDU2290153", -1.2)],
               [("EITU0316625", -0.2), ("EITU0316626", -0.9)],
               [("GLDU2298158", -0.3), ("GLDU2298153", -0.6)]]
    consensus = [v[:1] for v in five]
    names = _file_names(rng)

    cases = [
        ("has_consensus: five 11-character views",
         lambda: fusion.has_consensus(consensus), lambda: plain_has_consensus(consensus)),
        ("fuse_candidates: 5 views x 10 candidates, stage 1 (container_no)",
         lambda: fusion.fuse_candidates(five, "container_no"),
         lambda: plain_fuse_candidates(five, "container_no")),
        # Stage 2 tries every distinct text against the rule first; with
        # "serial" that is one regular-expression match per text, a cost both
        # sides pay alike.
        ("fuse_candidates: 5 views x 10 candidates, stage 2 vote (iso_type, no gate)",
         lambda: fusion.fuse_candidates(five, "iso_type", None, False),
         lambda: plain_fuse_candidates(five, "iso_type", None, False)),
        ("fuse_candidates: 5 views x 10 candidates, stage 2 vote (serial, no gate)",
         lambda: fusion.fuse_candidates(five, "serial", None, False),
         lambda: plain_fuse_candidates(five, "serial", None, False)),
        ("fuse_candidates: three views refused by the gate",
         lambda: fusion.fuse_candidates(refused, "container_no"),
         lambda: plain_fuse_candidates(refused, "container_no")),
        ("group_key: 64 gate file names with directories",
         lambda: [fusion.group_key(n) for n in names],
         lambda: [plain_group_key(n) for n in names]),
    ]
    # fuse against fuse_candidates on the same views: the clean lists above,
    # and the first capture of the real recogniser's evaluation as it wrote
    # it (fuse_candidates after the caller's cleaning, fuse on the raw texts).
    raw = _real_capture()
    cleaned = [caller_clean(v) for v in raw]
    fuse_rows = [
        ("fuse vs fuse_candidates: 5 views x 10 clean candidates (container_no)",
         {"fuse": lambda: fusion.fuse(five, "container_no"),
          "fuse_candidates": lambda: fusion.fuse_candidates(five, "container_no")}),
        ("fuse vs fuse_candidates: a real recogniser's 5 views x 5 beams",
         {"fuse (raw texts)": lambda: fusion.fuse(raw, "container_no"),
          "fuse_candidates (cleaned)": lambda: fusion.fuse_candidates(cleaned, "container_no"),
          "caller's cleaning + fuse_candidates":
              lambda: fusion.fuse_candidates([caller_clean(v) for v in raw], "container_no")}),
        ("fuse vs fuse_candidates: three views of two containers",
         {"fuse": lambda: fusion.fuse(refused, "container_no"),
          "fuse_candidates": lambda: fusion.fuse_candidates(refused, "container_no")}),
    ]
    rows = []
    for name, contenders in fuse_rows:
        rows += compare(name, contenders)
    for name, ours, plain in cases:
        a, b = ours(), plain()
        if isinstance(a, tuple):
            assert a[0] == b[0] and a[2:] == b[2:] and math.isclose(a[1], b[1]), (a, b)
        else:
            assert a == b, (a, b)
        rows += compare(name, {"velkor": ours, "plain python": plain})
    assert fusion.fuse_candidates(five, "container_no")[3] == "candidate_sum"
    assert fusion.fuse_candidates(five, "serial", None, False)[3] == "positional_vote"
    assert fusion.fuse_candidates(five, "iso_type", None, False)[3] == "positional_vote"
    assert fusion.fuse_candidates(refused, "container_no")[3] == "no_consensus"
    # The gate over long views needs only whether each distance is within
    # the limit; against the same gate over the peers' bounded distance.
    rows += bench_edit_distance.gate_rows(bench_edit_distance.peers())
    return rows
