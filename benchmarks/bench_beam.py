"""From the recogniser's output to candidate lists: the CTC beam search
against fast-ctc-decode (native, no pruning), pyctcdecode (plain Python, no
language model, pruning off), flashlight-text's lexicon-free decoder (the
engine under torchaudio's ctc_decoder, no language model, no threshold) and
the plain statement the tests hold us to; labels of two characters (and a
tokenizer with special tokens emitting nothing, the blank last) against one
character a class, for beam_search and decode_ctc; a batch shared among
threads against one thread; and batch decoding against one decode_ctc call a
row and against copying the indices (the memory's own speed).

The worker count of the threaded rows is BENCH_WORKERS (default -1, every
processor)."""

from __future__ import annotations

import logging
import os
import random

import reference
from harness import compare
from velkor.charset import Tokenizer

SET = "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"


def recogniser_crops(np, rng, crops, frames=40, classes=36):
    """Log-probabilities shaped like a recogniser's on container numbers:
    each frame fairly sure of one class (a character held for a frame or
    two, blanks between), the rest of the mass spread thinly."""
    out = np.empty((crops, frames, classes), np.float32)
    for c in range(crops):
        best = []
        while len(best) < frames:
            k = int(rng.integers(1, classes))
            best += [k] * int(rng.integers(1, 3)) + [0] * int(rng.integers(0, 2))
        logits = rng.standard_normal((frames, classes)) * 1.5
        logits[np.arange(frames), best[:frames]] += 6.0
        m = logits.max(axis=1, keepdims=True)
        out[c] = logits - m - np.log(np.exp(logits - m).sum(axis=1, keepdims=True))
    return out


def peers(np):
    """(fast-ctc-decode's beam_search, pyctcdecode's decoder), each None
    when not installed."""
    try:
        import fast_ctc_decode
    except ImportError:
        fast_ctc_decode = None
    try:
        logging.disable(logging.WARNING)  # no language model: it says so
        from pyctcdecode import build_ctcdecoder
        decoder = build_ctcdecoder([""] + list(SET))
    except ImportError:
        decoder = None
    return fast_ctc_decode, decoder


def flashlight(beam_width, classes):
    """flashlight-text's lexicon-free CTC decoder over float32 rows, or None:
    the search torchaudio's ctc_decoder runs without a lexicon or LM."""
    try:
        from flashlight.lib.text import decoder as fl
    except ImportError:
        return None
    opts = fl.LexiconFreeDecoderOptions(beam_size=beam_width, beam_size_token=classes,
                                        beam_threshold=1e30, lm_weight=0.0, sil_score=0.0,
                                        log_add=True, criterion_type=fl.CriterionType.CTC)
    # The silence token is one no frame favours; the blank is class 0.
    return fl.LexiconFreeDecoder(opts, fl.ZeroLM(), classes - 1, 0, [])


def run():
    import numpy as np

    rng = np.random.default_rng(24)
    tok = Tokenizer(SET)
    workers = int(os.environ.get("BENCH_WORKERS", "-1"))
    fast, pyctc = peers(np)
    alphabet = ["_"] + list(SET)

    one = recogniser_crops(np, rng, 1)[0]
    probs = np.exp(one)
    plain = reference.ctc_beam_search
    rows_f64 = one.astype(np.float64).tolist()
    labels = [""] + list(SET)
    assert tok.beam_search(one) == plain(labels, rows_f64, 10)
    contenders = {
        "velkor": lambda: tok.beam_search(one, 10),
        "plain Python": lambda: plain(labels, rows_f64, 10),
    }
    if fast is not None:
        contenders["fast-ctc-decode, no pruning"] = (
            lambda: fast.beam_search(probs, alphabet, beam_size=10, beam_cut_threshold=0.0))
    if pyctc is not None:
        contenders["pyctcdecode, pruning off"] = (
            lambda: pyctc.decode_beams(one, beam_width=10, beam_prune_logp=-1e9,
                                       token_min_logp=-1e9))
    fl = flashlight(10, 36)
    if fl is not None:
        c_one = np.ascontiguousarray(one, np.float32)
        contenders["flashlight-text lexicon-free, no threshold"] = (
            lambda: fl.decode(c_one.ctypes.data, c_one.shape[0], c_one.shape[1]))
    rows = compare("beam_search, 40 frames x 36 classes, beam width 10", contenders, rounds=9)

    # Labels: two characters a class, and a model's own classes (specials
    # emitting nothing, the blank last) against one character a class, on
    # the same rows.
    two = Tokenizer.from_labels([""] + [c + c.lower() for c in SET])
    specials = Tokenizer.from_labels(list(SET[:-2]) + ["", "", "<blank>"], blank=-1)
    last = np.ascontiguousarray(np.roll(one, -1, axis=1))
    assert [t for t, _ in two.beam_search(one)] == \
        ["".join(c + c.lower() for c in t) for t, _ in tok.beam_search(one)]
    rows += compare("beam_search, labels of one character and of two", {
        "one character a class": lambda: tok.beam_search(one, 10),
        "two characters a class": lambda: two.beam_search(one, 10),
        "specials emitting nothing, blank last": lambda: specials.beam_search(last, 10),
        "from_logits=True, one character": lambda: tok.beam_search(one, 10, from_logits=True),
        "offsets=True, one character": lambda: tok.beam_search(one, 10, offsets=True),
    }, rounds=15)
    path = [int(k) for k in one.argmax(axis=1)]
    long_path = np.array(path * 250, np.int64)
    assert two.decode_ctc(path) == "".join(c + c.lower() for c in tok.decode_ctc(path))
    rows += compare("decode_ctc, 40 frames, labels of one character and of two", {
        "one character, list": lambda: tok.decode_ctc(path),
        "two characters, list": lambda: two.decode_ctc(path),
    }, rounds=15)
    rows += compare("decode_ctc, 10,000 frames int64, labels of one character and of two", {
        "one character": lambda: tok.decode_ctc(long_path),
        "two characters": lambda: two.decode_ctc(long_path),
    }, rounds=15)

    batch = recogniser_crops(np, rng, 64)
    assert tok.beam_search_batch(batch, workers=workers) == tok.beam_search_batch(batch)
    rows += compare(f"beam_search_batch, 64 crops, workers={workers} against 1", {
        f"workers={workers}": lambda: tok.beam_search_batch(batch, workers=workers),
        "workers=1": lambda: tok.beam_search_batch(batch),
    }, rounds=15)

    # Batch decoding: argmax frames of 64 crops, then a large batch.
    r = random.Random(3)
    idx = np.array([[r.choice([0, 0, r.randrange(1, 36)]) for _ in range(40)]
                    for _ in range(64)], dtype=np.int64)
    assert tok.decode_ctc_batch(idx) == [tok.decode_ctc(row) for row in idx]
    rows += compare("decode_ctc_batch, (64, 40) int64", {
        "velkor": lambda: tok.decode_ctc_batch(idx),
        "64 calls of decode_ctc": lambda: [tok.decode_ctc(row) for row in idx],
    })
    big = np.repeat(np.tile(idx, (256, 25)), 1, axis=0)  # (16384, 1000)
    out = np.empty_like(big)
    rows += compare(f"decode_ctc_batch, {big.shape} int64, {big.nbytes >> 20} MB", {
        "velkor": lambda: tok.decode_ctc_batch(big),
        f"velkor workers={workers}": lambda: tok.decode_ctc_batch(big, workers=workers),
        "numpy copy of the indices": lambda: np.copyto(out, big),
        "numpy count_nonzero (one read)": lambda: np.count_nonzero(big),
    }, rounds=9)
    return rows
