"""edit_distance against the native Levenshtein libraries, side by side in
one run, and the plain two-row table in Python for the short texts.

Workloads: the short calls the gate makes, similar texts (a tenth of the
characters changed) and unrelated texts from 100 to 100,000 characters in
ASCII and in Hangul (the hashed pattern tables), unrelated Hangul and astral
texts either side of where the whole-table pass turns to stripes, lists of
ints, and the consensus gate over long views (a bounded distance)."""

from __future__ import annotations

import random

import reference
from harness import compare
from velkor import fusion


two_row = reference.edit_distance

ASCII = "".join(chr(c) for c in range(33, 127))
HANGUL = "".join(chr(0xAC00 + i) for i in range(11172))


def peers():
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
        import polyleven
        peers["polyleven"] = polyleven.levenshtein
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
    uni = _text(rng, 40, wide)
    long2000 = _text(rng, 2000, latin)
    rows = [
        ("11-character container numbers", "UACU8365635", "UACU8361635"),
        ("4-character size codes", "22G1", "45G1"),
        ("2,000-character texts", long2000, _mutate(rng, long2000, 200, latin)),
        ("non-Latin (2- and 4-byte) code points", uni, _mutate(rng, uni, 5, wide)),
    ]
    for script, alphabet in (("ASCII", ASCII), ("Hangul", HANGUL)):
        for n in (100, 1000, 10_000, 100_000):
            a = _text(rng, n, alphabet)
            rows.append((f"{script}, {n:,} characters, similar (10% changed)", a,
                         _mutate(rng, a, n // 10, alphabet)))
            if n <= 10_000 or script == "Hangul":
                rows.append((f"{script}, {n:,} characters, unrelated", a, _text(rng, n, alphabet)))
    # Past about 15,000 random Hangul characters the dense rows of the whole
    # pattern no longer fit their budget and the whole-table pass runs in
    # stripes.
    astral = "".join(chr(0x1F000 + i) for i in range(4096))
    for script, alphabet in (("Hangul", HANGUL), ("astral", astral)):
        for n in (15_000, 20_000):
            rows.append((f"{script}, {n:,} characters, unrelated", _text(rng, n, alphabet),
                         _text(rng, n, alphabet)))
    ints = [rng.randrange(10 ** 6) for _ in range(50_000)]
    near = list(ints)
    near[100], near[30_000] = -1, -2
    rows.append(("two lists of 50,000 ints, two edits apart", ints, near))
    return rows


def gate_workloads():
    """Two long views: the gate needs only whether the distance is within
    max(1, int(len * 0.3))."""
    rng = random.Random(13)
    a = _text(rng, 10_000, ASCII)
    return [
        ("gate, two 10,000-character views that agree", a, _mutate(rng, a, 300, ASCII)),
        ("gate, two 10,000-character views that differ", a, _text(rng, 10_000, ASCII)),
    ]


def run():
    rows = []
    peers_ = peers()
    for name, a, b in workloads():
        contenders = {"velkor": lambda a=a, b=b: fusion.edit_distance(a, b)}
        expected = fusion.edit_distance(a, b)
        for pname, fn in peers_.items():
            if isinstance(a, list) and pname not in ("rapidfuzz", "Levenshtein"):
                continue  # the others take strings only
            if pname == "editdistance" and len(a) > 10_000:
                continue  # minutes a call
            assert fn(a, b) == expected, pname
            contenders[pname] = lambda fn=fn, a=a, b=b: fn(a, b)
        if len(a) <= 200:
            contenders["python two-row"] = lambda a=a, b=b: two_row(a, b)
        rows += compare(name, contenders)
    rows += gate_rows(peers_)
    return rows


def gate_rows(peers):
    rows = []
    for name, a, b in gate_workloads():
        views = [[(a, -0.1)], [(b, -0.2)]]
        limit = max(1, int(len(a) * 0.3))
        agree = fusion.edit_distance(a, b) <= limit
        assert fusion.has_consensus(views) == agree
        contenders = {
            "velkor has_consensus": lambda views=views: fusion.has_consensus(views),
            "velkor edit_distance <= limit": lambda a=a, b=b: fusion.edit_distance(a, b) <= limit,
        }
        if "rapidfuzz" in peers:
            from rapidfuzz.distance import Levenshtein as rf
            assert (rf.distance(a, b, score_cutoff=limit) <= limit) == agree
            contenders["rapidfuzz, score_cutoff=limit"] = (
                lambda a=a, b=b: rf.distance(a, b, score_cutoff=limit) <= limit)
        rows += compare(name, contenders)
    return rows
