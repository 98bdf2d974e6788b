"""Scoring fusion on the rendered gate captures that a real recogniser read
(tests/data/fusion/trocr_gate.json, written by evaluation/gate_captures.py).

Three ways of reading a capture, each with the acceptance rule its
documentation gives:

- ``fuse``: `fusion.fuse` on the views as the recogniser wrote them; a
  reading is accepted when it conforms, its mode fused or read views (not
  "no_consensus", "empty" or "fallback") and its confidence is above the
  threshold (more than half of the readable views' weight for 0.5).  Accepted with views in `dissent` it is *flagged*.
- ``fuse_candidates``: the caller's usual cleaning first (upper-cased, blanks
  stripped, each text kept once, best first), then `fuse_candidates`;
  accepted when it conforms in mode "candidate_sum" or "single_view" at a
  confidence of at least its threshold.
- ``best_view``: the first choice of the most confident view, cleaned as
  above, accepted when it passes the check digit.

A valid capture is read right when the accepted text is its number; a
capture whose painted check digit is wrong has no right reading (any
accepted number is wrong); a mixed capture (one view shows another
container) is right when refused or flagged, and *silently fused* when a
number is accepted without a word about the other view.
"""

from __future__ import annotations

import json
import math
import os

from velkor import fusion, iso6346

DATA = os.path.join(os.path.dirname(__file__), "data", "fusion", "trocr_gate.json")

# The documented thresholds: fuse's confidence must exceed 0.5 (more than
# half of the readable views for the answer); fuse_candidates' must reach
# 0.5 (its docs give none; the middle of its range).
FUSE_THRESHOLD = 0.5
CANDIDATES_THRESHOLD = 0.5

# Bands closed above, as the threshold is exceeded: (0.5, 0.6] is the first
# band a threshold of 0.5 accepts.
BANDS = [(0.0, 0.2), (0.2, 0.4), (0.4, 0.5), (0.5, 0.6), (0.6, 0.8), (0.8, 1.0)]


def load(path: str = DATA) -> dict:
    with open(path) as f:
        return json.load(f)


def views_of(capture: dict, score: int = 1) -> list:
    """The capture's views as fuse takes them: (text, score) tuples, score 1
    the summed log probability, 2 the length-normalised beam score."""
    return [[(c[0], c[score]) for c in v["candidates"]] or None for v in capture["views"]]


def caller_clean(view):
    """What a caller does before fuse_candidates: upper-case, strip blanks,
    keep each text once (its best score), best first."""
    if not view:
        return None
    best = {}
    for text, lp in view:
        t = "".join(text.upper().split())
        if t and (t not in best or lp > best[t]):
            best[t] = lp
    out = sorted(best.items(), key=lambda kv: -kv[1])
    return out or None


def read_fuse(capture, score=1, threshold=FUSE_THRESHOLD):
    r = fusion.fuse(views_of(capture, score), "container_no")
    accepted = (r.conforms and r.mode not in ("no_consensus", "empty", "fallback")
                and r.confidence > threshold)
    return {"text": r.text, "accepted": accepted, "flagged": bool(r.dissent),
            "confidence": r.confidence, "mode": r.mode, "result": r}


def read_fuse_candidates(capture, score=1, threshold=CANDIDATES_THRESHOLD):
    views = [caller_clean(v) for v in views_of(capture, score)]
    text, confidence, conforms, mode = fusion.fuse_candidates(views, "container_no")
    accepted = bool(conforms) and mode in ("candidate_sum", "single_view") and confidence >= threshold
    return {"text": text, "accepted": accepted, "flagged": False, "confidence": confidence,
            "mode": mode}


def docs_clean(view):
    """The cleaning the docs describe for fuse_candidates: normalize, repair
    look-alikes, keep each text once (its best score), best first."""
    if not view:
        return None
    best = {}
    for text, lp in view:
        t = iso6346.normalize(text)
        if not iso6346.is_valid(t):
            t = iso6346.repair(t)[0] or t
        if t and (t not in best or lp > best[t]):
            best[t] = lp
    return sorted(best.items(), key=lambda kv: -kv[1]) or None


def read_fuse_candidates_repaired(capture, score=1, threshold=CANDIDATES_THRESHOLD):
    views = [docs_clean(v) for v in views_of(capture, score)]
    text, confidence, conforms, mode = fusion.fuse_candidates(views, "container_no")
    accepted = bool(conforms) and mode in ("candidate_sum", "single_view") and confidence >= threshold
    return {"text": text, "accepted": accepted, "flagged": False, "confidence": confidence,
            "mode": mode}


def read_best_view(capture, score=1, threshold=None):
    best = None
    for view in views_of(capture, score):
        view = caller_clean(view)
        if view and (best is None or view[0][1] > best[1]):
            best = view[0]
    if best is None:
        return {"text": "", "accepted": False, "flagged": False, "confidence": 0.0, "mode": "empty"}
    return {"text": best[0], "accepted": iso6346.is_valid(best[0]), "flagged": False,
            "confidence": math.exp(min(best[1], 0.0)), "mode": "single_view"}


def odd_view_unread(capture) -> bool:
    """Whether the view that shows the other container read nothing that
    could be a container number (fuse's judgement of each view alone)."""
    for v in capture["views"]:
        if v["shows"] == capture["other"]:
            view = [(t, lp) for t, lp, _ in v["candidates"]] or None
            return fusion.fuse([view], "container_no").mode == "empty"
    return True


READERS = {"fuse_candidates": read_fuse_candidates,
           "fuse_candidates, normalize and repair": read_fuse_candidates_repaired,
           "fuse": read_fuse, "best_view": read_best_view}


def score(data: dict, reader, **kw) -> dict:
    """Counts of outcomes by kind of capture."""
    s = {"valid": 0, "valid_right": 0, "valid_wrong": 0, "valid_refused": 0,
         "bad_check": 0, "bad_check_accepted": 0,
         "mixed": 0, "mixed_refused": 0, "mixed_flagged": 0, "mixed_silent": 0,
         "mixed_odd_unread": 0,
         "accepted_right": 0, "accepted_wrong": 0, "refused": 0, "records": []}
    for c in data["captures"]:
        out = reader(c, **kw)
        kind = c["kind"]
        right = out["accepted"] and kind == "valid" and out["text"] == c["truth"]
        if kind.startswith("mixed"):
            s["mixed"] += 1
            if not out["accepted"]:
                s["mixed_refused"] += 1
            elif out["flagged"]:
                s["mixed_flagged"] += 1
            elif out["text"] == c["truth"] and odd_view_unread(c):
                # The view of the other container read nothing a number
                # could be made of: what was fused is all one container's.
                s["mixed_odd_unread"] += 1
            else:
                s["mixed_silent"] += 1
            # Fused to the majority's number with the other view named is a
            # right reading; anything else accepted is wrong.
            right = (out["accepted"] and out["text"] == c["truth"]
                     and (out["flagged"] or odd_view_unread(c)))
        elif kind == "bad_check":
            s["bad_check"] += 1
            s["bad_check_accepted"] += out["accepted"]
        else:
            s["valid"] += 1
            s["valid_right"] += right
            s["valid_wrong"] += out["accepted"] and not right
            s["valid_refused"] += not out["accepted"]
        if out["accepted"]:
            s["accepted_right" if right else "accepted_wrong"] += 1
        else:
            s["refused"] += 1
        s["records"].append((c, out, right))
    return s


def bands(records, key="confidence"):
    """(low, high, readings, right) for each confidence band of the readings
    that conform and were fused (the caller's threshold decides among them)."""
    rows = []
    for lo, hi in BANDS:
        n = right = 0
        for c, out, _ in records:
            if out["mode"] in ("no_consensus", "empty", "fallback"):
                continue
            if not (lo < out[key] <= hi or lo == out[key] == 0.0):
                continue
            if not iso6346.is_valid(out["text"]):
                continue
            n += 1
            right += (out["text"] == c["truth"] and c["kind"] == "valid"
                      or c["kind"].startswith("mixed") and out["text"] == c["truth"]
                      and (out["flagged"] or odd_view_unread(c)))
        rows.append((lo, hi, n, right))
    return rows
