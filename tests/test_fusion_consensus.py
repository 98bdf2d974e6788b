import decimal
import fractions
import inspect

import pytest
from hypothesis import given, settings, strategies as st

from velkor import fusion
from support import assert_no_leak, run_in_subinterpreter, same_from_threads


def views_of(*tops):
    """One view per text, each with that text as its only candidate."""
    return [[(t, -0.1)] for t in tops]


def changed(text, positions):
    return "".join("#" if i in positions else c for i, c in enumerate(text))


X = "GLDU2298153"


def test_signature():
    f = fusion.has_consensus
    assert f.__annotations__ == {"views": "list[list[tuple[str, float]]]", "max_ratio": "float",
                                 "return": "bool"}
    assert f.__defaults__ == (0.3,)
    assert str(inspect.signature(f)) == \
        "(views: 'list[list[tuple[str, float]]]', max_ratio: 'float' = 0.3) -> 'bool'"
    assert f.__doc__
    assert fusion.has_consensus(views=views_of("A", "B"), max_ratio=0.3) is True
    with pytest.raises(TypeError, match=r"has_consensus\(\) missing 1 required positional"):
        fusion.has_consensus()
    with pytest.raises(TypeError, match="unexpected keyword argument 'ratio'"):
        fusion.has_consensus([], ratio=1)


@pytest.mark.parametrize("views,expected", [
    ([], True),
    (views_of("UACU8365635"), True),
    ([None, [], [("GLDU2298153", -0.1)], None], True),
    ([None, [], None], True),
    (views_of("UACU8365635", "UACU8361635"), True),
    (views_of("GLDU2298153", "EITU0316625"), False),
    (views_of("22G1", "45G1"), False),
    (views_of("22G1", "23G1"), True),
    (views_of("22G1", "22G1", "22GX"), True),
    (views_of("AB", "ABCDE"), False),
    (views_of("ABCDEFGHIJ", "ABCDEFG"), True),
    # each within 3 of the first, though 6 apart from each other
    (views_of(X, changed(X, {8, 9, 10}), changed(X, {0, 1, 2})), True),
    (views_of(X, changed(X, {0, 1, 2}), changed(X, {0, 1, 2, 3})), False),
    # only the first candidate of a view is read; empty views are skipped
    ([[("22G1", -0.1), ("45G1", -0.2)], None, [("22G2", -0.5), ("XXXX", -0.6)]], True),
])
def test_gate(views, expected):
    assert fusion.has_consensus(views) is expected
    assert fusion.has_consensus(iter(views)) is expected
    assert fusion.has_consensus(tuple(views)) is expected


LIMITS = {**{n: 1 for n in range(1, 7)}, **{n: 2 for n in range(7, 10)},
          **{n: 3 for n in range(10, 14)}, **{n: 4 for n in range(14, 17)},
          **{n: 5 for n in range(17, 20)}, 20: 6}


@pytest.mark.parametrize("length", sorted(LIMITS))
def test_default_limit_by_length(length):
    first = "A" * length
    limit = LIMITS[length]
    assert fusion.has_consensus(views_of(first, "B" * min(limit, length) + "A" * (length - limit)))
    # one more edit than the limit: an extra character at the end
    assert not fusion.has_consensus(views_of(first, "B" * limit + "A" * (length - limit) + "C"))


@pytest.mark.parametrize("length,ratio,limit", [
    (3, 0.3, 1),      # 0.8999999999999999, truncated to 0, raised to 1
    (6, 0.3, 1),      # 1.7999999999999998, not 1.8 rounded
    (100, 0.29, 28),  # 28.999999999999996 in double precision
    (100, fractions.Fraction(29, 100), 29),  # exact arithmetic of its own
    (100, decimal.Decimal("0.29"), 29),
    (10, 2, 20),      # an integer ratio multiplies exactly
    (10, True, 10),
    (10, 0.35, 3),    # truncation, not rounding
    (10, -2.5, 1),    # at least 1
    (10, 0, 1),
    (10, -4, 1),
    (4, 0.0, 1),
])
def test_limit_arithmetic(length, ratio, limit):
    first = "A" * length
    within = "B" * min(limit, length) + "A" * (length - min(limit, length)) + "C" * (limit - min(limit, length))
    beyond = within + "C"
    assert fusion.edit_distance(first, within) == limit
    assert fusion.has_consensus(views_of(first, within), ratio) is True
    assert fusion.has_consensus(views_of(first, beyond), ratio) is False


def test_huge_ratios_accept_everything():
    far = views_of("AAAA", "B" * 50)
    assert fusion.has_consensus(far, 10 ** 40) is True
    assert fusion.has_consensus(far, 1e300) is True
    assert fusion.has_consensus(far, -10 ** 40) is False


@pytest.mark.parametrize("first,ratio,exc", [
    ("AAAA", float("inf"), OverflowError),
    ("AAAA", float("nan"), ValueError),
    ("", float("inf"), ValueError),   # 0 * inf is NaN
    ("AAAA", "0.3", ValueError),       # a str ratio repeats; int() of the result fails
    ("AAAA", None, TypeError),
])
def test_ratios_that_cannot_be_truncated(first, ratio, exc):
    with pytest.raises(exc):
        fusion.has_consensus(views_of(first, "AAAB"), ratio)
    # the ratio is not used when there is nothing to compare
    assert fusion.has_consensus(views_of(first), ratio) is True


@pytest.mark.parametrize("views,exc", [
    ([("A", -0.1)], TypeError),                   # a view that is a tuple, not a list
    (["ABCD", [("ABCD", 0.0)]], TypeError),      # a str is not a view
    ([[("A", 0.0)], 5], TypeError),
    ([[["ABCD", 0.0]], [("ABCD", 0.0)]], TypeError),  # a candidate that is a list
    ([[None], [("ABCD", 0.0)]], TypeError),
    ([[()], [("ABCD", 0.0)]], IndexError),
    ([[(5, 0.0)], [("ABCD", 0.0)]], TypeError),  # a text that is neither str nor None
    ([[("ABCD", 0.0)], [(b"ABCD", 0.0)]], TypeError),
    ([[(None, 0.0)], [("ABCD", 0.0)]], TypeError),  # the length of None
    ([[("ABCD", 0.0)], [(None, 0.0)]], TypeError),  # raised by edit_distance
    (5, TypeError),
])
def test_malformed_views(views, exc):
    with pytest.raises(exc):
        fusion.has_consensus(views)


def test_malformed_views_found_even_with_one_view():
    with pytest.raises(TypeError):
        fusion.has_consensus([[("ABCD", 0.0)], ("ABCD", 0.0)])
    with pytest.raises(IndexError, match="tuple index out of range"):
        fusion.has_consensus([[()]])
    # only the first element of the first candidate is read
    assert fusion.has_consensus([[("ABCD",)], [("ABCE", 1, 2)], [("ABCF", "lp")]]) is True


class Recorder:
    def __init__(self, answers):
        self.answers, self.calls = list(answers), []

    def __call__(self, a, b):
        self.calls.append((a, b))
        return self.answers.pop(0)


def test_edit_distance_looked_up_at_each_call_and_stops_early(monkeypatch):
    rec = Recorder([1, 4, 0])
    monkeypatch.setattr(fusion, "edit_distance", rec)
    views = views_of("AAAAAAAAAAA", "B", "C", "D")
    assert fusion.has_consensus(views) is False
    assert rec.calls == [("AAAAAAAAAAA", "B"), ("AAAAAAAAAAA", "C")]


@pytest.mark.parametrize("answer,expected", [(3, True), (3.0, True), (3.5, False), (True, True),
                                             (fractions.Fraction(7, 2), False)])
def test_replacement_distances_compared_with_the_limit(monkeypatch, answer, expected):
    monkeypatch.setattr(fusion, "edit_distance", lambda a, b: answer)
    assert fusion.has_consensus(views_of("A" * 11, "B")) is expected


def test_replacement_errors_reach_the_caller(monkeypatch):
    class Boom(Exception):
        pass

    def boom(a, b):
        raise Boom(a, b)

    monkeypatch.setattr(fusion, "edit_distance", boom)
    with pytest.raises(Boom) as info:
        fusion.has_consensus(views_of("ABCD", "ABCE"))
    assert info.value.args == ("ABCD", "ABCE")
    monkeypatch.delattr(fusion, "edit_distance")
    with pytest.raises(NameError, match="edit_distance"):
        fusion.has_consensus(views_of("ABCD", "ABCE"))


def test_str_subclass_texts_go_through_edit_distance(monkeypatch):
    class Text(str):
        pass

    seen = []
    real = fusion.edit_distance
    monkeypatch.setattr(fusion, "edit_distance", lambda a, b: seen.append(type(b)) or real(a, b))
    assert fusion.has_consensus(views_of("22G1", Text("45G1"))) is False
    assert seen == [Text]


def test_a_list_subclass_is_read_through_its_own_iteration():
    class Backwards(list):
        def __iter__(self):
            return iter(self[::-1])

    # As iterated, the 10-character text comes first: limit 3, distance 3.
    assert fusion.has_consensus(Backwards(views_of("ABCDEFG", "ABCDEFGHIJ"))) is True
    assert fusion.has_consensus(views_of("ABCDEFG", "ABCDEFGHIJ")) is False


def plain_gate(views, max_ratio=0.3):
    tops = [v[0][0] for v in views if v]
    if len(tops) < 2:
        return True
    limit = max(1, int(len(tops[0]) * max_ratio))
    return all(fusion.edit_distance(tops[0], t) <= limit for t in tops[1:])


view = st.one_of(st.none(), st.lists(st.tuples(st.text("ABé가\U0001F6A2", max_size=14),
                                               st.just(-0.5)), max_size=2))


@settings(max_examples=300, deadline=None)
@given(st.lists(view, max_size=5), st.floats(-1, 2) | st.integers(-2, 3))
def test_equals_the_plain_formulation(views, ratio):
    assert fusion.has_consensus(views, ratio) is plain_gate(views, ratio)


def test_no_leaks():
    close = views_of("UACU8365635", "UACU8361635", "UACU8365636")
    assert_no_leak(fusion.has_consensus, close)
    assert_no_leak(fusion.has_consensus, iter(close))
    assert_no_leak(fusion.has_consensus, views_of("GLDU2298153", "EITU0316625"))
    assert_no_leak(fusion.has_consensus, close, fractions.Fraction(1, 3))
    assert_no_leak(fusion.has_consensus, close, 10 ** 30)
    assert_no_leak(fusion.has_consensus, close, float("inf"), expect=OverflowError)
    assert_no_leak(fusion.has_consensus, [[()]], expect=IndexError)
    assert_no_leak(fusion.has_consensus, [[("A", 0)], [(None, 0)]], expect=TypeError)
    assert_no_leak(fusion.has_consensus, close, r=1, expect=TypeError)


def test_same_results_from_threads():
    same_from_threads(fusion.has_consensus, [
        (views_of("UACU8365635", "UACU8361635"),),
        (views_of("GLDU2298153", "EITU0316625"),),
        (views_of("22G1", "45G1"), 0.5),
    ])


def test_in_a_subinterpreter():
    run_in_subinterpreter("""
        from velkor import fusion
        v = [[("GLDU2298153", -0.1)], [("EITU0316625", -0.2)]]
        assert fusion.has_consensus(v) is False
        assert fusion.has_consensus(v, 1.0) is True
        r = fusion.fuse_candidates([[("X", -0.1), ("Y", -1.0)], [("Y", -0.2), ("X", -0.5)],
                                    [("X", -0.3)]], "free")
        assert r[0] == "X" and r[3] == "candidate_sum"
        assert fusion.group_key("a/1-122700001-OCR-AH-A01.jpg") == "1-122700001"
    """)
