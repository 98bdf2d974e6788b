"""velkor.merge: the module, the MergeResult record and merge_owner_serial."""

import copy
import dataclasses
import doctest
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import textwrap
import types

import pytest

import velkor
from velkor import iso6346, merge
from support import assert_no_leak, fake_iso6346, run_in_subinterpreter, same_from_threads

MergeResult = merge.MergeResult


def test_module_binds_exactly_its_names():
    names = {k for k in vars(merge) if not k.startswith("__")}
    assert names == {"MergeResult", "merge_owner_serial", "pair_fragments", "_center",
                     "order_fragment", "dataclass", "iso6346"}
    assert merge.dataclass is dataclasses.dataclass
    assert merge.iso6346 is iso6346
    assert merge.__doc__.startswith(
        "Reassembling numbers that are painted as two separate blocks.\n")
    assert "60 of 696" in merge.__doc__


def test_missing_rules_module_fails_the_import(tmp_path):
    pkg = tmp_path / "velkor"
    shutil.copytree(pathlib.Path(velkor.__file__).parent, pkg)
    for so in pkg.glob("iso6346.*"):
        so.unlink()
    # Only the package path, plus what a sanitizer run needs to start at all.
    env = {k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "ASAN_OPTIONS")}
    r = subprocess.run([sys.executable, "-c", "import velkor.merge"], cwd=tmp_path,
                       capture_output=True, text=True, env={**env, "PYTHONPATH": str(tmp_path)})
    assert r.returncode != 0
    assert "ImportError: cannot import name 'iso6346'" in r.stderr


# ---- MergeResult ---------------------------------------------------------

def test_record_is_a_frozen_data_class():
    assert dataclasses.is_dataclass(MergeResult)
    assert MergeResult.__module__ == "velkor.merge"
    assert MergeResult.__name__ == MergeResult.__qualname__ == "MergeResult"
    assert MergeResult.__bases__ == (object,)
    assert type(MergeResult) is type
    params = MergeResult.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.unsafe_hash,
            params.frozen) == (True, True, True, False, False, True)
    assert MergeResult.__annotations__ == {"number": "str | None", "ok": "bool", "how": "str",
                                           "owner": "str", "serial": "str"}
    fields = dataclasses.fields(MergeResult)
    assert [(f.name, f.type, f.default) for f in fields] == [
        ("number", "str | None", dataclasses.MISSING),
        ("ok", "bool", dataclasses.MISSING),
        ("how", "str", dataclasses.MISSING),
        ("owner", "str", ""),
        ("serial", "str", ""),
    ]


def test_record_behaviour():
    r = MergeResult("TEMU3108252", True, "joined")
    assert (r.owner, r.serial) == ("", "")
    assert r == MergeResult(number="TEMU3108252", ok=True, how="joined", owner="", serial="")
    assert r != MergeResult("TEMU3108252", True, "joined", "TEMU")
    assert r != ("TEMU3108252", True, "joined", "", "")
    assert hash(r) == hash(("TEMU3108252", True, "joined", "", ""))
    assert repr(r) == ("MergeResult(number='TEMU3108252', ok=True, how='joined', "
                       "owner='', serial='')")
    with pytest.raises(dataclasses.FrozenInstanceError):
        r.ok = False
    with pytest.raises(dataclasses.FrozenInstanceError):
        del r.number
    with pytest.raises(TypeError):
        r < r
    # Not enforced: a record holds whatever it was given.
    odd = MergeResult(1, "yes", None, owner=[], serial=b"")
    assert (odd.number, odd.ok, odd.how, odd.owner, odd.serial) == (1, "yes", None, [], b"")


def test_merged_records_are_indistinguishable_from_constructed_ones():
    got = merge.merge_owner_serial("TEMU", "3108252")
    made = MergeResult("TEMU3108252", True, "joined", "TEMU", "3108252")
    assert type(got) is MergeResult
    assert got == made and hash(got) == hash(made)
    assert vars(got) == vars(made) and list(vars(got)) == list(vars(made))
    assert repr(got) == repr(made)
    assert pickle.loads(pickle.dumps(got)) == made
    assert copy.copy(got) == copy.deepcopy(got) == made
    assert dataclasses.asdict(got) == dataclasses.asdict(made)
    assert dataclasses.astuple(got) == ("TEMU3108252", True, "joined", "TEMU", "3108252")
    assert dataclasses.replace(got, ok=False) == MergeResult("TEMU3108252", False, "joined",
                                                             "TEMU", "3108252")
    with pytest.raises(dataclasses.FrozenInstanceError):
        got.number = None


# ---- merge_owner_serial with the real rules ------------------------------

@pytest.mark.parametrize("owner,serial,expected", [
    ("TEMU", "3108252", ("TEMU3108252", True, "joined", "TEMU", "3108252")),
    ("TEMU", "310825", ("TEMU3108252", True, "computed_check_digit", "TEMU", "310825")),
    ("TEMU", "9999999", ("TEMU9999999", False, "failed", "TEMU", "9999999")),
    # Repaired (O for 0): the parts stay as normalised, not as repaired.
    ("TEMU", "31O8252", ("TEMU3108252", True, "joined", "TEMU", "31O8252")),
    # Lengths are those after normalisation.
    (" te-mu", "310 825/2", ("TEMU3108252", True, "joined", "TEMU", "3108252")),
    ("temu", "31.08.25", ("TEMU3108252", True, "computed_check_digit", "TEMU", "310825")),
    # No check digit for a serial that is not six digits.
    ("TEMU", "31O825", (None, False, "failed", "TEMU", "31O825")),
    ("TEM", "3108252", (None, False, "failed", "TEM", "3108252")),
    ("TEMUX", "310825", (None, False, "failed", "TEMUX", "310825")),
    ("TEMU", "31082", (None, False, "failed", "TEMU", "31082")),
    ("TEMU", "31082521", (None, False, "failed", "TEMU", "31082521")),
    ("", "", (None, False, "failed", "", "")),
])
def test_with_the_real_rules(owner, serial, expected):
    assert merge.merge_owner_serial(owner, serial) == MergeResult(*expected)


def test_same_inputs_give_equal_new_records():
    a = merge.merge_owner_serial(owner="TEMU", serial="310825")
    b = merge.merge_owner_serial("TEMU", serial="310825")
    assert a == b and hash(a) == hash(b) and a is not b


def test_docstring_and_its_examples():
    doc = merge.merge_owner_serial.__doc__
    assert doc.startswith("Join an owner code and a serial, then validate against ISO 6346.")
    parser = doctest.DocTestParser()
    test = parser.get_doctest(doc, {"merge_owner_serial": merge.merge_owner_serial},
                              "merge_owner_serial", None, 0)
    assert len(test.examples) == 3
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0


def test_signature():
    f = merge.merge_owner_serial
    assert f.__annotations__ == {"owner": "str", "serial": "str", "return": "MergeResult"}
    assert f.__defaults__ is None
    assert f.__text_signature__ == "(owner, serial)"
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'serial'"):
        f("TEMU")
    with pytest.raises(TypeError, match="got multiple values for argument 'owner'"):
        f("TEMU", owner="TEMU")
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'number'"):
        f("TEMU", "310825", number=1)


# ---- merge_owner_serial against a recording fake -------------------------

fake = fake_iso6346(merge, normalize=lambda x: x)


def test_valid_join_asks_only_normalize_and_is_valid(fake):
    iso = fake(normalize=str.upper, is_valid=1)
    r = merge.merge_owner_serial("abcu", "1234567")
    assert r == MergeResult("ABCU1234567", True, "joined", "ABCU", "1234567")
    assert iso.calls == [("normalize", "abcu"), ("normalize", "1234567"),
                         ("is_valid", "ABCU1234567")]


def test_repaired_number_is_taken_unchanged(fake):
    repaired = object()
    iso = fake(is_valid=0, repair=[repaired, "why"])
    r = merge.merge_owner_serial("ABCU", "1234567")
    assert r.number is repaired
    assert (r.ok, r.how, r.owner, r.serial) == (True, "joined", "ABCU", "1234567")
    assert iso.calls[2:] == [("is_valid", "ABCU1234567"), ("repair", "ABCU1234567")]


@pytest.mark.parametrize("nothing", [None, False, "", 0])
def test_unrepairable_join_fails_keeping_the_join(fake, nothing):
    fake(is_valid=False, repair=(nothing, "why"))
    assert merge.merge_owner_serial("ABCU", "1234567") == MergeResult(
        "ABCU1234567", False, "failed", "ABCU", "1234567")


@pytest.mark.parametrize("digit", [7, "7"])
def test_check_digit_is_appended_as_text_without_validation(fake, digit):
    iso = fake(compute_check_digit=digit)
    r = merge.merge_owner_serial("ABCU", "123456")
    assert r == MergeResult("ABCU1234567", True, "computed_check_digit", "ABCU", "123456")
    assert iso.calls[2:] == [("compute_check_digit", "ABCU123456")]


@pytest.mark.parametrize("error", [ValueError("no digit"), UnicodeError("a subclass")])
def test_value_error_from_the_check_digit_refuses(fake, error):
    fake(compute_check_digit=error)
    assert merge.merge_owner_serial("ABCU", "123456") == MergeResult(
        None, False, "failed", "ABCU", "123456")


def test_value_error_from_looking_up_the_check_digit_refuses(monkeypatch):
    class Rules:
        normalize = staticmethod(lambda x: x)

        def __getattr__(self, name):
            raise ValueError(name)

    monkeypatch.setattr(merge, "iso6346", Rules())
    assert merge.merge_owner_serial("ABCU", "123456").how == "failed"
    with pytest.raises(ValueError, match="is_valid"):  # outside the guard
        merge.merge_owner_serial("ABCU", "1234567")


@pytest.mark.parametrize("answers,owner,serial,error", [
    ({"compute_check_digit": KeyError("not caught")}, "ABCU", "123456", KeyError),
    ({"is_valid": ValueError("not caught")}, "ABCU", "1234567", ValueError),
    ({"is_valid": False, "repair": ValueError("not caught")}, "ABCU", "1234567", ValueError),
    ({"normalize": ValueError("not caught")}, "ABCU", "123456", ValueError),
])
def test_other_errors_reach_the_caller(fake, answers, owner, serial, error):
    fake(**answers)
    with pytest.raises(error, match="not caught"):
        merge.merge_owner_serial(owner, serial)


@pytest.mark.parametrize("owner,serial", [
    ("ABC", "1234567"), ("ABCDE", "1234567"), ("ABC", "123456"), ("ABCU", "12345"),
    ("ABCU", "12345678"), ("", ""),
])
def test_other_lengths_fail_after_normalize_alone(fake, owner, serial):
    iso = fake()
    assert merge.merge_owner_serial(owner, serial) == MergeResult(
        None, False, "failed", owner, serial)
    assert [c[0] for c in iso.calls] == ["normalize", "normalize"]


@pytest.mark.parametrize("repair,error,message", [
    (("one",), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    (["a", "b", "c"], ValueError, r"too many values to unpack \(expected 2\)"),
    (iter(()), ValueError, r"not enough values to unpack \(expected 2, got 0\)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_repair_result_must_unpack_into_two(fake, repair, error, message):
    fake(is_valid=False, repair=lambda text: repair)
    with pytest.raises(error, match=message):
        merge.merge_owner_serial("ABCU", "1234567")


def test_repair_result_of_two_from_any_iterable(fake):
    fake(is_valid=False, repair=lambda text: iter(["FIXED", "why"]))
    assert merge.merge_owner_serial("ABCU", "1234567").number == "FIXED"


def test_normalized_values_without_length(fake):
    fake(normalize=lambda x: None if x == "none" else x)
    with pytest.raises(TypeError, match="has no len"):
        merge.merge_owner_serial("none", "1234567")
    # The serial is not measured for an owner that is not 4 long.
    assert merge.merge_owner_serial("ABC", "none") == MergeResult(
        None, False, "failed", "ABC", None)


def test_normalized_values_must_join_into_text(fake):
    fake(normalize=list, is_valid=True)
    with pytest.raises(TypeError, match="expected str instance, list found"):
        merge.merge_owner_serial("ABCU", "1234567")
    fake(normalize=lambda x: x if x == "ABCU" else list(x), compute_check_digit=1)
    with pytest.raises(TypeError, match="expected str instance, list found"):
        merge.merge_owner_serial("ABCU", "123456")


def test_truth_errors_reach_the_caller(fake):
    class Undecided:
        def __bool__(self):
            raise RuntimeError("no truth")

    fake(is_valid=Undecided())
    with pytest.raises(RuntimeError, match="no truth"):
        merge.merge_owner_serial("ABCU", "1234567")


def test_lengths_are_measured_as_two_successive_tests(fake):
    measured = []

    class Text(str):
        def __len__(self):
            measured.append(str(self))
            return str.__len__(self)

    fake(normalize=Text, is_valid=True)
    merge.merge_owner_serial("ABCU", "12345")
    assert measured == ["ABCU", "12345", "ABCU", "12345"]
    measured.clear()
    merge.merge_owner_serial("ABC", "1234567")
    assert measured == ["ABC", "ABC"]
    measured.clear()
    merge.merge_owner_serial("ABCU", "1234567")
    assert measured == ["ABCU", "1234567"]


def test_globals_are_read_at_each_call(monkeypatch):
    made = []

    def record(*args, **kwargs):
        made.append((args, kwargs))
        return "a record"

    monkeypatch.setattr(merge, "MergeResult", record)
    assert merge.merge_owner_serial("TEMU", "310825") == "a record"
    assert made == [(("TEMU3108252", True, "computed_check_digit", "TEMU", "310825"), {})]
    monkeypatch.delattr(merge, "MergeResult")
    with pytest.raises(NameError, match="MergeResult"):
        merge.merge_owner_serial("TEMU", "310825")
    monkeypatch.setattr(merge, "iso6346", types.SimpleNamespace(normalize=lambda x: "ABC"))
    monkeypatch.setattr(merge, "MergeResult", MergeResult, raising=False)
    assert merge.merge_owner_serial("TEMU", "310825").owner == "ABC"
    monkeypatch.delattr(merge, "iso6346")
    with pytest.raises(NameError, match="iso6346"):
        merge.merge_owner_serial("TEMU", "310825")


def test_changes_to_the_class_are_honoured(monkeypatch):
    class Sub(MergeResult):
        pass

    monkeypatch.setattr(merge, "MergeResult", Sub)
    assert type(merge.merge_owner_serial("TEMU", "310825")) is Sub
    monkeypatch.setattr(merge, "MergeResult", MergeResult)

    # Records already made through the class do not let a later change to it
    # go unnoticed.
    for _ in range(3):
        assert type(merge.merge_owner_serial("TEMU", "3108252")) is MergeResult
    seen = []
    original = MergeResult.__init__

    def init(self, *args):
        seen.append(args)
        original(self, *args)

    monkeypatch.setattr(MergeResult, "__init__", init)
    assert merge.merge_owner_serial("TEMU", "3108252").ok is True
    assert seen == [("TEMU3108252", True, "joined", "TEMU", "3108252")]
    monkeypatch.undo()
    assert merge.merge_owner_serial("TEMU", "310825").how == "computed_check_digit"
    assert len(seen) == 1

    # A data descriptor added to the class takes the field, as it would in
    # the generated __init__.
    monkeypatch.setattr(MergeResult, "how", property(lambda self: "read-only"), raising=False)
    with pytest.raises(AttributeError):
        merge.merge_owner_serial("TEMU", "3108252")


def _init_with_new_code():
    # The generated __init__'s shape (one free variable of that name), so
    # that its code can take that function's place.
    __dataclass_builtins_object__ = object

    def __init__(self, number, ok, how, owner="", serial=""):
        for name, value in (("number", number), ("ok", ok), ("how", "new code"),
                            ("owner", owner), ("serial", serial)):
            __dataclass_builtins_object__.__setattr__(self, name, value)

    return __init__


class _SetattrMarkingHow:
    @staticmethod
    def __setattr__(self, name, value):
        object.__setattr__(self, name, "marked" if name == "how" else value)


def test_changes_to_the_generated_init_in_place_are_honoured(monkeypatch):
    init = MergeResult.__dict__["__init__"]
    assert merge.merge_owner_serial("TEMU", "3108252").how == "joined"
    monkeypatch.setattr(init, "__code__", _init_with_new_code().__code__)
    assert merge.merge_owner_serial("TEMU", "3108252").how == "new code"
    monkeypatch.undo()
    assert merge.merge_owner_serial("TEMU", "3108252").how == "joined"
    cell = init.__closure__[0]
    monkeypatch.setattr(cell, "cell_contents", _SetattrMarkingHow)
    assert merge.merge_owner_serial("TEMU", "3108252").how == "marked"
    monkeypatch.undo()
    assert merge.merge_owner_serial("TEMU", "3108252").how == "joined"


_PATCHED_DATACLASS = {
    "wrapped": """
        def patched(cls=None, **kwargs):
            made = real(cls, **kwargs)
            generated = made.__init__
            def __init__(self, *args):
                calls.append(args[2])
                generated(self, *args)
            made.__init__ = __init__
            return made
    """,
    "post_init": """
        def patched(cls=None, **kwargs):
            cls.__post_init__ = lambda self: calls.append(self.how)
            return real(cls, **kwargs)
    """,
    "not_frozen": """
        def patched(cls=None, **kwargs):
            kwargs.pop("frozen")
            made = real(cls, **kwargs)
            made.__setattr__ = lambda self, name, value: (
                calls.append(value) if name == "how" else None,
                object.__setattr__(self, name, value))
            return made
    """,
}


@pytest.mark.parametrize("patch", sorted(_PATCHED_DATACLASS))
def test_a_data_class_decorator_patched_before_the_import_is_honoured(patch):
    code = textwrap.dedent("""
        import dataclasses
        real = dataclasses.dataclass
        calls = []
    """) + textwrap.dedent(_PATCHED_DATACLASS[patch]) + textwrap.dedent("""
        dataclasses.dataclass = patched
        from velkor import merge
        merge.merge_owner_serial("TEMU", "3108252")
        merge.merge_owner_serial("TEMU", "310825")
        assert calls == ["joined", "computed_check_digit"], calls
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


# ---- cross-cutting -------------------------------------------------------

@pytest.mark.parametrize("owner,serial", [
    ("TEMU", "3108252"), ("TEMU", "310825"), ("TEMU", "9999999"), ("TEMU", "31O8252"),
    ("TEMU", "31O825"), ("X", "Y"),
])
def test_no_leak(owner, serial):
    assert_no_leak(merge.merge_owner_serial, owner, serial)


def test_no_leak_on_error_paths(monkeypatch):
    def rules(**fns):
        monkeypatch.setattr(merge, "iso6346",
                            types.SimpleNamespace(**{"normalize": lambda x: x, **fns}))

    def raise_key_error(text):
        raise KeyError(text)

    rules(normalize=list)
    assert_no_leak(merge.merge_owner_serial, "ABCU", "1234567", expect=TypeError)
    rules(is_valid=lambda t: False, repair=lambda t: (t, t, t))
    assert_no_leak(merge.merge_owner_serial, "ABCU", "1234567", expect=ValueError)
    rules(compute_check_digit=raise_key_error)
    assert_no_leak(merge.merge_owner_serial, "ABCU", "123456", expect=KeyError)
    assert_no_leak(merge.merge_owner_serial, "ABCU", expect=TypeError)


def test_same_from_threads():
    cases = [("TEMU", "3108252"), ("TEMU", "310825"), ("TEMU", "9999999"),
             ("TEMU", "31O8252"), ("temu", "3108")]
    same_from_threads(merge.merge_owner_serial, cases)


def test_in_a_subinterpreter():
    run_in_subinterpreter("""
        from velkor import merge
        r = merge.merge_owner_serial("TEMU", "310825")
        assert r == merge.MergeResult("TEMU3108252", True, "computed_check_digit",
                                      "TEMU", "310825"), r

        class F:
            def __init__(self, category, box):
                self.category, self.box = category, box

        o, s = F("owner_code", (0, 0, 4, 1)), F("serial", (5, 0, 12, 1))
        assert merge.pair_fragments([s, o]) == [(o, s)]
        assert merge.order_fragment(s, o) == (o, s)
    """)
