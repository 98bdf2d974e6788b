"""fusion.fuse: fusion of views as real recognisers write them."""

import dataclasses
import itertools
import math
import os
import pickle

import pytest

import fusion_eval
from velkor import fusion, iso6346

N = "MSKU2666542"  # valid
NEIGHBOUR = "MSKU2666558"  # valid, 2 edits from N
OTHER = "EITU0316625"  # valid, unrelated
assert iso6346.is_valid(N) and iso6346.is_valid(NEIGHBOUR) and iso6346.is_valid(OTHER)
assert fusion.edit_distance(N, NEIGHBOUR) == 2


def fuse(views, category="container_no", **kw):
    return fusion.fuse(views, category, **kw)


# ---- the result ----------------------------------------------------------------


def test_fused_is_a_frozen_picklable_record_with_a_readable_repr():
    r = fuse([[(N, -0.1)], [(N, -0.3)], None])
    assert [f.name for f in dataclasses.fields(r)] == [
        "text", "confidence", "conforms", "mode", "views", "read", "support", "first",
        "dissent", "unreadable"]
    assert repr(r) == ("Fused(text='MSKU2666542', confidence=1.0, conforms=True, "
                       "mode='candidate_sum', views=3, read=2, support=2, first=2, "
                       "dissent=(), unreadable=(2,))")
    assert pickle.loads(pickle.dumps(r)) == r
    with pytest.raises(dataclasses.FrozenInstanceError):
        r.text = "X"
    assert type(r) is fusion.Fused


def test_nothing_read():
    for views in ([], [None, []], [[("CASHIER", -0.2)], [("", -0.1)]]):
        r = fuse(views)
        assert (r.text, r.confidence, r.conforms, r.mode, r.read) == ("", 0.0, False, "empty", 0)
        assert r.unreadable == tuple(range(len(views)))


# ---- hygiene ---------------------------------------------------------------------


@pytest.mark.parametrize("written", [
    "MSKU 266654 2", "MSKU 266654 [2]", "MSKU 266654 (2)", "msku 266654|2", "MSKU-266654-2",
    "MSKU 2666542]", "MSKU 266654 |2|", "M5KU 2666542", "MSKU 2666S42",
    "MSKU 266654 12", "MSKU2666542 45G1", "MSKU 266654 2 MAX.GR 32500 KG",
])
def test_texts_are_cleaned_for_the_category(written):
    r = fuse([[(written, -0.2)], [(N, -0.2)]])
    assert (r.text, r.conforms, r.support, r.first) == (N, True, 2, 2)


def test_the_check_digit_decides_what_a_letter_stands_for():
    # Z is 2 or 7 where a digit belongs: 7 makes this number valid.
    r = fuse([[("CSQU 809263 Z", -0.1)], [("CSQU 8092637", -0.3)]])
    assert (r.text, r.conforms, r.support) == ("CSQU8092637", True, 2)
    # With 2 valid already, Z stays 2.
    assert fuse([[("TEMU 310825 Z", -0.1)]]).text == "TEMU3108252"


def test_free_text_keeps_its_inner_blanks_and_case():
    r = fuse([[("  Gate 3 ", -0.1)], [("Gate 3", -0.2)]], None)
    assert (r.text, r.mode, r.first) == ("Gate 3", "candidate_sum", 2)


def test_equal_texts_within_a_view_add_their_probabilities():
    # Two tokenisations of one text outweigh a third text's single one.
    a, b = "TEMU3108252", "TEMU3108258"
    view = [(b, math.log(0.4)), ("TEMU 310825 2", math.log(0.3)), (a, math.log(0.3))]
    r = fuse([view])
    assert (r.text, r.mode) == (a, "single_view")
    # and the view is ordered by score whatever order it came in
    assert fuse([view[::-1]]) == r


def test_an_unsorted_view_is_ordered_by_score():
    r = fuse([[("GLDU2298153", -3.0), (N, -0.1)], [(N, -0.2)]])
    assert (r.text, r.first, r.confidence) == (N, 2, 1.0)


# ---- unreadable views ------------------------------------------------------------


def test_views_that_read_nothing_plausible_are_set_aside():
    views = [[("CASHIER", -0.3), ("THANK YOU", -1.0)], [(N, -0.2)], None,
             [("WWWWWWWWWW", -0.5)], [(N, -0.4)], []]
    r = fuse(views)
    assert (r.text, r.mode, r.conforms, r.confidence) == (N, "candidate_sum", True, 1.0)
    assert r.unreadable == (0, 2, 3, 5) and r.read == 2 and r.views == 6 and r.dissent == ()


def test_a_readable_view_may_begin_with_noise():
    r = fuse([[("CASHIER", -0.1), (N, -1.1)], [(N, -0.2)]])
    assert r.read == 2 and r.support == 2 and r.first == 1
    assert r.confidence == pytest.approx((math.exp(-1.0) + 1) / 2)


# ---- the gate ----------------------------------------------------------------------


def misread(text, k):
    """`text` with the last k characters changed to other digits."""
    return text[:-k] + "".join(str((int(c) + 3) % 10) for c in text[-k:])


def test_one_noisy_view_does_not_break_the_gate():
    noisy = misread(N, 4)
    for views in itertools.permutations([[(noisy, -0.1)], [(N, -0.3)], [(N, -0.2)], [(N, -0.4)]]):
        r = fuse(list(views))
        assert (r.text, r.mode, r.conforms) == (N, "candidate_sum", True)
        # Four edits away: the noisy view is another reading altogether.
        assert len(r.dissent) == 1 and views[r.dissent[0]][0][0] == noisy
        assert r.confidence == pytest.approx(0.75)


@pytest.mark.parametrize("odd", [NEIGHBOUR, OTHER])
def test_a_view_of_another_container_is_named_in_dissent(odd):
    views = [[(N, -0.1)], [(N, -0.2)], [(odd, -0.05)], [(N, -0.3)]]
    r = fuse(views)
    assert (r.text, r.mode, r.dissent, r.support) == (N, "candidate_sum", (2,), 3)
    assert r.confidence == pytest.approx(0.75)


@pytest.mark.parametrize("odd", [NEIGHBOUR, OTHER])
def test_without_a_majority_the_capture_is_refused(odd):
    r = fuse([[(N, -0.1)], [(odd, -0.2)]])
    assert r.mode == "no_consensus" and len(r.dissent) == 1
    r = fuse([[(N, -0.1)], [(odd, -0.2)], [(N, -0.2)], [(odd, -0.1)]])
    assert r.mode == "no_consensus" and len(r.dissent) == 2


def test_a_misreading_near_the_majority_counts_against_it_without_dissent():
    near = N[:5] + "8" + N[6:]  # fails the check digit
    r = fuse([[(N, -0.1)], [(near, -0.1)], [(N, -0.2)]])
    assert (r.text, r.dissent, r.support) == (N, (), 2)
    assert r.confidence == pytest.approx(2 / 3)


def test_a_lone_conforming_reading_does_not_outvote_the_majority():
    # Every view read a number whose painted check digit is wrong; one view
    # read a neighbour that passes it.
    painted = N[:-1] + "7"
    r = fuse([[(painted, -0.1)], [(painted, -0.2)], [(NEIGHBOUR, -0.1)], [(painted, -0.3)]])
    assert (r.text, r.conforms, r.dissent) == (painted, False, (2,))


def test_a_wrong_check_digit_is_never_accepted():
    painted = N[:-1] + "7"
    r = fuse([[(painted, -0.1), (N[:-1] + "1", -2.0)], [(painted, -0.2)], [(painted, -0.3)]])
    # The best supported reading stands; the one view's conforming
    # alternative has a small share.
    assert r.conforms and r.text == N[:-1] + "1" and r.confidence < 0.1 or not r.conforms


def test_size_type_codes_two_edits_apart_are_two_objects():
    r = fuse([[("22G1", -0.1)], [("45G1", -0.1)]], "iso_type")
    assert r.mode == "no_consensus"


def test_max_ratio_is_checked():
    for ratio, shown in ((math.nan, "nan"), (-math.inf, "-inf")):
        with pytest.raises(ValueError, match=f"^max_ratio must be a finite number, not {shown}$"):
            fuse([[(N, -0.1)]], max_ratio=ratio)
    with pytest.raises(TypeError):
        fuse([[(N, -0.1)]], max_ratio="0.3")
    with pytest.raises(TypeError):
        fusion.fuse([[(N, -0.1)]], "container_no", None, 0.3)  # keyword only
    # A ratio large enough to let any two numbers be one object still leaves
    # two valid numbers apart.
    assert fuse([[(N, -0.1)], [(OTHER, -0.1)]], max_ratio=5.0).mode == "no_consensus"


# ---- the confidence --------------------------------------------------------------


def test_every_readable_view_counts_towards_the_confidence():
    views = [[(N, -0.1)], [(N, -0.2), ("TEMU3108252", -0.3)], [("TEMU3108252", -0.2)]]
    # The third view lists another number that conforms: dissent, and it
    # still counts against.
    r = fuse(views)
    assert r.confidence == pytest.approx(2 / 3)
    # A view that ranks the answer second counts by how near it came.
    r = fuse([[(N, -0.1)], [("MSKU2666543", -0.1), (N, -0.8)]])
    assert r.confidence == pytest.approx((1 + math.exp(-0.7)) / 2)


def test_single_view_confidence_is_relative_to_its_first_choice():
    r = fuse([[("MSKU2666543", -0.1), (N, -0.5)]])
    assert (r.text, r.mode) == (N, "single_view")
    assert r.confidence == pytest.approx(math.exp(-0.4))


# ---- recognisers of other shapes ------------------------------------------------


def capture(make):
    """Five views of N: three clear, one misread in a digit, one unreadable,
    each as the recogniser `make` reports (text, p) alternatives."""
    wrong = N[:6] + "8" + N[7:]
    return [make([(N, 0.9), (wrong, 0.05)]), make([(wrong, 0.6), (N, 0.3)]),
            make(None), make([(N, 0.7), ("MSKU2666S42", 0.2)]), make([(N, 0.8)])]


def beams(alternatives):
    return [(t, math.log(p)) for t, p in alternatives] if alternatives else None


def single_line(alternatives):
    # One line and its confidence; an empty list for nothing read.
    return [(alternatives[0][0], math.log(alternatives[0][1]))] if alternatives else []


def length_normalised(alternatives):
    return ([(t, math.log(p) / len(t)) for t, p in alternatives] if alternatives
            else [("", -0.01)])


def inventing(alternatives):
    # Reads receipt words where it sees nothing.
    return beams(alternatives) or [("CASHIER", -0.4), ("TOTAL", -0.9)]


def per_character(alternatives):
    # Per-character alternatives (top two a position), expanded into the
    # five most probable whole texts.
    if not alternatives:
        return None
    text, p = alternatives[0]
    second = {6: "8", 3: "V"}
    rows = [[(c, p ** (1 / len(text)) * (0.85 if i in second else 1.0))]
            + ([(second[i], 0.15)] if i in second else []) for i, c in enumerate(text)]
    texts = []
    for combo in itertools.product(*rows):
        texts.append(("".join(c for c, _ in combo), sum(math.log(q) for _, q in combo)))
    return sorted(texts, key=lambda t: -t[1])[:5]


@pytest.mark.parametrize("make", [beams, single_line, length_normalised, inventing,
                                  per_character])
def test_recognisers_of_other_shapes(make):
    r = fuse(capture(make))
    assert (r.text, r.conforms, r.mode, r.dissent, r.unreadable) == (
        N, True, "candidate_sum", (), (2,))
    assert r.read == 4 and 0.5 <= r.confidence <= 1.0
    # A fifth view of a neighbour is named, however the recogniser writes it.
    views = capture(make)
    views[2] = make([(NEIGHBOUR, 0.9)])
    r = fuse(views)
    assert r.text == N and r.dissent == (2,)


# ---- the evaluation on a real recogniser ------------------------------------------


@pytest.mark.parametrize("name", ["trocr_gate.json", "trocr_gate_hard.json"])
def test_on_the_captures_a_real_recogniser_read(name):
    path = os.path.join(os.path.dirname(fusion_eval.DATA), name)
    data = fusion_eval.load(path)
    s = fusion_eval.score(data, fusion_eval.read_fuse)
    assert s["accepted_wrong"] <= (1 if "hard" in name else 0), s
    assert s["valid_wrong"] == 0 and s["bad_check_accepted"] == 0
    if "hard" not in name:
        assert s["valid_right"] >= 0.85 * s["valid"], s
        assert s["mixed_silent"] == 0
    # fuse_candidates never accepts a wrong reading either, but far fewer
    # right ones.
    base = fusion_eval.score(data, fusion_eval.read_fuse_candidates)
    assert base["accepted_wrong"] == 0 and base["valid_right"] < s["valid_right"]


# ---- malformed input: the interpreter's error, and where it arose ------------------

GOOD = [("GLDU2298153", -0.1)]

# (views, functions, exception, its text, the note)
MALFORMED = [
    ([GOOD, [("GLDU2298153", -0.2, 0.0)]], ("fuse_candidates", "fuse"), ValueError,
     "too many values to unpack (expected 2)", "view 1, candidate 0 (views[1][0])"),
    ([GOOD, [("GLDU2298153",)]], ("fuse_candidates", "fuse"), ValueError,
     "not enough values to unpack (expected 2, got 1)", "view 1, candidate 0 (views[1][0])"),
    ([GOOD, None, GOOD + [("GLDU2298153", "-0.2")]], ("fuse_candidates", "fuse"), TypeError,
     "must be real number, not str", "view 2, candidate 1 (views[2][1])"),
    ([[("GLDU2298153", "-0.2")], GOOD], ("fuse_candidates", "fuse"), TypeError,
     "must be real number, not str", "view 0, candidate 0 (views[0][0])"),
    ([GOOD, GOOD + ["GLDU2298153"]], ("fuse_candidates", "fuse"), TypeError,
     "a candidate must be a tuple, not str", "view 1, candidate 1 (views[1][1])"),
    ([GOOD, [(None, -0.1)], [(7, -0.1)]], ("fuse",), TypeError,
     "a candidate's text must be str or None, not int", "view 2, candidate 0 (views[2][0])"),
    ([GOOD, "GLDU2298153"], ("fuse_candidates", "fuse", "has_consensus"), TypeError,
     "a view must be a list or None, not str", "view 1 (views[1])"),
    ([GOOD, [()]], ("has_consensus",), IndexError, "tuple index out of range",
     "view 1, candidate 0 (views[1][0])"),
    ([GOOD, [(7, -0.1)]], ("has_consensus",), TypeError,
     "a candidate's text must be str or None, not int", "view 1, candidate 0 (views[1][0])"),
]


@pytest.mark.parametrize("views, functions, kind, text, where", MALFORMED)
def test_malformed_candidates_are_named_by_view_and_index(views, functions, kind, text, where):
    for name in functions:
        fn = getattr(fusion, name)
        args = (views,) if name == "has_consensus" else (views, "container_no")
        with pytest.raises(kind) as info:
            fn(*args)
        assert type(info.value) is kind and str(info.value) == text, name
        assert len(info.value.__notes__) == 1 and info.value.__notes__[0].startswith(where), name


def test_fuse_candidates_positional_vote_names_the_text_that_is_no_str():
    views = [[(b"ABCD", -0.1)], [("ABCE", -0.2)]]
    with pytest.raises(TypeError) as info:
        fusion.fuse_candidates(views, "owner_code", require_consensus=False)
    assert str(info.value) == "a candidate's text must be str, not bytes"
    assert info.value.__notes__[0].startswith("view 0, candidate 0")


# ---- the plain statement ---------------------------------------------------------

from hypothesis import given, settings, strategies as st  # noqa: E402

import reference as R  # noqa: E402

# Readings of two neighbouring containers as recognisers write them.
WRITTEN = st.sampled_from([
    N, NEIGHBOUR, OTHER, "MSKU 266654 [2]", "msku 2666S42", "MSKU 266654 12", "MSKU2666543",
    "M5KU 266654 2 45G1", "MSKU 2666558", "CASHIER", "WWWWWWWWWW", "", " ", None, "22G1",
    "45G1", "3108252", "TEMU", "TEMU3108252"])
SCORE = st.one_of(st.floats(-30, 0), st.sampled_from([0.0, -1e-300, math.nan, -math.inf,
                                                      math.inf, 2.0]))
VIEW = st.one_of(st.none(), st.lists(st.tuples(WRITTEN, SCORE), max_size=5))


@settings(max_examples=int(os.environ.get("FUSE_EXAMPLES", 300)), deadline=None)
@given(st.lists(VIEW, max_size=6),
       st.sampled_from(["container_no", "iso_type", "owner_code", "serial", None]),
       st.sampled_from([0.3, 0.0, 0.5, 2.0]))
def test_fuse_is_its_plain_statement(views, category, ratio):
    r = fusion.fuse(views, category, max_ratio=ratio)
    want = R.fuse(views, category, max_ratio=ratio)
    got = tuple(getattr(r, f) for f in R.FUSED_FIELDS)
    assert got[0] == want[0] and got[2:] == want[2:]
    assert got[1] == pytest.approx(want[1], rel=1e-9, abs=1e-12)
    # Every view counted once; indices in order.
    assert r.read + len(r.unreadable) == r.views == len(views)
    assert 0.0 <= r.confidence <= 1.0 and r.first <= r.support <= r.read
