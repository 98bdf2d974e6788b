import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import textwrap
import types

import pytest
from hypothesis import given, settings, strategies as st

import reference
import velkor
from velkor import fusion, iso6346
from support import assert_no_leak, fake_iso6346, run_in_subinterpreter, same_from_threads


def test_module_contents():
    public = {k for k in vars(fusion) if not k.startswith("__")}
    assert {"_spec_ok", "edit_distance", "collections", "math", "iso6346"} <= public
    assert fusion.iso6346 is iso6346
    assert fusion.collections is sys.modules["collections"]
    assert fusion.math is sys.modules["math"]
    assert fusion.__doc__.startswith("Multi-view fusion.")


class Registry:
    def __init__(self, answer=True, truthy=True):
        self.answer, self.truthy, self.calls = answer, truthy, []

    def __bool__(self):
        return self.truthy

    def is_registered(self, prefix):
        self.calls.append(prefix)
        return self.answer


fake = fake_iso6346(fusion)


def test_container_no_without_registry_is_the_validity_test(fake):
    iso = fake(is_valid=True)
    assert fusion._spec_ok("container_no", "GLDU2298153") is True
    iso.answers["is_valid"] = 0
    assert fusion._spec_ok("container_no", "GLDU2298153") is False
    assert iso.calls == [("is_valid", "GLDU2298153")] * 2


def test_container_no_with_registry_asks_it_for_the_prefix(fake):
    iso = fake(is_valid=True)
    reg = Registry(answer="registry's own answer")
    assert fusion._spec_ok("container_no", "GLDU2298153", reg) == "registry's own answer"
    assert reg.calls == ["GLDU"]
    assert fusion._spec_ok("container_no", "GL", reg) == "registry's own answer"
    assert reg.calls == ["GLDU", "GL"]
    iso.answers["is_valid"] = False
    assert fusion._spec_ok("container_no", "GLDU2298153", reg) is False
    assert reg.calls == ["GLDU", "GL"]  # not consulted for an invalid number


def test_false_registry_counts_as_absent_but_is_still_handed_on(fake):
    iso = fake(is_valid=True, is_valid_owner_code="owner verdict")
    empty = Registry(answer=False, truthy=False)
    assert fusion._spec_ok("container_no", "GLDU2298153", empty) is True
    assert empty.calls == []
    assert fusion._spec_ok("owner_code", "GLDU", empty) == "owner verdict"
    assert iso.calls[-1] == ("is_valid_owner_code", "GLDU", empty)


def test_owner_code_passes_none_registry(fake):
    iso = fake(is_valid_owner_code=True)
    assert fusion._spec_ok("owner_code", "GLDU") is True
    assert iso.calls == [("is_valid_owner_code", "GLDU", None)]


def test_size_type_result_is_passed_through(fake):
    iso = fake(is_valid_size_type="verdict")
    assert fusion._spec_ok("iso_type", "22G1") == "verdict"
    assert iso.calls == [("is_valid_size_type", "22G1")]


@pytest.mark.parametrize("match,expected", [(object(), True), (None, False)])
def test_serial_is_a_full_match(fake, match, expected):
    iso = fake(fullmatch=match)
    assert fusion._spec_ok("serial", "3108252") is expected
    assert iso.calls == [("fullmatch", "3108252")]


@pytest.mark.parametrize("category", [None, "free", "Container_no", "container_no ", 7])
def test_other_categories_need_only_non_empty_text(fake, category):
    iso = fake()
    assert fusion._spec_ok(category, "ABC") is True
    assert fusion._spec_ok(category, "") is False
    assert iso.calls == []


def test_category_compared_with_equality(fake):
    class Category(str):
        pass

    iso = fake(is_valid_size_type=True)
    assert fusion._spec_ok(Category("iso_type"), "22G1") is True
    assert iso.calls == [("is_valid_size_type", "22G1")]


def test_errors_reach_the_caller_unchanged(fake):
    class Boom(Exception):
        pass

    fake(is_valid=Boom("rules"))
    with pytest.raises(Boom, match="rules"):
        fusion._spec_ok("container_no", "GLDU2298153")

    class BadRegistry:
        def is_registered(self, prefix):
            raise Boom("registry")

    fake(is_valid=True)
    with pytest.raises(Boom, match="registry"):
        fusion._spec_ok("container_no", "GLDU2298153", BadRegistry())
    with pytest.raises(TypeError):
        fusion._spec_ok("container_no", 12345678901, Registry())


def test_registry_method_is_looked_up_before_the_prefix_is_cut(fake):
    fake(is_valid=True)
    # Neither a method to call nor a text to slice: the method is missed first.
    with pytest.raises(AttributeError):
        fusion._spec_ok("container_no", 12345678901, object.__new__(type("Truthy", (), {})))


def test_iso6346_is_looked_up_at_each_call(monkeypatch):
    assert fusion._spec_ok("container_no", "TEMU3108252") is True
    monkeypatch.setattr(fusion, "iso6346", types.SimpleNamespace(is_valid=lambda t: False))
    assert fusion._spec_ok("container_no", "TEMU3108252") is False
    monkeypatch.delattr(fusion, "iso6346")
    with pytest.raises(NameError):
        fusion._spec_ok("container_no", "TEMU3108252")


@pytest.mark.parametrize("category,text,registry,expected", [
    ("container_no", "TEMU3108252", None, True),
    ("container_no", "TEMU3108253", None, False),
    ("container_no", "TEMU3108252", Registry(answer=False), False),
    ("iso_type", "22G1", None, True),
    ("iso_type", "22X1", None, False),
    ("owner_code", "TEMU", None, True),
    ("owner_code", "TEMA", None, False),
    ("serial", "3108252", None, True),
    ("serial", "31O8252", None, False),
])
def test_with_the_real_rules(category, text, registry, expected):
    assert fusion._spec_ok(category, text, registry) is expected


@pytest.mark.parametrize("text", ["310825", "3108252", "31082", "31082529", "", "31O8252",
                                  "３１０８２５２", "٣١٠٨٢٥٢", "3108252\n", " 310825",
                                  "\U0001D7D13108252"])
def test_serial_verdicts_equal_the_patterns_own(text):
    want = iso6346.RE_SERIAL.fullmatch(text) is not None
    assert fusion._spec_ok("serial", text) is want


def test_a_rebound_serial_pattern_is_used(monkeypatch):
    # The rules module's pattern answers natively only while it is still bound.
    monkeypatch.setattr(iso6346, "RE_SERIAL", re.compile("[0-9]{3}"))
    assert fusion._spec_ok("serial", "310") is True
    assert fusion._spec_ok("serial", "310825") is False


@pytest.mark.parametrize("category,attr,text,args", [
    ("container_no", "is_valid", "TEMU3108252", ("TEMU3108252",)),
    ("iso_type", "is_valid_size_type", "22G1", ("22G1",)),
    ("owner_code", "is_valid_owner_code", "TEMU", ("TEMU", None)),
])
def test_a_replaced_rule_is_called(monkeypatch, category, attr, text, args):
    # The rules module's own functions answer natively only while they are
    # still bound; a replacement is asked every time, by _spec_ok and by
    # fusion alike.
    calls = []
    monkeypatch.setattr(iso6346, attr, lambda *a: calls.append(a) or 0)
    assert fusion._spec_ok(category, text) in (0, False)
    assert calls == [args]
    views = [[(text, -0.1)], [(text, -0.2)]]
    assert fusion.fuse_candidates(views, category)[2:] == (0, "positional_vote")
    assert calls == [args] * 3


def test_rules_replaced_before_the_import_are_called():
    # What fusion finds at import is computed natively only when it is the
    # rules module's own: a replacement, a function of the rules module under
    # another's name, or another pattern, is asked at every call.
    code = textwrap.dedent("""
        import re
        from velkor import iso6346
        calls = []
        own_is_valid = iso6346.is_valid
        iso6346.is_valid = lambda text: calls.append(text) or True
        iso6346.is_valid_size_type = own_is_valid
        iso6346.RE_SERIAL = re.compile("[0-9]{3}")
        from velkor import fusion
        assert fusion._spec_ok("container_no", "TEMU3108253") is True
        assert calls == ["TEMU3108253"]
        iso6346.is_valid = own_is_valid
        assert fusion._spec_ok("container_no", "TEMU3108253") is False
        assert fusion._spec_ok("iso_type", "TEMU3108252") is True
        assert fusion._spec_ok("serial", "310") is True
        iso6346.RE_SERIAL = None
        try:
            fusion._spec_ok("serial", "310")
        except AttributeError:
            pass
        else:
            raise AssertionError("a serial rule of None answered")
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert r.returncode == 0, r.stderr


def test_missing_rules_module_fails_the_import(tmp_path):
    pkg = tmp_path / "velkor"
    shutil.copytree(pathlib.Path(velkor.__file__).parent, pkg)
    for so in pkg.glob("iso6346.*"):
        so.unlink()
    r = subprocess.run([sys.executable, "-c", "import velkor.fusion"], cwd=tmp_path,
                       capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=str(tmp_path)))
    assert r.returncode != 0
    assert "ImportError: cannot import name 'iso6346'" in r.stderr


# ---- edit distance -------------------------------------------------------

two_row = reference.edit_distance


@pytest.mark.parametrize("a,b,d", [
    ("UACU8365635", "UACU8361635", 1),
    ("GLDU2298153", "EITU0316625", 10),
    ("22G1", "45G1", 2),
    ("", "abc", 3),
    ("abc", "", 3),
    ("ab", "ba", 2),
    ("", "", 0),
    ("same", "same", 0),
    ("kitten", "sitting", 3),
    ("é", "e", 1),
    ("가나다", "가다", 1),
    ("\U0001F6A2a", "a\U0001F6A2", 2),
    ("a" * 64 + "b", "b" + "a" * 64, 2),
    ("x" * 200, "y" * 300, 300),
])
def test_edit_distance_table(a, b, d):
    assert fusion.edit_distance(a, b) == d
    assert fusion.edit_distance(b, a) == d


# Alphabets that exercise every storage width and the hashed (>= 256) table.
letters = st.sampled_from(["ab", "abcde", "aé", "가나다a", "a\U0001F6A2\U0001F6A3", "\x00\xff\u0100"])
texts = letters.flatmap(lambda alpha: st.text(alphabet=alpha, max_size=300))


@settings(max_examples=400, deadline=None)
@given(texts, texts)
def test_edit_distance_equals_the_two_row_table(a, b):
    assert fusion.edit_distance(a, b) == two_row(a, b)


@settings(max_examples=100, deadline=None)
@given(st.text(max_size=150), st.text(max_size=150))
def test_edit_distance_on_any_text(a, b):
    assert fusion.edit_distance(a, b) == two_row(a, b)


def test_edit_distance_past_one_and_two_words():
    base = "".join(chr(0x41 + (i * 7) % 26) for i in range(2000))
    for n in (63, 64, 65, 127, 128, 129, 200, 2000):
        a = base[:n]
        b = a[: n // 2] + "é" + a[n // 2 + 1:] + "Z"
        assert fusion.edit_distance(a, b) == two_row(a, b)
        assert fusion.edit_distance(b[::-1], a) == two_row(b[::-1], a)


@pytest.mark.parametrize("seed", range(12))
def test_edit_distance_of_long_similar_texts(seed):
    # Few edits in long texts: the distance lands near each width the
    # long-pattern kernel tries before it widens its band.
    rng = random.Random(seed)
    a = "".join(rng.choice("ACGT") for _ in range(rng.randrange(130, 700)))
    b = list(a)
    for _ in range(rng.choice([1, 30, 63, 64, 65, 128, 129, 200])):
        i = rng.randrange(len(b) + 1)
        op = rng.randrange(3)
        if op == 0:
            b.insert(i, rng.choice("ACGT"))
        elif op == 1 and i < len(b):
            del b[i]
        elif i < len(b):
            b[i] = rng.choice("ACGT")
    b = "".join(b)
    assert fusion.edit_distance(a, b) == two_row(a, b)
    assert fusion.edit_distance(b, a) == two_row(b, a)


@pytest.mark.parametrize("a,b", [(["AB", "C"], ["AB", "D"]), (("a", "b"), "ab"), ("ab", ["b"]),
                                 ([1, 2, 3], [1, 3]), ([], [None])])
def test_edit_distance_of_other_sequences_compares_elements(a, b):
    assert fusion.edit_distance(a, b) == two_row(a, b)


class Sized:
    """A sequence whose stated length differs from what it yields."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize("a,b", [("xyz", Sized(3, "ab")), ("xyz", Sized(5, "")), ("", Sized(3, "ab")),
                                 ("ab", Sized(2, "a"))])
def test_edit_distance_follows_the_table_when_a_length_overstates(a, b):
    assert fusion.edit_distance(a, b) == two_row(a, b)


def test_edit_distance_fails_as_the_table_when_a_length_understates():
    with pytest.raises(IndexError):
        two_row("xyz", Sized(1, "ab"))
    with pytest.raises(IndexError):
        fusion.edit_distance("xyz", Sized(1, "ab"))


def test_edit_distance_str_subclass_uses_its_equality():
    class Loose(str):
        def __eq__(self, other):
            return True

        __hash__ = str.__hash__

    assert fusion.edit_distance(Loose("abc"), "xyz") == 0


@pytest.mark.parametrize("a,b,exc", [
    ("abc", 5, TypeError),        # no length
    (5, "abc", TypeError),        # not iterable
    (None, None, None),           # equal: no length needed
])
def test_edit_distance_errors(a, b, exc):
    if exc is None:
        assert fusion.edit_distance(a, b) == 0
    else:
        with pytest.raises(exc):
            fusion.edit_distance(a, b)


class Answering:
    def is_registered(self, prefix):
        return prefix == "TEMU"


class Raising:
    def is_registered(self, prefix):
        raise LookupError(prefix)


def test_no_leaks():
    assert_no_leak(fusion.edit_distance, "UACU8365635", "UACU8361635")
    assert_no_leak(fusion.edit_distance, "é" * 100, "e" * 90)
    assert_no_leak(fusion.edit_distance, ["a", "b"], ["b"])
    assert_no_leak(fusion.edit_distance, "abc", 5, expect=TypeError)
    assert_no_leak(fusion._spec_ok, "container_no", "TEMU3108252", Answering())
    assert_no_leak(fusion._spec_ok, "container_no", "TEMU3108252", Raising(), expect=LookupError)
    assert_no_leak(fusion._spec_ok, "container_no", "TEMU3108252", 1, expect=AttributeError)
    assert_no_leak(fusion.edit_distance, "xyz", Sized(4, "ab"))
    assert_no_leak(fusion.edit_distance, "xyz", Sized(1, "ab"), expect=IndexError)
    assert_no_leak(fusion._spec_ok, "owner_code", "TEMU", Answering())
    assert_no_leak(fusion._spec_ok, "serial", "3108252")
    assert_no_leak(fusion._spec_ok, "iso_type", "22G1")
    assert_no_leak(fusion._spec_ok, "x", expect=TypeError)
    assert_no_leak(fusion.edit_distance, "x", c=1, expect=TypeError)


def test_same_results_from_threads():
    same_from_threads(fusion.edit_distance, [("UACU8365635", "UACU8361635"),
                                             ("a" * 300, "b" * 100), ("가나", "나")])
    same_from_threads(fusion._spec_ok, [("container_no", "TEMU3108252"), ("serial", "1"),
                                        (None, "")])


def test_in_a_subinterpreter():
    run_in_subinterpreter("""
        from velkor import fusion
        assert fusion.edit_distance("GLDU2298153", "EITU0316625") == 10
        assert fusion._spec_ok("container_no", "TEMU3108252") is True
    """)
    run_in_subinterpreter("""
        from velkor import fusion, iso6346
        assert fusion.iso6346 is iso6346 and iso6346.compute_check_digit("TEMU310825") == 2
    """)
