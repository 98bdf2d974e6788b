"""velkor.merge: box centres, fragment pairing and reading order."""

import math
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from velkor import merge
import reference
from support import assert_no_leak, same_from_threads


class Frag:
    def __init__(self, category, box, text=""):
        self.category, self.box, self.text = category, box, text

    def __repr__(self):
        return f"Frag({self.category!r}, {self.box!r})"


def owner(box):
    return Frag("owner_code", box)


def serial(box):
    return Frag("serial", box)


def at(x, y, kind=serial):
    """A zero-size box at (x, y): its centre is that point."""
    return kind((x, y, x, y))


# The obvious formulation, to hold the native one against.
reference_center = reference.center
reference_pairs = reference.pair_fragments
reference_order = reference.order_fragment


def outcome(fn, *args):
    try:
        return fn(*args), None
    except Exception as e:  # compared, not swallowed
        return None, (type(e), str(e))


def same_objects(got, want):
    return [tuple(map(id, p)) for p in got] == [tuple(map(id, p)) for p in want]


# ---- _center -------------------------------------------------------------

@pytest.mark.parametrize("box,expected", [
    ((10, 20, 30, 60), (20.0, 40.0)),
    ((0, 0, 3, 5), (1.5, 2.5)),
    ([0.5, 1, 2, 2.25, "ignored"], (1.25, 1.625)),
    ((Fraction(1, 3), 0, Fraction(1, 3), 1), (Fraction(1, 3), 0.5)),
    ((2**80 + 1, -3, 2**80 + 2, 0), ((2**80 + 1 + 2**80 + 2) / 2, -1.5)),
    ((2**62, 0, 2**62, 0), (2.0**62, 0.0)),
    ({0: 1, 1: 2, 2: 3, 3: 4}, (2.0, 3.0)),
])
def test_center(box, expected):
    got = merge._center(box)
    assert type(got) is tuple and got == expected
    assert [type(v) for v in got] == [type(v) for v in expected]


def test_center_metadata():
    assert merge._center.__doc__ is None
    assert merge._center.__annotations__ == {"return": "tuple[float, float]"}
    assert merge._center.__text_signature__ == "(box)"


@pytest.mark.parametrize("box,error", [
    ((1, 2, 3), IndexError),
    (("a", "b", "c", "d"), TypeError),
    (None, TypeError),
])
def test_center_errors(box, error):
    with pytest.raises(error) as got:
        merge._center(box)
    with pytest.raises(error) as want:
        reference_center(box)
    assert str(got.value) == str(want.value)


@settings(max_examples=500, deadline=None)
@given(st.lists(st.one_of(st.integers(-2**54, 2**54), st.floats(allow_nan=True)), min_size=4,
                max_size=4).map(tuple))
def test_center_matches_the_obvious_formulation(box):
    got, got_error = outcome(merge._center, box)
    want, want_error = outcome(reference_center, box)
    assert got_error == want_error
    assert repr(got) == repr(want)  # bit for bit, signs of zero and nan included


# ---- pair_fragments ------------------------------------------------------

@pytest.mark.parametrize("fragments", [
    [], [owner((0, 0, 1, 1))], [serial((0, 0, 1, 1)), serial((0, 0, 2, 2))],
    [Frag("container_no", (0, 0, 1, 1)), serial((0, 0, 1, 1))],
])
def test_nothing_to_pair_gives_a_new_empty_list(fragments):
    a, b = merge.pair_fragments(fragments), merge.pair_fragments(fragments)
    assert a == [] and b == [] and a is not b


def test_one_pair_however_far_apart():
    o, s = at(0, 0, owner), at(1e150, -1e150)
    assert merge.pair_fragments(fragments=[s, Frag("container_no", (0, 0, 0, 0)), o]) == [(o, s)]


def test_greedy_in_owner_order():
    a, b = at(0, 0, owner), at(100, 0, owner)
    near, other = at(10, 0), at(20, 0)  # both nearer to A than to B
    assert merge.pair_fragments([b, other, a, near]) == [(b, other), (a, near)]
    assert merge.pair_fragments([a, b, other, near]) == [(a, near), (b, other)]


def test_more_owners_than_serials():
    owners = [at(50, 0, owner), at(0, 0, owner), at(10, 0, owner)]
    s1, s2 = at(9, 0), at(11, 0)
    assert merge.pair_fragments(owners + [s1, s2]) == [(owners[0], s2), (owners[1], s1)]


def test_equal_distances_go_to_the_earlier_serial():
    o = at(0, 0, owner)
    left, right, below = at(-3, 0), at(3, 0), at(0, 3)
    assert merge.pair_fragments([o, right, left, below]) == [(o, right)]
    assert merge.pair_fragments([below, o, left, right]) == [(o, below)]


def test_squares_are_the_interpreters_not_x_times_x():
    # pow(x, 2), which the interpreter uses for x ** 2, differs from x * x in
    # the last bit here: B ties A only by the interpreter's arithmetic, so the
    # earlier B wins; with x * x, A would be strictly nearer.
    x, u, v = 242.17886481274525, 180.7632370660223, 161.16840474299843
    assert x ** 2 == u ** 2 + v ** 2 and x * x < u * u + v * v
    o, b, a = owner((-1, -1, 1, 1)), at(u, v), at(x, 0)
    assert merge.pair_fragments([o, b, a]) == [(o, b)]


def test_square_too_large_for_a_float_raises_as_the_interpreter_does():
    frags = [at(0.0, 0, owner), at(1e200, 0)]
    with pytest.raises(OverflowError) as got:
        merge.pair_fragments(frags)
    with pytest.raises(OverflowError) as want:
        reference_pairs(frags)
    assert got.value.args == want.value.args


def test_distances_that_are_not_numbers_never_win():
    nan = float("nan")
    lost = at(nan, 0, owner)
    o = at(0, 0, owner)
    s_nan, s = at(0, nan), at(5, 5)
    assert merge.pair_fragments([lost, o, s_nan, s]) == [(o, s)]
    assert merge.pair_fragments([at(math.inf, 0, owner), s]) == []


@pytest.mark.parametrize("num", [int, float, Fraction, np.int64, np.float64, np.float32])
def test_boxes_of_any_number_kind(num):
    def box(*v):
        return tuple(num(x) for x in v)

    a, b = owner(box(0, 0, 40, 10)), owner(box(0, 30, 40, 40))
    s1, s2 = serial(box(50, 30, 90, 40)), serial(box(50, 0, 90, 10))
    frags = [s1, a, s2, b]
    assert merge.pair_fragments(frags) == [(a, s2), (b, s1)]
    assert same_objects(merge.pair_fragments(frags), reference_pairs(frags))


def test_one_pass_iterator_leaves_serials_empty():
    frags = [at(0, 0, owner), at(1, 1)]
    assert merge.pair_fragments(iter(frags)) == []
    assert merge.pair_fragments(tuple(frags)) == [tuple(frags)]


def test_categories_compared_with_equality():
    class Label(str):
        pass

    class AnyLabel:
        def __eq__(self, other):
            return other in ("owner_code", "serial") and other

    o, s = Frag(Label("owner_code"), (0, 0, 0, 0)), Frag(AnyLabel(), (0, 0, 0, 0))
    # AnyLabel equals both categories, so it is an owner code and a serial.
    assert merge.pair_fragments([o, s]) == [(o, s)]
    assert merge.pair_fragments([s]) == [(s, s)]


def test_center_is_the_module_global_and_not_cached(monkeypatch):
    seen = []

    def center(box):
        seen.append(box)
        return (box[0], box[1])

    monkeypatch.setattr(merge, "_center", center)
    o1, o2 = at(0, 0, owner), at(10, 0, owner)
    s1, s2 = at(1, 0), at(9, 0)
    assert merge.pair_fragments([o1, o2, s1, s2]) == [(o1, s1), (o2, s2)]
    # o1, both serials; o2, the serial still free.
    assert seen == [o1.box, s1.box, s2.box, o2.box, s2.box]

    monkeypatch.setattr(merge, "_center", lambda box: (1, 2, 3))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        merge.pair_fragments([o1, s1])
    monkeypatch.delattr(merge, "_center")
    with pytest.raises(NameError, match="_center"):
        merge.pair_fragments([o1, s1])
    assert merge.pair_fragments([o1]) == []  # no centre needed


@pytest.mark.parametrize("frags,error", [
    ([object()], AttributeError),
    ([Frag("owner_code", (0, 0, 1)), at(0, 0)], IndexError),
    ([at(0, 0, owner), Frag("serial", ("a", "b", "c", "d"))], TypeError),
    ([at(0, 0, owner), at(Fraction(1), 0), at(0j, 0)], TypeError),
    (None, TypeError),
])
def test_errors_reach_the_caller(frags, error):
    with pytest.raises(error) as got:
        merge.pair_fragments(frags)
    with pytest.raises(error) as want:
        reference_pairs(frags)
    assert str(got.value) == str(want.value)


coordinate = st.one_of(
    st.integers(-50, 50),
    st.integers(-2**70, 2**70),
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-1e160, 1e160),
    st.sampled_from([2**53 + 1, -2**63, 2**63 - 1, 0.5, -0.0]),
)
box = st.one_of(st.tuples(coordinate, coordinate, coordinate, coordinate),
                st.lists(coordinate, min_size=4, max_size=5))
fragment = st.builds(Frag, st.sampled_from(["owner_code", "serial", "container_no"]), box)


@settings(max_examples=400, deadline=None)
@given(st.lists(fragment, max_size=9))
def test_pairing_matches_the_obvious_formulation(frags):
    got, got_error = outcome(merge.pair_fragments, frags)
    want, want_error = outcome(reference_pairs, frags)
    assert got_error == want_error
    if want is not None:
        assert same_objects(got, want)


# ---- order_fragment ------------------------------------------------------

@pytest.mark.parametrize("first_box,second_box,swapped", [
    ((100, 0, 200, 20), (0, 0, 50, 20), True),          # horizontal: left x decides
    ((0, 0, 100, 20), (200, 0, 300, 20), False),
    ((0, 100, 20, 200), (0, 0, 20, 50), True),          # vertical: top y decides
    ((0, 0, 20, 100), (0, 150, 20, 250), False),
    ((0, 50, 20, 150), (-100, 60, 0, 70), False),       # vertical ignores x
    ((5, 0, 25, 20), (5, -10, 10, 100), False),         # square: horizontal, equal x
    ((0, 0, 10, 100), (99, 0, 100, 1), False),          # equal top y
    ((0.0, 0.5, 2**60, 1.5), (2**60 + 1, 0, 0, 0), False),
    ((2**60, 0, 2**60 + 3, 2.0), (2**60 - 1, 0, 0, 0), True),
    ((2**53 + 1, 0, 2**53 + 10, 1), (2.0**53, 0, 0, 0), True),  # compared exactly
])
def test_reading_order(first_box, second_box, swapped):
    first, second = owner(first_box), serial(second_box)
    want = (second, first) if swapped else (first, second)
    got = merge.order_fragment(first, second)
    assert type(got) is tuple and got[0] is want[0] and got[1] is want[1]
    assert merge.order_fragment(owner=first, serial=second) == want


def test_reading_order_ignores_categories_and_the_second_box_shape():
    top, bottom = owner((0, 0, 5, 100)), owner((0, 200, 500, 210))
    assert merge.order_fragment(bottom, top) == (bottom, top)  # bottom is wide: by x
    assert merge.order_fragment(top, bottom) == (top, bottom)
    s = serial((0, -5, 5, 90))
    assert merge.order_fragment(top, s) == (s, top)


def test_reading_order_keys_must_compare():
    with pytest.raises(TypeError, match="'<' not supported"):
        merge.order_fragment(owner((0, 0, 10, 1)), serial(("x", 0, 0, 0)))
    with pytest.raises(AttributeError):
        merge.order_fragment(owner((0, 0, 10, 1)), object())


@settings(max_examples=300, deadline=None)
@given(box, box)
def test_reading_order_matches_sorting(a, b):
    first, second = owner(a), serial(b)
    got, got_error = outcome(merge.order_fragment, first, second)
    want, want_error = outcome(reference_order, first, second)
    assert got_error == want_error
    if want is not None:
        assert got[0] is want[0] and got[1] is want[1]


def test_docstrings_and_annotations():
    assert merge.pair_fragments.__doc__.startswith(
        "Pair up owner_code and serial fragments within one image.")
    assert merge.order_fragment.__doc__.startswith("Return (first, second) in reading order.")
    assert merge.pair_fragments.__annotations__ == {"fragments": "list", "return": "list[tuple]"}
    assert merge.order_fragment.__annotations__ == {"return": "tuple"}


# ---- cross-cutting -------------------------------------------------------

FOUR_BY_FOUR = [at(x, y, kind) for kind in (owner, serial)
                for x, y in ((0, 0), (40.5, 3), (7, 90), (60, 61.25))]


@pytest.mark.parametrize("args", [
    (FOUR_BY_FOUR,),
    ([owner((Fraction(1), 0, 2, 2)), serial((0, 0, 1, 1))],),
    ([at(0, 0, owner)],),
])
def test_no_leak(args):
    assert_no_leak(merge.pair_fragments, *args)


def test_no_leak_elsewhere():
    assert_no_leak(merge.pair_fragments, [at(0, 0, owner), Frag("serial", (1, 2))],
                   expect=IndexError)
    assert_no_leak(merge.pair_fragments, [at(0.0, 0, owner), at(1e200, 0)],
                   expect=OverflowError)
    assert_no_leak(merge._center, (Fraction(1), 2, 3, 4))
    assert_no_leak(merge.order_fragment, owner((0, 0, 1, 9)), serial((0, 0, 1, 1)))
    assert_no_leak(merge.order_fragment, owner((0, 0, 9, 1)), serial(("x", 0, 0, 0)),
                   expect=TypeError)


def test_same_from_threads():
    cases = [(FOUR_BY_FOUR,), (FOUR_BY_FOUR[::-1],), (FOUR_BY_FOUR[2:7],)]
    same_from_threads(lambda f: [tuple(map(id, p)) for p in merge.pair_fragments(f)], cases)
