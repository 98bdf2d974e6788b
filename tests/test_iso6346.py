import csv
import pathlib
import re

import pytest

from velkor import iso6346

DATA = pathlib.Path(__file__).parent / "data" / "iso6346" / "numbers.csv"
NUMBERS = [(r["number"], r["valid"] == "true") for r in csv.DictReader(DATA.open())]


@pytest.mark.parametrize("number,valid", NUMBERS)
def test_is_valid_agrees_with_public_validators(number, valid):
    assert iso6346.is_valid(number) is valid


@pytest.mark.parametrize("number,valid", [(n, v) for n, v in NUMBERS if v])
def test_check_digit_of_valid_numbers(number, valid):
    assert iso6346.compute_check_digit(number[:10]) == int(number[10])


def test_fixed_results():
    assert iso6346.is_valid("TEMU3108252") is True
    assert iso6346.compute_check_digit("TEMU" + "310825") == 2
    assert iso6346.is_valid("TEMU" + "9999999") is False
    assert not iso6346.repair("TEMU9999999")[0]


@pytest.mark.parametrize("value", [None, 31, b"TEMU3108252", ["TEMU3108252"],
                                   "temu3108252", "TEMU310825２", "ＴEMU3108252",
                                   "TEMU3108252 ", "", "TEMU\U0001F6A23108252"])
def test_verdicts_are_false_for_anything_else(value):
    assert iso6346.is_valid(value) is False
    assert iso6346.is_valid_size_type(value) is False
    assert iso6346.is_valid_owner_code(value) is False


@pytest.mark.parametrize("text", ["TEMU31082", "TEMU3108252", "TEMA310825", "TEMU31O825",
                                  "1EMU310825", "TEMU31082５", ""])
def test_compute_check_digit_refuses_with_value_error(text):
    with pytest.raises(ValueError):
        iso6346.compute_check_digit(text)


@pytest.mark.parametrize("fn", [iso6346.compute_check_digit, iso6346.normalize, iso6346.repair])
def test_text_functions_reject_non_str(fn):
    with pytest.raises(TypeError) as e:
        fn(None)
    assert str(e.value) == f"{fn.__name__}() argument must be str, not NoneType"


@pytest.mark.parametrize("raw,expected", [
    ("temu3108252", "TEMU3108252"),
    (" TEMU 310825-2\n", "TEMU3108252"),
    ("TEMU/310825.2", "TEMU3108252"),
    ("", ""),
    ("ä1", "ä1"),  # only ASCII letters change case; the verdicts reject the rest
])
def test_normalize(raw, expected):
    assert iso6346.normalize(raw) == expected


@pytest.mark.parametrize("broken,fixed", [
    ("TEMU31O8252", "TEMU3108252"),  # letter O in the serial
    ("TEMU3I08252", "TEMU3108252"),  # letter I in the serial
    ("T3MU3108252", None),           # no letter looks like 3
    ("TEMU31082S2", "TEMU3108252"),  # S for 5 would not validate: 2 is the digit
    ("CSQU3O5438B", None),           # two letters, no valid repair
    ("5EGU5060260", "SEGU5060260"),  # digit 5 in the owner code
    ("TEMU9999999", None),           # a wrong check digit is never "fixed"
    ("TEMU310825", None),            # wrong length
])
def test_repair_only_unambiguous_look_alikes(broken, fixed):
    result = iso6346.repair(broken)
    assert isinstance(result, tuple) and len(result) == 2
    if fixed is None:
        assert not result[0]
    else:
        assert result[0] == fixed and iso6346.is_valid(result[0])


def test_repair_refuses_when_two_repairs_validate():
    # Two zeros in the owner code: each may have been O, D or Q.  Find a number
    # for which more than one of the nine readings validates; choosing between
    # them would be inventing a number.
    for serial in range(100000):
        base = f"{serial:06d}"
        digits = [iso6346.compute_check_digit(f"{a}{b}MU{base}") for a in "ODQ" for b in "ODQ"]
        for d in set(digits):
            if digits.count(d) > 1:
                assert not iso6346.repair(f"00MU{base}{d}")[0]
                return
    pytest.fail("no ambiguous case found")


@pytest.mark.parametrize("code,ok", [
    ("22G1", True), ("45G1", True), ("42R1", True), ("L5G1", True), ("45R1", True),
    ("22T6", True), ("22U1", True), ("42P1", True),
    ("22G", False), ("22G12", False), ("99G1", False), ("22X1", False), ("22g1", False),
    ("2２G1", False),
])
def test_size_type_codes(code, ok):
    assert iso6346.is_valid_size_type(code) is ok


class Registry:
    def __init__(self, known, truthy=True):
        self.known, self.truthy, self.calls = known, truthy, []

    def __bool__(self):
        return self.truthy

    def is_registered(self, code):
        self.calls.append(code)
        return code in self.known


@pytest.mark.parametrize("code,ok", [("TEMU", True), ("MSKJ", True), ("APZZ", True),
                                     ("TEMA", False), ("TEM", False), ("TEMUX", False),
                                     ("T3MU", False), ("temu", False)])
def test_owner_code_format(code, ok):
    assert iso6346.is_valid_owner_code(code) is ok
    assert iso6346.is_valid_owner_code(code, None) is ok


def test_owner_code_registry_decides_for_well_formed_codes_only():
    reg = Registry({"TEMU"})
    assert iso6346.is_valid_owner_code("TEMU", reg) is True
    assert iso6346.is_valid_owner_code("MSKU", reg) is False
    assert iso6346.is_valid_owner_code("TEMA", reg) is False
    assert reg.calls == ["TEMU", "MSKU"]
    empty = Registry(set(), truthy=False)
    assert iso6346.is_valid_owner_code("MSKU", registry=empty) is True
    assert empty.calls == []


def test_serial_pattern():
    assert isinstance(iso6346.RE_SERIAL, re.Pattern)
    assert iso6346.RE_SERIAL.fullmatch("3108252")
    assert iso6346.RE_SERIAL.fullmatch("310825")
    for bad in ["31082", "31082521", "31O8252", "310825２", ""]:
        assert not iso6346.RE_SERIAL.fullmatch(bad)
