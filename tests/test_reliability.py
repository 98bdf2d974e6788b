"""Across all six modules: no reference leak on any path, the same answers
from eight threads as from one, and a clean life in subinterpreters with
their own GIL."""

from __future__ import annotations

import array
import os
import textwrap

import numpy as np
import pytest

from velkor import charset, exif, fusion, iso6346, merge, topics
from calls import (CALLS, FUSE_VIEWS, GPS, INDICES, LOG_PROBS, LONG_PROBS, MODES, SET, TOK, USE,
                   WIDE_ROWS, X, BadExif, Boom, Frag, Photo, Registry, fuse, fuse_views, raising)
from support import assert_no_leak, run_in_subinterpreter, same_from_threads, subinterpreter_growth


def charset_file(tmp_path_factory, text=b"A\r\n\r\n  B  \rA\nC D\n"):
    root = tmp_path_factory.mktemp("charset")
    (root / "charset.txt").write_bytes(text)
    return root


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    return str(charset_file(tmp_path_factory))


@pytest.fixture(scope="module")
def broken_dataset(tmp_path_factory):
    return str(charset_file(tmp_path_factory, b"A\n\xff\n"))


@pytest.mark.parametrize("fn,args,expect", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_no_leak(fn, args, expect):
    assert_no_leak(fn, *args, calls=10_000, expect=expect)


@pytest.mark.parametrize("use", ["from_file", "from_dataset"])
def test_no_leak_reading_files(dataset, broken_dataset, use):
    path = os.path.join(dataset, "charset.txt") if use == "from_file" else dataset
    broken = os.path.join(broken_dataset, "charset.txt") if use == "from_file" else broken_dataset
    read = getattr(charset.Tokenizer, use)
    assert read(path).charset == "ABC D"
    # File opening dominates: fewer calls, the same per-round rule.
    assert_no_leak(read, path, calls=2000)
    assert_no_leak(read, broken, calls=2000, expect=UnicodeDecodeError)
    assert_no_leak(read, path + "-missing", calls=2000, expect=FileNotFoundError)


def test_no_leak_through_replaced_module_globals(monkeypatch):
    """The error paths behind looked-up globals: a has_consensus that raises,
    rules whose answers have the wrong shape."""
    monkeypatch.setattr(fusion, "has_consensus", raising("has_consensus"))
    assert_no_leak(fusion.fuse_candidates, MODES["candidate_sum"], None, calls=10_000,
                   expect=Boom)

    class Rules:
        normalize = staticmethod(lambda x: x)
        is_valid = staticmethod(lambda x: False)
        repair = staticmethod(lambda x: (x, 1, 2))
        compute_check_digit = staticmethod(raising("compute_check_digit"))

    monkeypatch.setattr(merge, "iso6346", Rules)
    assert_no_leak(merge.merge_owner_serial, "TEMU", "3108252", calls=10_000, expect=ValueError)
    assert_no_leak(merge.merge_owner_serial, "TEMU", "310825", calls=10_000, expect=Boom)


# ---------------------------------------------------------------- threads

# Every function with cases whose results compare by value.
THREAD_CASES = {
    "fusion._spec_ok": (fusion._spec_ok, [("container_no", X, Registry()), ("serial", "12345"),
                                          ("owner_code", "TEMU"), ("iso_type", "45G1")]),
    "fusion.edit_distance": (fusion.edit_distance, [("GLDU2298153", "EITU0316625"),
                                                    ("ab" * 50, "ba" * 51), ("", "abc")]),
    "fusion.has_consensus": (fusion.has_consensus, [(v,) for v in MODES.values()]),
    "fusion.fuse_candidates": (fuse, [(m,) for m in MODES]),
    "fusion.fuse": (fuse_views, [(m,) for m in FUSE_VIEWS]),
    "fusion.Fused": (fusion.Fused, [(X, 1.0, True, "candidate_sum", 2, 2, 2, 2, (), (1,))]),
    "fusion.group_key": (fusion.group_key, [("1-122700001-OCR-AH-A01.jpg",), ("a-b-c.tar.gz",),
                                            ("dir/",)]),
    "merge.MergeResult": (merge.MergeResult, [(X, True, "joined"), (None, False, "failed")]),
    "merge.merge_owner_serial": (merge.merge_owner_serial,
                                 [("TEMU", "3108252"), ("TEMU", "310825"), ("TEMU", "9999999"),
                                  ("TEMU", "31O8252"), ("AB", "1")]),
    "merge.pair_fragments": (merge.pair_fragments, [(
        [Frag("owner_code", (0, 0, 40, 10)), Frag("serial", (0, 12, 70, 22)),
         Frag("owner_code", (0, 80, 40, 90)), Frag("serial", (0, 92, 70, 99))],)]),
    "merge._center": (merge._center, [((10, 20, 30, 60),), ((0.5, 1, 2, 3.5),)]),
    "merge.order_fragment": (merge.order_fragment, [
        (Frag("owner_code", (50, 0, 90, 10)), Frag("serial", (0, 0, 40, 10))),
        (Frag("owner_code", (0, 0, 10, 90)), Frag("serial", (0, 95, 10, 99)))]),
    "charset.Tokenizer": (lambda s: charset.Tokenizer(s).stoi, [(SET,), ("BAB",), ("",)]),
    "charset.__len__": (len, [(TOK,)]),
    "charset.num_classes": (lambda t: t.num_classes, [(TOK,)]),
    "charset.encode": (TOK.encode, [("TEMU3108252",), ("",)]),
    "charset.can_encode": (TOK.can_encode, [("TEMU",), ("TEMQ",)]),
    "charset.decode": (TOK.decode, [(INDICES,), (np.array(INDICES),),
                                    (array.array("i", INDICES),)]),
    "charset.beam_search": (TOK.beam_search, [(LOG_PROBS[0],), (LOG_PROBS[1], 3)]),
    "charset.beam_search_batch": (TOK.beam_search_batch, [(LOG_PROBS,), (LONG_PROBS,)]),
    "charset.decode_ctc_batch": (TOK.decode_ctc_batch, [(np.array([INDICES] * 3),),
                                                        (WIDE_ROWS,)]),
    "charset.decode_ctc": (TOK.decode_ctc, [(INDICES,), (np.array(INDICES, dtype=np.int8),),
                                            (memoryview(array.array("l", INDICES)),)]),
    "exif._degrees": (exif._degrees, [((37, 33, 59.16), "S"), ((1, 2), "N")]),
    "exif.location": (exif.location, [(Photo(GPS),), (Photo({}),), (BadExif(),)]),
    "topics.names": (topics.names, [()]),
    "topics.text": (topics.text, [("webhook", "ko"), ("trigger",), ("x",)]),
    "topics.summary": (topics.summary, [("settings", "ko"), ("x",)]),
    "iso6346.normalize": (iso6346.normalize, [("temu 3108252",)]),
    "iso6346.is_valid": (iso6346.is_valid, [(X,), ("TEMU3108253",)]),
    "iso6346.repair": (iso6346.repair, [("TEMU31O8252",), ("TEMU9999999",)]),
    "iso6346.compute_check_digit": (iso6346.compute_check_digit, [("TEMU310825",)]),
    "iso6346.is_valid_size_type": (iso6346.is_valid_size_type, [("22G1",), ("99X9",)]),
    "iso6346.is_valid_owner_code": (iso6346.is_valid_owner_code, [("TEMU", Registry())]),
}


@pytest.mark.parametrize("name", list(THREAD_CASES))
def test_same_from_eight_threads(name):
    fn, cases = THREAD_CASES[name]
    same_from_threads(fn, cases, threads=8, rounds=30)


def test_every_public_function_is_covered():
    """A function added to a module without leak and thread cases fails
    here instead of going unchecked."""
    called = {id(c[1]) for c in CALLS} | {id(fusion.fuse_candidates)}
    for m in (fusion, merge, charset, exif, topics, iso6346):
        short = m.__name__.rpartition(".")[2]
        for attr, value in vars(m).items():
            if callable(value) and getattr(value, "__module__", None) == m.__name__:
                assert f"{short}.{attr}" in THREAD_CASES, attr
                assert id(value) in called, attr


# ---------------------------------------------------------- subinterpreters

@pytest.mark.parametrize("module", list(USE))
def test_works_in_subinterpreters_twice(module):
    run_in_subinterpreter(USE[module])
    run_in_subinterpreter(USE[module])  # a second load in the same process


# What one import leaves behind in a 3.12 subinterpreter whatever the module
# (stdlib extensions such as _json and _csv leave 17 to 27 blocks per cycle):
# far fewer blocks than the module's own objects, its functions, types and
# state, take; a module that kept those alive after unloading would show
# hundreds.
IMPORT_RESIDUE = 64


@pytest.mark.parametrize("module", list(USE))
def test_unloading_leaks_nothing(module):
    deps = "import array, collections, dataclasses, math, os, re\nimport velkor\n"
    use = textwrap.dedent(USE[module])
    base = subinterpreter_growth(deps)
    imported = subinterpreter_growth(deps + use)
    used = subinterpreter_growth(deps + f"src = {use!r}\nfor _ in range(50): exec(src, {{}})\n")
    assert imported - base < IMPORT_RESIDUE, (base, imported)
    # Using the module fifty times more leaves no more behind than using it once.
    assert used - imported < 8, (imported, used)
