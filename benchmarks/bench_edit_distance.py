"""edit_distance against the native Levenshtein libraries and the plain
two-row table in Python."""

from __future__ import annotations

import random

import reference
from harness import compare
from velkor import fusion


two_row = reference.edit_distance


def _peers():
    peers = {}
    try:
        from rapidfuzz.distance import Levenshtein as rf
        peers["rapidfuzz"] = rf.distance
    except ImportError:
        pass
    try:
        import Levenshtein
        peers["Levenshtein"] = Levenshtein.distance
    except ImportError:
        pass
    try:
        import editdistance
        peers["editdistance"] = editdistance.eval
    except ImportError:
        pass
    return peers


def _text(rng, n, alphabet):
    return "".join(rng.choice(alphabet) for _ in range(n))


def _mutate(rng, s, k, alphabet):
    s = list(s)
    for _ in range(k):
        i = rng.randrange(len(s))
        s[i] = rng.choice(alphabet)
    return "".join(s)


def workloads():
    rng = random.Random(6346)
    latin = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    wide = "가나다라마바사아자차카타파하" + "\U0001F6A2\U0001F69A\U0001F3ED"
    long200 = _text(rng, 200, latin)
    long2000 = _text(rng, 2000, latin)
    uni = _text(rng, 40, wide)
    return [
        ("11-character container numbers", "UACU8365635", "UACU8361635"),
        ("4-character size codes", "22G1", "45G1"),
        ("200-character texts", long200, _mutate(rng, long200, 20, latin)),
        ("2,000-character texts", long2000, _mutate(rng, long2000, 200, latin)),
        ("non-Latin (2- and 4-byte) code points", uni, _mutate(rng, uni, 5, wide)),
    ]


def run():
    rows = []
    peers = _peers()
    for name, a, b in workloads():
        contenders = {"velkor": lambda a=a, b=b: fusion.edit_distance(a, b)}
        for pname, fn in peers.items():
            assert fn(a, b) == fusion.edit_distance(a, b), pname
            contenders[pname] = lambda fn=fn, a=a, b=b: fn(a, b)
        if len(a) <= 200:
            contenders["python two-row"] = lambda a=a, b=b: two_row(a, b)
        rows += compare(name, contenders)
    return rows
