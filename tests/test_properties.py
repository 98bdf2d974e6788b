"""Properties across the modules that a fuzzer finds hard to state: what a
function must never do to its input, ranges its results keep, and round
trips between functions."""

from __future__ import annotations

import copy
import math

from hypothesis import example, given, settings, strategies as st

from velkor import charset, fusion, iso6346, merge

SET = "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"

# Texts near each other (misreadings of one container) and far apart.
letters = st.sampled_from("ABCDEU0123456789")
near_text = st.text(letters, min_size=0, max_size=12)
log_prob = st.floats(min_value=-30.0, max_value=0.0, allow_nan=False)
any_log_prob = st.floats(allow_nan=True, allow_infinity=True)
candidate = st.tuples(near_text, log_prob)
view = st.one_of(st.none(), st.lists(candidate, max_size=5))
views = st.lists(view, max_size=6)
ratios = st.one_of(st.sampled_from([0.3, 0.0, -1.0, 1.0]), st.floats(-2.0, 2.0))
categories = st.sampled_from(["container_no", "iso_type", "owner_code", "serial", None, "free"])


class Registry:
    def __init__(self, answer):
        self.answer = answer

    def is_registered(self, prefix):
        return self.answer


registries = st.sampled_from([None, Registry(True), Registry(False)])


@settings(max_examples=300, deadline=None)
@given(views=st.lists(st.one_of(st.none(), st.lists(st.tuples(near_text, any_log_prob),
                                                    max_size=5)), max_size=6),
       category=categories, require=st.booleans(), ratio=ratios)
def test_fuse_candidates_never_modifies_views(views, category, require, ratio):
    before = copy.deepcopy(views)
    items = [[id(c) for c in v] if v else None for v in views]
    try:
        fusion.fuse_candidates(views, category, None, require, ratio)
    except (ValueError, OverflowError):  # a NaN or infinite ratio at the gate
        pass
    assert repr(views) == repr(before)
    assert [[id(c) for c in v] if v else None for v in views] == items


@settings(max_examples=500, deadline=None)
@given(views=views, category=categories, registry=registries, require=st.booleans(),
       ratio=ratios)
@example(views=[[("", -1e-300)], [("", 0.0)]], category=None, registry=None, require=False,
         ratio=0.3)
@example(views=[[("A", -800.0)], [("B", -800.0)]], category="serial", registry=None,
         require=False, ratio=0.3)
def test_confidence_is_a_probability_for_finite_log_probabilities(views, category, registry,
                                                                  require, ratio):
    text, confidence, conforms, mode = fusion.fuse_candidates(views, category, registry,
                                                              require, ratio)
    assert type(confidence) is float
    assert 0.0 <= confidence <= 1.0, (text, confidence, mode)


def tops_of(views):
    return [v[0][0] for v in views if v]


@settings(max_examples=500, deadline=None)
@given(views=views, ratio=st.one_of(st.just(0), st.just(0.0), st.just(-0.0),
                                    st.floats(min_value=-1e300, max_value=0.0),
                                    st.integers(max_value=0)))
def test_has_consensus_with_no_ratio_is_limit_one(views, ratio):
    tops = tops_of(views)
    within_one = all(fusion.edit_distance(tops[0], t) <= 1 for t in tops[1:]) if tops else True
    assert fusion.has_consensus(views, ratio) is within_one


parts = st.one_of(
    st.text(st.sampled_from("TEMUGLDJZ"), min_size=3, max_size=5),
    st.text(st.sampled_from("0123456789OISBZ -"), min_size=5, max_size=8),
    st.text(max_size=8),
)


@settings(max_examples=1000, deadline=None)
@given(owner=parts, serial=parts)
@example(owner="TEMU", serial="31O8252")  # repaired: a look-alike in the serial
@example(owner="TEMU", serial="9999999")
def test_merge_never_invents_a_number(owner, serial):
    r = merge.merge_owner_serial(owner, serial)
    assert r.how in ("joined", "computed_check_digit", "failed")
    assert r.ok is (r.how != "failed")
    if r.ok and not iso6346.is_valid(r.number):
        # Only a repair of the rules' own may stand for an invalid join.
        assert r.how == "joined"
        assert iso6346.repair(r.owner + r.serial)[0] == r.number
    if r.ok:
        assert len(r.number) == 11
    else:
        assert r.number is None or r.number == r.owner + r.serial


sets = st.one_of(st.just(SET), st.text(min_size=0, max_size=40))


@settings(max_examples=500, deadline=None)
@given(data=st.data(), members=sets)
def test_encode_then_decode_is_the_identity(data, members):
    tok = charset.Tokenizer(members)
    text = data.draw(st.text(st.sampled_from(tok.charset), max_size=30) if tok.charset
                     else st.just(""))
    assert tok.can_encode(text)
    indices = tok.encode(text)
    assert tok.decode(indices) == text
    # With a blank after every index the CTC rule keeps repeats apart.
    spaced = [k for i in indices for k in (i, charset.BLANK)]
    assert tok.decode_ctc(spaced) == text


@settings(max_examples=500, deadline=None)
@given(members=sets, text=st.text(max_size=20))
def test_can_encode_says_whether_encode_succeeds(members, text):
    tok = charset.Tokenizer(members)
    try:
        tok.encode(text)
    except KeyError as e:
        assert not tok.can_encode(text)
        assert e.args[0] not in tok.stoi and e.args[0] == next(c for c in text
                                                               if c not in tok.stoi)
    else:
        assert tok.can_encode(text)


@settings(max_examples=300, deadline=None)
@given(a=st.text(max_size=80), b=st.text(max_size=80), c=st.text(max_size=80))
def test_edit_distance_is_a_metric(a, b, c):
    ab, bc, ac = (fusion.edit_distance(a, b), fusion.edit_distance(b, c),
                  fusion.edit_distance(a, c))
    assert ab == fusion.edit_distance(b, a)
    assert (ab == 0) is (a == b)
    assert ac <= ab + bc
    assert abs(len(a) - len(b)) <= ab <= max(len(a), len(b))


@settings(max_examples=300, deadline=None)
@given(text=st.text(max_size=40))
def test_group_key_is_a_prefix_of_the_stem(text):
    key = fusion.group_key(text)
    stem = text.rpartition("/")[2]
    assert stem.startswith(key)
    assert key.count("-") <= max(1, stem.count("-"))
    assert fusion.group_key(key) == key or "." in key


@settings(max_examples=500, deadline=None)
@given(owner=st.text(st.sampled_from("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), min_size=3, max_size=3),
       category=st.sampled_from("UJZ"),
       serial=st.text(st.sampled_from("0123456789"), min_size=6, max_size=6))
def test_a_computed_check_digit_makes_a_valid_number(owner, category, serial):
    ten = owner + category + serial
    digit = iso6346.compute_check_digit(ten)
    number = ten + str(digit)
    assert iso6346.is_valid(number)
    r = merge.merge_owner_serial(ten[:4], ten[4:])
    assert (r.number, r.ok, r.how) == (number, True, "computed_check_digit")
    assert merge.merge_owner_serial(number[:4], number[4:]).how == "joined"


@settings(max_examples=300, deadline=None)
@given(lat=st.tuples(st.floats(0, 89), st.floats(0, 59.9), st.floats(0, 59.9)),
       ref=st.sampled_from(["N", "S", "s", "E", "W", "w", ""]))
def test_degrees_sign_follows_the_reference(lat, ref):
    from velkor import exif

    value = exif._degrees(lat, ref)
    assert math.copysign(1, value) == (-1 if ref.upper() in ("S", "W") else 1)
    assert abs(value) == lat[0] + lat[1] / 60.0 + lat[2] / 3600.0
