"""Tokenizer encoding and decoding against the same rules in plain Python and
a numpy-vectorised greedy decode."""

from __future__ import annotations

import random

import reference
from harness import compare
from velkor.charset import BLANK, Tokenizer

SET = "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"


PlainTokenizer = reference.Tokenizer


def numpy_decoders(charset):
    import numpy as np

    table = np.array([0] + [ord(c) for c in charset], dtype=np.uint32)

    def greedy(a):
        a = np.asarray(a)
        keep = np.empty(a.shape, dtype=bool)
        keep[:1] = True
        np.not_equal(a[1:], a[:-1], out=keep[1:])
        keep &= a != BLANK
        return table[a[keep]].tobytes().decode("utf-32-le")

    def plain(a):
        a = np.asarray(a)
        return table[a[a != BLANK]].tobytes().decode("utf-32-le")

    return plain, greedy


def frames(tok, rng, n):
    """Recogniser output: each character held for a few frames, blanks
    between, readings of container numbers one after another."""
    out = []
    while len(out) < n:
        number = "".join(rng.choice("ABCDEFGHIJKLMNOPRSTUVWXYZ") for _ in range(3)) + "U"
        number += "".join(rng.choice("0123456789") for _ in range(7))
        for k in tok.encode(number):
            out += [k] * rng.randint(1, 3) + [BLANK] * rng.randint(0, 2)
        out += [BLANK] * rng.randint(2, 8)
    return out[:n]


def run():
    rng = random.Random(3)
    ours = Tokenizer(SET)
    plain = PlainTokenizer(SET)
    try:
        import numpy as np
        np_plain, np_greedy = numpy_decoders(SET)
    except ImportError:
        np = None

    reading = frames(ours, rng, 40)
    inputs = [("40-frame list", reading)]
    if np is not None:
        big = np.array(frames(ours, rng, 1_000_000), dtype=np.int64)
        inputs += [("1,000,000-frame int64 array", big),
                   ("1,000,000-frame int32 array", big.astype(np.int32))]

    rows = []
    for label, data in inputs:
        assert ours.decode_ctc(data) == plain.decode_ctc(data)
        assert ours.decode(data) == plain.decode(data)
        for method, numpy_fn in (("decode_ctc", np and np_greedy), ("decode", np and np_plain)):
            contenders = {
                "velkor": lambda f=getattr(ours, method), d=data: f(d),
                "plain Python": lambda f=getattr(plain, method), d=data: f(d),
            }
            if numpy_fn is not None:
                assert numpy_fn(data) == getattr(ours, method)(data)
                contenders["numpy vectorised"] = lambda f=numpy_fn, d=data: f(d)
            rounds = 15 if len(data) < 1000 else 7
            rows += compare(f"{method}, {label}", contenders, rounds=rounds)

    text = "TEMU3108252"
    assert ours.encode(text) == plain.encode(text)
    rows += compare("encode, 11 characters", {
        "velkor": lambda: ours.encode(text),
        "plain Python": lambda: plain.encode(text),
    })
    return rows
