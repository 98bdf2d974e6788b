import copy
import inspect
import math

import pytest
from hypothesis import given, settings, strategies as st

from velkor import fusion, iso6346
from support import assert_no_leak, same_from_threads

INF = float("inf")
NAN = float("nan")


class SpecOk:
    """A stand-in for _spec_ok: accepts the texts in `accept` (or every
    non-empty text when `accept` is None) and records every call."""

    def __init__(self, accept=None, answer=True):
        self.accept, self.answer, self.calls = accept, answer, []

    def __call__(self, category, text, registry):
        self.calls.append(text)
        ok = bool(text) if self.accept is None else text in self.accept
        return self.answer if ok else False


@pytest.fixture
def spec(monkeypatch):
    def install(accept=None, answer=True):
        s = SpecOk(accept, answer)
        monkeypatch.setattr(fusion, "_spec_ok", s)
        return s
    return install


def test_signature():
    f = fusion.fuse_candidates
    assert f.__annotations__ == {"views": "list[list[tuple[str, float]]]", "category": "str",
                                 "require_consensus": "bool", "max_ratio": "float",
                                 "return": "tuple[str, float, bool, str]"}
    assert f.__defaults__ == (None, True, 0.3)
    assert [p.name for p in inspect.signature(f).parameters.values()] == [
        "views", "category", "registry", "require_consensus", "max_ratio"]
    assert f.__doc__
    r = f(views=[[("X", -0.1)]], category="free", registry=None, require_consensus=True,
          max_ratio=0.3)
    assert r == ("X", math.exp(-0.1), True, "single_view")
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'category'"):
        f([])
    with pytest.raises(TypeError, match="takes from 2 to 5 positional arguments but 6 were given"):
        f([], "free", None, True, 0.3, 1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'consensus'"):
        f([], "free", consensus=False)


# ---- worked examples ---------------------------------------------------------

def test_summing_example():
    views = [[("X", -0.1), ("Y", -1.0)], [("Y", -0.2), ("X", -0.5)], [("X", -0.3)]]
    text, conf, ok, mode = fusion.fuse_candidates(views, "free")
    assert (text, ok, mode) == ("X", True, "candidate_sum")
    assert conf == pytest.approx(math.exp(-0.3 / 3)) and conf == pytest.approx(0.9048, abs=1e-4)


VOTE_VIEWS = [[("ABCD", -0.1)], [("ABCE", -0.7)], [("XBCE", -0.2)]]


def test_voting_example(spec):
    spec(accept=set())
    text, conf, ok, mode = fusion.fuse_candidates(VOTE_VIEWS, "free", require_consensus=False)
    assert (text, ok, mode) == ("ABCE", False, "positional_vote")
    w = [math.exp(-0.1), math.exp(-0.7), math.exp(-0.2)]
    shares = [(w[0] + w[1]) / sum(w), 1, 1, (w[1] + w[2]) / sum(w)]
    assert conf == pytest.approx(sum(shares) / 4) and conf == pytest.approx(0.806, abs=1e-3)


def test_voting_example_stops_at_the_gate(spec):
    spec(accept=set())
    text, conf, ok, mode = fusion.fuse_candidates(VOTE_VIEWS, "free")
    assert (text, ok, mode) == ("ABCD", False, "no_consensus")
    assert conf == pytest.approx(math.exp(-0.1))


# ---- modes ---------------------------------------------------------------------

@pytest.mark.parametrize("views", [[], [None], [[], None, []], iter([None, []])])
@pytest.mark.parametrize("require", [True, False])
def test_empty(views, require):
    assert fusion.fuse_candidates(views, "container_no", object(), require, -1) == \
        ("", 0.0, False, "empty")


def test_single_view_takes_its_first_conforming_candidate(spec, monkeypatch):
    s = spec(accept={"C"})

    def no_gate(*args):
        raise AssertionError("the gate must not be consulted")

    monkeypatch.setattr(fusion, "has_consensus", no_gate)
    views = [None, [("A", -0.1), ("B", -0.2), ("C", -0.3), ("D", -0.4)], []]
    assert fusion.fuse_candidates(views, "free") == ("C", math.exp(-0.3), True, "single_view")
    assert s.calls == ["A", "B", "C"]


@pytest.mark.parametrize("candidates,expected", [
    ([("A", -0.5), ("B", -0.1)], ("A", math.exp(-0.5), False, "single_view")),
    ([("A", 2.5)], ("A", 1.0, False, "single_view")),
    ([("A", -INF)], ("A", 0.0, False, "single_view")),
    ([("A", NAN)], ("A", 0.0, False, "single_view")),
])
def test_single_view_without_a_conforming_candidate(spec, candidates, expected):
    spec(accept=set())
    assert fusion.fuse_candidates([candidates], "free") == expected


def test_single_view_confidence_is_capped():
    assert fusion.fuse_candidates([[("A", 3.0)]], "free") == ("A", 1.0, True, "single_view")


def test_gate_is_skipped_without_consensus_required():
    views = [[("GLDU2298153", -0.1)], [("EITU0316625", -0.2)]]
    assert fusion.fuse_candidates(views, "free")[3] == "no_consensus"
    for falsy in (False, 0, "", None, []):
        assert fusion.fuse_candidates(views, "free", require_consensus=falsy)[3] == "candidate_sum"


def test_no_consensus_answers_the_best_view(spec):
    s = spec(answer="verdict")
    views = [[("AAAA", -0.4)], [("BBBB", -0.2), ("X", 0.0)], [("CCCC", -0.2)], [("DDDD", -0.3)]]
    assert fusion.fuse_candidates(views, "free") == ("BBBB", math.exp(-0.2), "verdict",
                                                     "no_consensus")
    assert s.calls == ["BBBB"]


def test_no_consensus_ignores_nan_after_a_number():
    views = [[("AAAA", -0.4)], [("BBBB", NAN)], [("CCCC", -0.2)]]
    assert fusion.fuse_candidates(views, "free") == ("CCCC", math.exp(-0.2), True, "no_consensus")


def test_candidate_sum_flag_is_true_whatever_spec_ok_returns(spec):
    spec(answer="yes")
    views = [[("X", -0.1)], [("X", -0.2)]]
    assert fusion.fuse_candidates(views, "free") == ("X", 1.0, True, "candidate_sum")


@pytest.mark.parametrize("lead,expected", [(2.9, "B"), (3.1, "A")])
def test_presence_penalty(lead, expected):
    # B is in both views; A only in the first, where it leads B by `lead`.
    views = [[("A", 0.0), ("B", -lead)], [("B", 0.0)]]
    assert fusion.fuse_candidates(views, "free", require_consensus=False)[0] == expected


def test_a_second_choice_everywhere_can_win():
    views = [[("A", -0.1), ("Z", -0.2)], [("B", -0.1), ("Z", -0.3)], [("C", -0.1), ("Z", -0.2)]]
    text, conf, ok, mode = fusion.fuse_candidates(views, "free", require_consensus=False)
    assert (text, mode) == ("Z", "candidate_sum")
    assert conf == pytest.approx(math.exp((-0.1 - 0.2 - 0.1) / 3))


def test_equal_scores_are_tried_in_order_of_first_appearance(spec):
    s = spec(accept={"C"})
    views = [[("B", -0.1), ("A", -0.3)], [("A", -0.1), ("B", -0.3), ("C", -0.5)],
             [("C", -0.1), ("A", -0.2), ("B", -0.2)]]
    # B and A both sum to -0.2; C to -0.4.  Nothing after C is tried.
    assert fusion.fuse_candidates(views, "free", require_consensus=False)[0] == "C"
    assert s.calls == ["B", "A", "C"]


def test_a_text_listed_twice_in_a_view_counts_twice(spec):
    s = spec(accept=set())
    views = [[("A", 0.0), ("B", -1.0), ("B", -1.0)], [("A", 0.0)], [("A", 0.0)]]
    fusion.fuse_candidates(views, "free", require_consensus=False)
    # B: score -2.0 and seen twice, so penalised 3.0 once: -5.0 against A's 0.0
    assert s.calls[:2] == ["A", "B"]


def test_candidate_sum_confidence_is_the_mean_relative_score():
    views = [[("A", -0.1), ("B", -0.5)], [("A", -0.2), ("B", -0.2)], [("B", -1.0), ("A", -3.0)]]
    text, conf, _, _ = fusion.fuse_candidates(views, "free", require_consensus=False)
    # A: 0 + 0 - 2.0 = -2.0; B: -0.4 + 0 + 0 = -0.4
    assert text == "B" and conf == pytest.approx(math.exp(-0.4 / 3))


def test_lists_out_of_order_cap_the_confidence_at_one():
    views = [[("A", -900.0), ("B", 0.0)], [("B", -900.0)]]
    assert fusion.fuse_candidates(views, "free", require_consensus=False) == \
        ("B", 1.0, True, "candidate_sum")


def test_nan_scores_rank_after_every_number_in_input_order(spec):
    s = spec(accept={"N2"})
    # A first choice of -inf makes its view's relative scores NaN.
    views = [[("N1", -INF), ("N2", -INF)], [("B", -0.1), ("C", -0.2), ("N1", -0.3)],
             [("D", -0.1)]]
    text, conf, ok, mode = fusion.fuse_candidates(views, "free", require_consensus=False)
    assert s.calls == ["B", "D", "C", "N1", "N2"]
    assert (text, conf, ok, mode) == ("N2", 0.0, True, "candidate_sum")


def test_vote_uses_the_most_frequent_length_earliest_on_ties(spec):
    spec(accept=set())
    views = [[("XYZ", -0.1)], [("ABCD", -0.1)], [("XYW", -0.5)], [("ABCE", -0.1)],
             [("QQQQQ", 0.0)]]
    text, conf, ok, mode = fusion.fuse_candidates(views, "free", require_consensus=False)
    assert (text, mode) == ("XYZ", "positional_vote")
    w1, w2 = math.exp(-0.1), math.exp(-0.5)
    assert conf == pytest.approx((1 + 1 + w1 / (w1 + w2)) / 3)


def test_only_first_candidates_of_the_winning_length_vote(spec):
    spec(accept=set())
    views = [[("AB", -1.0), ("CD", 0.0)], [("AD", -1.0)], [("CD", -1.0)], [("CCC", 0.0)],
             [("CCC", 0.0)], [("XY", -2.0)]]
    # lengths: 2 four times, 3 twice; the confident CCC views do not vote
    text, conf, ok, mode = fusion.fuse_candidates(views, "free", require_consensus=False)
    assert (text, mode) == ("AD", "positional_vote")


def test_vote_ties_go_to_the_character_that_entered_first(spec):
    spec(accept=set())
    views = [[("AB", -0.5)], [("BA", -0.5)]]
    assert fusion.fuse_candidates(views, "free", require_consensus=False) == \
        ("AB", 0.5, False, "positional_vote")


@pytest.mark.parametrize("lp", [-INF, -1000.0])
def test_vote_with_no_weight_at_all(spec, lp):
    spec(accept=set())
    views = [[("AB", lp)], [("CB", lp)], [("CD", lp)]]
    text, conf, ok, mode = fusion.fuse_candidates(views, "free", require_consensus=False)
    assert (text, conf, ok, mode) == ("AB", 0.0, False, "positional_vote")


def test_vote_result_is_checked_and_passed_on(monkeypatch):
    calls = []

    def third_call_passes(category, text, registry):
        calls.append(text)
        return "its verdict" if len(calls) == 3 else False

    monkeypatch.setattr(fusion, "_spec_ok", third_call_passes)
    views = [[("AB", -0.1)], [("AC", -0.1)]]
    assert fusion.fuse_candidates(views, "free", require_consensus=False) == \
        ("AB", 0.75, "its verdict", "positional_vote")
    assert calls == ["AB", "AC", "AB"]


def test_vote_over_wide_characters(spec):
    spec(accept=set())
    views = [[("가나\U0001F6A2", -0.1)], [("가다\U0001F6A2", -0.3)], [("가나é", -0.2)]]
    text = fusion.fuse_candidates(views, "free", require_consensus=False)[0]
    assert text == "가나\U0001F6A2"


@pytest.mark.parametrize("firsts,expected", [
    (["", "", "AB"], "fallback"),
    (["", "AB", ""], "fallback"),
    (["AB", "", ""], "fallback"),
    (["", "AB"], "fallback"),        # a tie goes to the earliest view's length, 0
    (["AB", ""], "positional_vote"),
])
def test_fallback_when_the_winning_length_is_zero(spec, firsts, expected):
    s = spec(accept=set(), answer="x")
    views = [[(t, -0.1 * (i + 1))] for i, t in enumerate(firsts)]
    text, conf, ok, mode = fusion.fuse_candidates(views, "free", require_consensus=False)
    assert mode == expected
    if expected == "fallback":
        assert (text, conf) == (firsts[0], math.exp(-0.1))
        assert s.calls[-1] == firsts[0]


# ---- what is handed on and looked up ------------------------------------------

def test_category_and_registry_are_handed_on_unchanged(monkeypatch):
    calls = []
    registry = object()

    def recording(*args, **kwargs):
        assert not kwargs
        calls.append(args)
        return False

    monkeypatch.setattr(fusion, "_spec_ok", recording)
    category = object()
    fusion.fuse_candidates([[("AB", -0.1), ("CD", -0.2)], [("AB", -0.3)]], category, registry)
    assert calls == [(category, "AB", registry), (category, "CD", registry),
                     (category, "AB", registry)]


def test_has_consensus_gets_the_callers_views_and_ratio(monkeypatch):
    seen = []
    monkeypatch.setattr(fusion, "has_consensus", lambda v, r: seen.append((v, r)) or 0)
    views = [[("A", -0.1)], [("B", -0.2)]]
    ratio = object()
    assert fusion.fuse_candidates(views, "free", max_ratio=ratio)[3] == "no_consensus"
    assert seen[0][0] is views and seen[0][1] is ratio
    assert fusion.fuse_candidates(tuple(views), "free")[3] == "no_consensus"
    assert isinstance(seen[1][0], tuple)


def test_a_one_shot_iterator_still_meets_the_gate(monkeypatch):
    views = [[("GLDU2298153", -0.1)], [("EITU0316625", -0.2)]]
    assert fusion.fuse_candidates(iter(views), "free")[:2] == \
        ("GLDU2298153", math.exp(-0.1))
    assert fusion.fuse_candidates((v for v in views), "free")[3] == "no_consensus"
    seen = []
    monkeypatch.setattr(fusion, "has_consensus", lambda v, r: seen.append(v) or True)
    assert fusion.fuse_candidates(iter(views), "free")[3] == "candidate_sum"
    assert seen == [views]


class Backwards(list):
    """A list whose iteration runs against its storage."""

    def __iter__(self):
        return iter(self[::-1])


def test_a_list_subclass_is_read_through_its_own_iteration(monkeypatch):
    views = Backwards([[("GLDU2298153", -0.1)], [("EITU0316625", -0.1)]])
    # Equal first-choice log probabilities: the earliest view as iterated wins.
    assert fusion.fuse_candidates(views, "free")[::3] == ("EITU0316625", "no_consensus")
    seen = []
    monkeypatch.setattr(fusion, "has_consensus", lambda v, r: seen.append(v) or True)
    assert fusion.fuse_candidates(views, "free", require_consensus=True)[3] == "candidate_sum"
    assert seen[0] is views


def test_functions_are_looked_up_at_each_call(monkeypatch):
    views = [[("X", -0.1)], [("Y", -0.2)]]
    assert fusion.fuse_candidates(views, "free")[3] == "candidate_sum"
    monkeypatch.setattr(fusion, "has_consensus", lambda v, r: False)
    assert fusion.fuse_candidates(views, "free")[3] == "no_consensus"
    monkeypatch.setattr(fusion, "_spec_ok", lambda c, t, r: t == "Y")
    assert fusion.fuse_candidates(views, "free", require_consensus=False)[0] == "Y"
    monkeypatch.delattr(fusion, "_spec_ok")
    with pytest.raises(NameError, match="_spec_ok"):
        fusion.fuse_candidates(views, "free", require_consensus=False)
    monkeypatch.delattr(fusion, "has_consensus")
    with pytest.raises(NameError, match="has_consensus"):
        fusion.fuse_candidates(views, "free")


class Boom(Exception):
    pass


def boom(*args):
    raise Boom(*args)


@pytest.mark.parametrize("name,views,require", [
    ("_spec_ok", [[("X", -0.1)]], True),
    ("_spec_ok", [[("X", -0.1)], [("X", -0.2)]], True),
    ("_spec_ok", [[("X", -0.1)], [("Y", -0.2)]], False),
    ("has_consensus", [[("X", -0.1)], [("X", -0.2)]], True),
])
def test_errors_reach_the_caller_unchanged(monkeypatch, name, views, require):
    monkeypatch.setattr(fusion, name, boom)
    with pytest.raises(Boom):
        fusion.fuse_candidates(views, "free", require_consensus=require)


def test_truth_value_errors_reach_the_caller(monkeypatch):
    class NoTruth:
        def __bool__(self):
            raise Boom("truth")

    with pytest.raises(Boom):
        fusion.fuse_candidates([[("X", 0.0)], [("X", 0.0)]], "free", require_consensus=NoTruth())
    # The flag is asked only at the gate, which one view or none never reaches.
    assert fusion.fuse_candidates([[("X", 0.0)], None], "free",
                                  require_consensus=NoTruth())[3] == "single_view"
    assert fusion.fuse_candidates([[]], "free", require_consensus=NoTruth())[3] == "empty"
    monkeypatch.setattr(fusion, "_spec_ok", lambda *a: NoTruth())
    with pytest.raises(Boom):
        fusion.fuse_candidates([[("X", 0.0)], [("X", 0.0)]], "free")


def test_views_are_not_modified():
    views = [[("A", -0.1), ("B", -0.2)], None, [("B", -0.1), ("A", -0.9)], [],
             [("AC", -0.5)]]
    before = copy.deepcopy(views)
    fusion.fuse_candidates(views, "free", require_consensus=False)
    fusion.fuse_candidates(views, "nothing conforms here", require_consensus=True)
    assert views == before


# ---- texts as dictionary keys -----------------------------------------------

def test_texts_are_matched_as_dict_keys():
    class Text(str):
        pass

    first = Text("X")
    views = [[(first, -0.1), ("Y", -0.2)], [("X", -0.1), ("Y", -0.15)]]
    text, conf, ok, mode = fusion.fuse_candidates(views, "free", require_consensus=False)
    assert text is first and mode == "candidate_sum"
    # non-str hashable texts sum like any dict key
    views = [[(7, -0.1), ((1, 2), -0.2)], [((1, 2), -0.1), (7, -0.5)]]
    assert fusion.fuse_candidates(views, "free", require_consensus=False)[0] == (1, 2)


def test_hash_collisions_do_not_merge_unequal_texts():
    class Key:
        def __init__(self, name):
            self.name = name

        def __hash__(self):
            return 1

        def __eq__(self, other):
            return isinstance(other, Key) and self.name == other.name

    a, b = Key("a"), Key("b")
    views = [[(a, 0.0), (b, -0.5)], [(b, 0.0), (Key("a"), -0.1)]]
    assert fusion.fuse_candidates(views, "free", require_consensus=False)[0] is a


def test_equality_errors_reach_the_caller():
    class Bad:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            raise Boom("eq")

    with pytest.raises(Boom):
        fusion.fuse_candidates([[(Bad(), 0.0)], [(Bad(), 0.0)]], "free",
                               require_consensus=False)


# ---- malformed input ----------------------------------------------------------

class Half:
    def __float__(self):
        return -0.5


class Two:
    def __index__(self):
        return -2


def test_numbers_of_other_types_are_read_as_floats(spec):
    spec(accept=set())
    views = [[("AB", Half())], [("AC", Two())], [("AB", -1)]]
    text, conf, ok, mode = fusion.fuse_candidates(views, "free", require_consensus=False)
    w = [math.exp(-0.5), math.exp(-2), math.exp(-1)]
    assert text == "AB" and conf == pytest.approx((1 + (w[0] + w[2]) / sum(w)) / 2)


@pytest.mark.parametrize("views,require,exc", [
    ([("A", -0.1)], False, TypeError),                     # a view that is a tuple
    ([[("A", -0.1)], "AB"], False, TypeError),
    ([[("A", -0.1)], [("A", -0.1)], 5], True, TypeError),
    (5, False, TypeError),                                  # views not iterable
    ([[("A", -0.1)], [["A", -0.1]]], False, TypeError),    # a candidate that is a list
    ([[("A", -0.1)], [("A", -0.1), None]], False, TypeError),
    ([[("A", -0.1)], [("A", -0.1, 0)]], False, ValueError),
    ([[("A", -0.1)], [("A",)]], False, ValueError),
    ([[("A", -0.1)], [("A", "-0.1")]], False, TypeError),  # a str is not parsed
    ([[("A", -0.1)], [("B", -0.1), ("A", None)]], False, TypeError),
    ([[(["A"], -0.1)], [("B", -0.1)]], False, TypeError),  # unhashable text
    ([[("A", -0.1), ("B", -0.2, 1)], [("B", -0.1)]], True, ValueError),
])
def test_malformed_input(views, require, exc):
    with pytest.raises(exc):
        fusion.fuse_candidates(views, "free", require_consensus=require)


@pytest.mark.parametrize("views", [
    [[(7, -0.1)], [(8, -0.1)]],
    [[(("A", "B"), -0.1)], [("AB", -0.1)]],
])
def test_vote_needs_str_texts(spec, views):
    spec(accept=set())
    with pytest.raises(TypeError):
        fusion.fuse_candidates(views, "free", require_consensus=False)


def test_single_view_reads_a_log_probability_only_when_returned(spec):
    spec(accept={"B"})
    assert fusion.fuse_candidates([[("A", "junk"), ("B", -0.5)]], "free")[0] == "B"
    spec(accept=set())
    with pytest.raises(TypeError):
        fusion.fuse_candidates([[("A", "junk")]], "free")


def test_views_shrunk_by_a_callback(monkeypatch):
    views = [[("A", -0.1), ("B", -0.2)], [("A", -0.3)]]

    def shrinking(category, text, registry):
        views[0].clear()
        return False

    monkeypatch.setattr(fusion, "_spec_ok", shrinking)
    with pytest.raises(IndexError):
        fusion.fuse_candidates(views, "free", require_consensus=False)


# ---- the real rules -----------------------------------------------------------

def test_container_numbers_with_the_real_rules():
    # The first choices misread one character each; the valid number is every
    # view's second choice.
    views = [[("TEMU3108257", -0.1), ("TEMU3108252", -0.4)],
             [("TEMU3I08252", -0.2), ("TEMU3108252", -0.3)],
             [("TEMU3108252", -0.1), ("TEMU3108257", -0.9)]]
    text, conf, ok, mode = fusion.fuse_candidates(views, "container_no")
    assert (text, ok, mode) == ("TEMU3108252", True, "candidate_sum")
    assert iso6346.is_valid(text)
    assert conf == pytest.approx(math.exp((-0.3 - 0.1 + 0) / 3))


class Registry:
    def __init__(self, known):
        self.known = known

    def is_registered(self, prefix):
        return prefix in self.known


def test_registry_decides_with_the_real_rules():
    views = [[("TEMU3108252", -0.1)], [("TEMU3108252", -0.2)]]
    assert fusion.fuse_candidates(views, "container_no", Registry({"TEMU"}))[3] == "candidate_sum"
    text, conf, ok, mode = fusion.fuse_candidates(views, "container_no", Registry({"GLDU"}))
    assert (text, ok, mode) == ("TEMU3108252", False, "positional_vote")


# ---- against the plain formulation ---------------------------------------------

def plain_fuse(views, category, registry=None, require_consensus=True, max_ratio=0.3):
    """The rules written out in Python, with NaN scores ranked last, NaN
    confidences as 0.0 and weightless positions scored 0."""
    spec_ok, gate = fusion._spec_ok, fusion.has_consensus
    views = views if isinstance(views, (list, tuple)) else list(views)
    nonempty = [v for v in views if v]

    def conf(x):
        return 0.0 if math.isnan(x) else x

    def e(lp):
        return math.exp(min(lp, 0))

    def best_view(mode):
        text, lp = max(nonempty, key=lambda v: v[0][1])[0]
        return text, conf(e(lp)), spec_ok(category, text, registry), mode

    if not nonempty:
        return "", 0.0, False, "empty"
    if len(nonempty) == 1:
        for text, lp in nonempty[0]:
            if spec_ok(category, text, registry):
                return text, conf(e(lp)), True, "single_view"
        text, lp = nonempty[0][0]
        return text, conf(e(lp)), False, "single_view"
    if require_consensus and not gate(views, max_ratio):
        return best_view("no_consensus")
    score, seen_in = {}, {}
    for v in nonempty:
        best = v[0][1]
        for text, lp in v:
            score[text] = score.get(text, 0.0) + (lp - best)
            seen_in[text] = seen_in.get(text, 0) + 1
    n_views = len(nonempty)

    def key(item):
        k = -(item[1] - 3.0 * (n_views - seen_in[item[0]]))
        return (math.isnan(k), 0.0 if math.isnan(k) else k)

    for text, s in sorted(score.items(), key=key):
        if spec_ok(category, text, registry):
            return text, conf(math.exp(min(s / max(seen_in[text], 1), 0.0))), True, "candidate_sum"
    lengths = {}
    for v in nonempty:
        lengths[len(v[0][0])] = lengths.get(len(v[0][0]), 0) + 1
    L = max(lengths, key=lengths.get)
    if L == 0:
        return best_view("fallback")
    votes = [{} for _ in range(L)]
    for v in nonempty:
        text, lp = v[0]
        if len(text) == L:
            for i, ch in enumerate(text):
                votes[i][ch] = votes[i].get(ch, 0.0) + e(lp)
    chars, shares = [], []
    for table in votes:
        ch = max(table, key=table.get)
        total = sum(table.values())
        chars.append(ch)
        shares.append(table[ch] / total if total else 0.0)
    voted = "".join(chars)
    return voted, conf(sum(shares) / L), spec_ok(category, voted, registry), "positional_vote"


log_probs = st.one_of(st.floats(-6, 0), st.sampled_from([-INF, NAN, 0.5, -800.0]))
candidates = st.lists(st.tuples(st.text("ABé", max_size=3), log_probs), max_size=4)
groups = st.lists(st.one_of(st.none(), candidates), max_size=5)


def same(a, b):
    return a[0] == b[0] and type(a[0]) is type(b[0]) and a[2:] == b[2:] and (
        a[1] == pytest.approx(b[1], rel=1e-12, abs=1e-15))


@settings(max_examples=500, deadline=None)
@given(groups, st.frozensets(st.text("ABé", max_size=3)), st.booleans(),
       st.sampled_from([0.3, 0.5, 1.0]))
def test_equals_the_plain_formulation(views, accept, require, ratio):
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(fusion, "_spec_ok", lambda c, t, r: t in accept)
        ours = fusion.fuse_candidates(views, "c", None, require, ratio)
        plain = plain_fuse(views, "c", None, require, ratio)
    assert same(ours, plain), (ours, plain)


@pytest.mark.parametrize("seed", range(3))
def test_many_views_equal_the_plain_formulation(seed):
    # Past a handful of lengths or of characters at one position the tables
    # switch to a hashed index; the order of first insertion must survive it.
    import random
    rng = random.Random(seed)
    alphabet = "AB가\U0001F6A2" + "".join(chr(0x4E00 + i) for i in range(60))
    views = [[("".join(rng.choice(alphabet) for _ in range(rng.choice((3, 4, 4, 5, 30 + i % 25)))),
               -rng.random() * 3)] for i in range(400)]
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(fusion, "_spec_ok", lambda c, t, r: False)
        ours = fusion.fuse_candidates(views, "c", None, False)
        plain = plain_fuse(views, "c", None, False)
    assert ours[3] == "positional_vote" and same(ours, plain), (ours, plain)


# ---- cross-cutting ------------------------------------------------------------

FIVE = [[("TEMU310825%d" % ((v + c) % 10), -0.1 * c - 0.05 * v) for c in range(10)]
        for v in range(5)]


def test_no_leaks(monkeypatch):
    assert_no_leak(fusion.fuse_candidates, FIVE, "container_no")
    assert_no_leak(fusion.fuse_candidates, FIVE, "container_no", Registry({"TEMU"}))
    assert_no_leak(fusion.fuse_candidates, iter(FIVE), "container_no")
    assert_no_leak(fusion.fuse_candidates, Backwards(FIVE), "container_no")
    assert_no_leak(fusion.fuse_candidates, [[("GLDU2298153", -0.1)], [("EITU0316625", -0.1)]],
                   "container_no")
    assert_no_leak(fusion.fuse_candidates, [None, [("A", -0.1), ("B", 0)]], "owner_code")
    assert_no_leak(fusion.fuse_candidates, [[], None], "free")
    assert_no_leak(fusion.fuse_candidates, [[(7, -0.1)], [((1,), -0.1)]], "free", None, False)
    assert_no_leak(fusion.fuse_candidates, [[("A", -0.1)], [("A", "x")]], "free",
                   expect=TypeError)
    assert_no_leak(fusion.fuse_candidates, [[("A", -0.1)], [("A",)]], "free", None, False,
                   expect=ValueError)
    assert_no_leak(fusion.fuse_candidates, [[(["A"], -0.1)], [("A", 0)]], "free", None, False,
                   expect=TypeError)
    assert_no_leak(fusion.fuse_candidates, [], expect=TypeError)
    monkeypatch.setattr(fusion, "_spec_ok", lambda c, t, r: False)
    assert_no_leak(fusion.fuse_candidates, FIVE, "container_no", None, False)
    assert_no_leak(fusion.fuse_candidates, [[("", -0.1)], [("", -0.2)]], "x", None, False)
    assert_no_leak(fusion.fuse_candidates, [[(7, -0.1)], [(7, -0.1)]], "x", None, False,
                   expect=TypeError)
    monkeypatch.setattr(fusion, "_spec_ok", boom)
    assert_no_leak(fusion.fuse_candidates, FIVE, "container_no", expect=Boom)


def test_same_results_from_threads():
    same_from_threads(fusion.fuse_candidates, [
        (FIVE, "container_no"),
        (FIVE, "nothing", None, False),
        ([[("GLDU2298153", -0.1)], [("EITU0316625", -0.1)]], "container_no"),
        (VOTE_VIEWS, "serial", None, False),
    ])
