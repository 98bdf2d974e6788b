import inspect
import io
import math
import pathlib
import sys
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st
from PIL import Image
from PIL.TiffImagePlugin import IFDRational as R

from velkor import exif
import reference
from support import assert_no_leak, run_in_subinterpreter, same_from_threads

DATA = pathlib.Path(__file__).parent / "data" / "exif"


ref_degrees = reference.degrees
ref_location = reference.location


def same(a, b):
    """Equal to the last bit: keys in order, NaN and the sign of zero too."""
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) ==
                                                     math.copysign(1, b))
    return type(a) is type(b) and a == b


# ---- fakes of the image interface ------------------------------------------
# A stored exception is raised afresh each time (with_traceback(None)): one
# raised again keeps its old traceback and grows, which the leak check would
# count against the module.

class Exif:
    def __init__(self, gps, tags=True):
        self.gps, self.tags, self.asked = gps, tags, []

    def __bool__(self):
        return self.tags

    def get_ifd(self, tag):
        self.asked.append(tag)
        if isinstance(self.gps, BaseException):
            raise self.gps.with_traceback(None)
        return self.gps


class Photo:
    def __init__(self, gps, tags=True):
        self.exif = gps if isinstance(gps, Exif) else Exif(gps, tags)

    def getexif(self, *args):
        assert not args
        if isinstance(self.exif, BaseException):
            raise self.exif.with_traceback(None)
        return self.exif


class Tags:
    """A GPS mapping that is not a dict; raises on cue."""

    def __init__(self, tags, raises=None):
        self.tags, self.raises = tags, raises or {}

    def __bool__(self):
        return bool(self.tags)

    def get(self, *args):
        if args[0] in self.raises:
            raise self.raises[args[0]].with_traceback(None)
        return self.tags.get(*args)


class Recording(Tags):
    """Logs every lookup."""

    def __init__(self, tags, raises=None):
        super().__init__(tags, raises)
        self.calls = []

    def get(self, *args):
        self.calls.append(args)
        if args[0] in self.raises:
            raise self.raises[args[0]].with_traceback(None)
        return self.tags.get(*args)


def dms(x):
    return (x, 0, 0)


SEOUL = {1: "N", 2: (37, 33, 59.16), 3: "w", 4: (126, 58, 40.44)}


# ---- the module ------------------------------------------------------------

def test_module_holds_the_tags_and_two_functions_and_imports_nothing():
    names = {k for k in vars(exif) if not k.startswith("__")}
    assert names == {"GPS_IFD", "_LAT_REF", "_LAT", "_LON_REF", "_LON", "_ALT_REF", "_ALT",
                     "_ERROR", "_degrees", "location"}
    tags = [exif.GPS_IFD, exif._LAT_REF, exif._LAT, exif._LON_REF, exif._LON, exif._ALT_REF,
            exif._ALT, exif._ERROR]
    assert tags == [0x8825, 1, 2, 3, 4, 5, 6, 31]
    assert all(type(t) is int for t in tags)
    assert "which site, not which container" in " ".join(exif.__doc__.split())


def test_signatures_annotations_and_docstrings():
    assert str(inspect.signature(exif.location)) == "(image) -> 'dict | None'"
    assert str(inspect.signature(exif._degrees)) == "(dms, ref: 'str') -> 'float | None'"
    assert exif.location.__annotations__ == {"return": "dict | None"}
    assert exif._degrees.__annotations__ == {"ref": "str", "return": "float | None"}
    assert exif._degrees.__doc__ == "Degrees-minutes-seconds to a signed decimal degree."
    doc = exif.location.__doc__
    assert doc.startswith("Coordinates from a PIL image, or None when it carries none.")
    for word in ("alt", "accuracy_m", "Never raises"):
        assert word in doc


@pytest.mark.parametrize("call,message", [
    (lambda: exif.location(), "location() missing 1 required positional argument: 'image'"),
    (lambda: exif.location(None, None), "location() takes 1 positional argument but 2 were given"),
    (lambda: exif.location(img=None), "location() got an unexpected keyword argument 'img'"),
    (lambda: exif._degrees((1, 2, 3)), "_degrees() missing 1 required positional argument: 'ref'"),
])
def test_wrong_calls_raise_before_the_body_runs(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_keywords():
    assert exif._degrees(ref="S", dms=(1, 30, 0)) == -1.5
    assert exif.location(image=Photo(dict(SEOUL))) == {"lat": 37.566433, "lon": -126.9779}


# ---- _degrees --------------------------------------------------------------

class Num:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        if isinstance(self.v, BaseException):
            raise self.v.with_traceback(None)
        return self.v


@pytest.mark.parametrize("value,ref,expected", [
    ((37, 33, 59.16), "N", 37.56643333333333),
    ((126, 58, 40.44), "w", -126.9779),
    ((1, 30, 0), "S", -1.5),
    ((1, 30, 0), "s", -1.5),
    ((1, 30, 0), "W", -1.5),
    ((1, 30, 0), "\u017f", -1.5),      # LONG S upper-cases to "S"
    ((1, 30, 0), "E", 1.5),
    ((1, 30, 0), "", 1.5),
    ((1, 30, 0), None, 1.5),
    ((1, 30, 0), "SW", 1.5),
    ((1, 30, 0), " S", 1.5),
    ((1, 30, 0), "S\0", 1.5),          # text is taken as it is
    ((1, 30, 0), "\u0161", 1.5),       # s with caron is not S
    ((1, 30, 0), 5, 1.5),
    ([1, 30, 0], "S", -1.5),
    (iter([1, 30, 0]), "S", -1.5),
    ((R(1), R(30), R(0)), "S", -1.5),
    ((Fraction(3, 2), 0, 0), "W", -1.5),
    (("1", "30", "0.0"), "S", -1.5),
    ((b"1", bytearray(b"30"), 0), "S", -1.5),
    ((True, 30, 0), "S", -1.5),
    ((Num(1.0), 30, 0), "S", -1.5),
    ((1, 90, 7200), "N", 4.5),          # minutes and seconds past 60 are added as they are
    ((-1, 30, 0), "S", 0.5),
    ((0, 0, 0), "S", -0.0),
    ((math.inf, 0, 0), "N", math.inf),
    ((math.nan, 0, 0), "S", math.nan),
    # References delivered as raw bytes: the letter, not the text "b'S'"
    ((1, 30, 0), b"S", -1.5),
    ((1, 30, 0), b"w", -1.5),
    ((1, 30, 0), b"W\0", -1.5),
    ((1, 30, 0), b"S\0\0", -1.5),
    ((1, 30, 0), bytearray(b"s"), -1.5),
    ((1, 30, 0), b"N", 1.5),
    ((1, 30, 0), b"\0", 1.5),
    ((1, 30, 0), b"", 1.5),
    ((1, 30, 0), b"\0S", 1.5),
    ((1, 30, 0), b"SS", 1.5),
    ((1, 30, 0), b"\xff", 1.5),
    ((1, 30, 0), memoryview(b"S"), 1.5),  # not bytes: its str() is no letter
])
def test_degrees(value, ref, expected):
    got = exif._degrees(value, ref)
    assert same(got, expected)


@pytest.mark.parametrize("value", [
    None, 5, 1.5, (1, 2), (1, 2, 3, 4), [], "12x", "1234", (1, "x", 3), (1, None, 3), (1, 2, [3]),
    (1, 2, Num(ValueError())), (1, 2, Num(TypeError())), iter(()),
    (1, 2, 3, Num(ValueError())),
])
def test_degrees_of_anything_but_three_numbers_is_none(value):
    assert exif._degrees(value, "S") is None


def counting():
    n = 0
    while True:
        n += 1
        yield n


def test_unpacking_stops_after_a_fourth_item():
    # An endless or long iterable is not read past the item that proves it
    # holds more than three.
    assert exif._degrees(counting(), "N") is None
    assert exif._degrees((1, 2, 3, 4, Num(RuntimeError("never converted"))), "N") is None


def test_degrees_lets_other_errors_through():
    class Boom(Exception):
        pass

    with pytest.raises(ZeroDivisionError):
        exif._degrees((1, Num(ZeroDivisionError()), 3), "N")
    with pytest.raises(OverflowError):
        exif._degrees((10 ** 400, 0, 0), "N")
    with pytest.raises(Boom):  # the fourth item is converted before the count fails
        exif._degrees((1, 2, 3, Num(Boom())), "N")

    def bad_iter():
        yield 1
        raise Boom

    with pytest.raises(Boom):
        exif._degrees(bad_iter(), "N")

    class BadRef:
        def __str__(self):
            raise Boom

    with pytest.raises(Boom):
        exif._degrees((1, 2, 3), BadRef())
    # The reference is only read once there is a value to sign.
    assert exif._degrees((1, 2), BadRef()) is None


def test_reference_str_and_upper_are_the_interpreter_s():
    class Ref:
        def __str__(self):
            return "s"

    class Shouting(str):
        def upper(self):
            return "W"

    class Custom:
        def __str__(self):
            return Shouting("n")

    assert exif._degrees((2, 0, 0), Ref()) == -2.0
    assert exif._degrees((2, 0, 0), Custom()) == -2.0


def test_every_single_code_point_as_reference():
    for cp in range(sys.maxunicode + 1):
        ch = chr(cp)
        if (exif._degrees((1, 0, 0), ch) == -1.0) != (ch.upper() in ("S", "W")):
            pytest.fail(f"U+{cp:04X}")


numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-10 ** 6, 10 ** 6),
    st.fractions(max_denominator=10 ** 6),
    st.floats(-1e6, 1e6).map(repr),
    st.sampled_from(["x", None, b"7", "1e3"]),
)
references = st.one_of(
    st.text(max_size=3), st.binary(max_size=3), st.sampled_from([None, 0, "S", "w", b"S\0"]))


@settings(max_examples=500, deadline=None)
@given(st.lists(numbers, min_size=0, max_size=5), references,
       st.sampled_from([tuple, list, iter]))
def test_degrees_matches_the_plain_rules(items, ref, shape):
    assert same(exif._degrees(shape(items), ref), ref_degrees(shape(items), ref))


# ---- location on fakes -----------------------------------------------------

@pytest.mark.parametrize("tags,expected", [
    (SEOUL, {"lat": 37.566433, "lon": -126.9779}),
    ({2: (0, 0, 0), 4: (0, 0, 0)}, {"lat": 0.0, "lon": 0.0}),
    ({1: "N", 2: (0, 0, 0), 3: "E", 4: (0, 0, 0)}, {"lat": 0.0, "lon": 0.0}),
    ({2: (1, 30, 0), 4: (2, 15, 0)}, {"lat": 1.5, "lon": 2.25}),   # missing refs: N and E
    ({1: "S", 2: (1, 30, 0), 3: "W", 4: (2, 15, 0)}, {"lat": -1.5, "lon": -2.25}),
    ({1: None, 2: (1, 30, 0), 3: None, 4: (2, 15, 0)}, {"lat": 1.5, "lon": 2.25}),
    ({1: b"S\0", 2: (1, 30, 0), 3: b"W", 4: (2, 15, 0)}, {"lat": -1.5, "lon": -2.25}),
    ({2: (90, 0, 0), 4: (180, 0, 0), 3: "W"}, {"lat": 90.0, "lon": -180.0}),
    ({2: (90, 0, 0), 1: "S", 4: (180, 0, 0)}, {"lat": -90.0, "lon": 180.0}),
    ({2: dms(90.0000001), 4: (0, 0, 0)}, None),
    ({2: (90, 0, 0.00036), 4: (0, 0, 0)}, None),
    ({2: (0, 0, 0), 4: dms(180.0000001), 3: "W"}, None),
    ({2: (0, 0, 0), 4: dms(180.1)}, None),
    ({2: dms(-90.5), 4: (0, 0, 0)}, None),
    ({2: (89, 59, 60.0000001), 4: (0, 0, 0)}, None),
    ({2: dms(math.nan), 4: (0, 0, 0)}, None),
    ({2: (0, 0, 0), 4: dms(math.inf)}, None),
    ({2: (1, 2, 3)}, None),                       # no longitude
    ({4: (1, 2, 3)}, None),                       # no latitude
    ({2: (1, 2), 4: (1, 2, 3)}, None),
    ({2: (1, 2, 3), 4: (1, 2, 3, 4)}, None),
    ({2: (1, "x", 3), 4: (1, 2, 3)}, None),
    ({2: R(4294967295), 4: (1, 2, 3)}, None),     # one rational, not three
    ({0: b"\2\2\0\0"}, None),                      # only the version
    ({2: (1.0000004, 0, 0), 4: (1.0000005, 0, 0)}, {"lat": 1.0, "lon": 1.000001}),
])
def test_location(tags, expected):
    assert same(exif.location(Photo(dict(tags))), expected)
    assert same(exif.location(Photo(Tags(dict(tags)))), expected)


def test_zero_south_is_negative_zero():
    got = exif.location(Photo({1: "S", 2: (0, 0, 0), 3: "W", 4: (0, 0, 0)}))
    assert same(got, {"lat": -0.0, "lon": -0.0})


@pytest.mark.parametrize("extra,alt", [
    ({6: 12.34, 5: 1}, -12.3),
    ({6: 12.34, 5: 1.0}, -12.3),
    ({6: 12.34, 5: True}, -12.3),
    ({6: 12.34, 5: b"\x01"}, -12.3),
    ({6: 12.34, 5: 0}, 12.3),
    ({6: 12.34, 5: b"\x00"}, 12.3),
    ({6: 12.34}, 12.3),
    ({6: 12.34, 5: 2}, 12.3),
    ({6: 12.34, 5: "1"}, 12.3),
    ({6: 12.34, 5: b"\x01\x00"}, 12.3),
    ({6: 12.34, 5: bytearray(b"\x01")}, -12.3),
    ({6: -12.34, 5: 1}, 12.3),
    ({6: R(1234, 100), 5: b"\x01"}, -12.3),
    ({6: "12.34"}, 12.3),
    ({6: 0, 5: 1}, -0.0),
    ({6: 4.25}, 4.2),
    ({6: 4.35}, 4.3),      # the double nearest 4.35 lies below it
    ({6: -3.05}, -3.0),
    ({6: math.nan}, math.nan),
    ({6: math.inf, 5: 1}, -math.inf),
    ({6: 1e300}, 1e300),
])
def test_altitude(extra, alt):
    tags = {**SEOUL, **extra}
    got = exif.location(Photo(dict(tags)))
    assert same(got, {"lat": 37.566433, "lon": -126.9779, "alt": alt})


@pytest.mark.parametrize("err,accuracy", [
    (4.25, 4.2), (-3.05, -3.0), (R(425, 100), 4.2), (165, 165.0), ("2.55", 2.5),
    (0.05, 0.1), (math.inf, math.inf), (-math.nan, math.nan),
])
def test_accuracy_as_recorded(err, accuracy):
    got = exif.location(Photo({**SEOUL, 31: err}))
    assert same(got, {"lat": 37.566433, "lon": -126.9779, "accuracy_m": accuracy})


class Ambiguous:
    """Compares like an array: the comparison's truth is the error."""

    def __eq__(self, other):
        return self

    def __bool__(self):
        raise ValueError("truth value is ambiguous")


class Boom(Exception):
    pass


class Touchy:
    def __eq__(self, other):
        raise Boom


@pytest.mark.parametrize("extra,keys", [
    ({6: "high", 31: 4.0}, ["lat", "lon", "accuracy_m"]),
    ({6: [12], 31: 4.0}, ["lat", "lon", "accuracy_m"]),
    ({6: 12.0, 31: "about 4 m"}, ["lat", "lon", "alt"]),
    ({6: 12.0, 31: b"?"}, ["lat", "lon", "alt"]),
    ({6: 12.0, 5: Ambiguous(), 31: 4.0}, ["lat", "lon", "accuracy_m"]),
    ({6: Num(TypeError()), 31: Num(ValueError())}, ["lat", "lon"]),
    ({6: None, 31: None}, ["lat", "lon"]),
])
def test_a_bad_optional_value_only_loses_its_key(extra, keys):
    assert list(exif.location(Photo({**SEOUL, **extra}))) == keys


@pytest.mark.parametrize("extra", [
    {6: Num(Boom())},
    {6: Num(OverflowError())},
    {6: 12.0, 5: Touchy()},
    {31: Num(ZeroDivisionError())},
    {6: 10 ** 400},
    {31: 10 ** 400},
])
def test_other_errors_in_an_optional_value_lose_the_whole_result(extra):
    assert exif.location(Photo({**SEOUL, **extra})) is None


def test_lookups_in_order_with_their_defaults():
    gps = Recording({**SEOUL, 6: 1.0, 5: 0, 31: 2.0})
    photo = Photo(gps)
    assert exif.location(photo) == {"lat": 37.566433, "lon": -126.9779, "alt": 1.0,
                                    "accuracy_m": 2.0}
    assert photo.exif.asked == [34853]
    assert gps.calls == [(2,), (1, "N"), (4,), (3, "E"), (6,), (5,), (31,)]
    # Both coordinates are read before either is tested.
    gps = Recording({4: (1, 2, 3)})
    assert exif.location(Photo(gps)) is None
    assert gps.calls == [(2,), (1, "N"), (4,), (3, "E")]


def test_a_dict_subclass_is_asked_through_its_get():
    class Tags(dict):
        def get(self, key, default=None):
            return {2: (5, 0, 0), 4: (6, 0, 0)}.get(key, default)

    assert exif.location(Photo(Tags({1: "S"}))) == {"lat": 5.0, "lon": 6.0}


@pytest.mark.parametrize("photo", [
    Photo({}, tags=False),
    Photo({}),
    Photo(None),
    Photo(Exif(SEOUL, tags=False)),
    Photo(OSError("truncated")),
    Photo(KeyError(34853)),
    Photo(Exif(TypeError("wrong pointer type"))),
    Photo(Exif(Tags(SEOUL, raises={1: KeyError(1)}))),
    Photo(Exif(Tags(SEOUL, raises={4: Boom()}))),
    Photo(Exif(Tags({**SEOUL, 6: 1.0}, raises={6: TypeError()}))),
    Photo(Exif(Tags({**SEOUL, 31: 1.0}, raises={31: ValueError()}))),
    Photo(Exif(Tags({**SEOUL, 6: 1.0}, raises={5: KeyError(5)}))),
    Photo(Exif(Tags(SEOUL, raises={2: UnicodeDecodeError("ascii", b"", 0, 1, "x")}))),
    object(),
    None,
    "photo.jpg",
])
def test_broken_metadata_gives_none(photo):
    assert exif.location(photo) is None


def test_a_get_for_the_altitude_reference_raising_typeerror_loses_only_alt():
    gps = Tags({**SEOUL, 6: 1.0, 31: 2.0}, raises={5: TypeError("odd tag")})
    assert exif.location(Photo(gps)) == {"lat": 37.566433, "lon": -126.9779, "accuracy_m": 2.0}


def test_a_failing_truth_test_gives_none():
    class Unsure:
        def __bool__(self):
            raise RuntimeError

    assert exif.location(Photo(Exif(Unsure()))) is None

    class Odd(Exif):
        def __bool__(self):
            raise ValueError

    assert exif.location(Photo(Odd(SEOUL))) is None


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
@pytest.mark.parametrize("where", ["getexif", "get_ifd", "lat", "lat_ref", "alt", "alt_ref",
                                   "alt_value", "accuracy", "degrees"])
def test_interrupts_pass_through(error, where):
    tags = {**SEOUL, 6: 1.0, 31: 2.0}
    raises = {"lat": 2, "lat_ref": 1, "alt": 6, "alt_ref": 5, "accuracy": 31}
    if where == "getexif":
        photo = Photo(error())
    elif where == "get_ifd":
        photo = Photo(Exif(error()))
    elif where == "alt_value":
        photo = Photo({**tags, 6: Num(error())})
    elif where == "degrees":
        photo = Photo({**tags, 4: (1, Num(error()), 3)})
    else:
        photo = Photo(Tags(tags, raises={raises[where]: error()}))
    with pytest.raises(error):
        exif.location(photo)


tag_values = st.one_of(
    numbers,
    st.lists(numbers, max_size=4).map(tuple),
    st.tuples(st.floats(-200, 200), st.floats(-100, 100), st.floats(-9000, 9000)),
    references,
    st.sampled_from([0, 1, 1.0, b"\x00", b"\x01", True]),
)
gps_tags = st.dictionaries(st.sampled_from([1, 2, 3, 4, 5, 6, 31]), tag_values)


@settings(max_examples=500, deadline=None)
@given(gps_tags, st.tuples(st.floats(-90, 90), st.floats(-180, 180)))
def test_location_matches_the_plain_rules(tags, position):
    tags.setdefault(2, dms(position[0]))
    tags.setdefault(4, dms(position[1]))
    want = ref_location(Photo(dict(tags)))
    assert same(exif.location(Photo(dict(tags))), want)
    assert same(exif.location(Photo(Tags(dict(tags)))), want)


@settings(max_examples=1000, deadline=None)
@given(st.floats(-90, 90), st.floats(allow_nan=False), st.floats(allow_nan=False))
def test_rounding_is_the_interpreter_s(lat, alt, err):
    got = exif.location(Photo({2: dms(lat), 1: "N", 4: (0, 0, 0), 6: alt, 31: err}))
    assert same(got, {"lat": round(ref_degrees(dms(lat), "N"), 6), "lon": 0.0, "alt": round(alt, 1),
                      "accuracy_m": round(err, 1)})


@pytest.mark.parametrize("x,n", [(0.0000005, 6), (0.0000015, 6), (0.45, 1), (0.125, 1),
                                 (1.25, 1), (89.9999995, 6), (-0.00000049, 6)])
def test_rounding_ties_and_near_ties(x, n):
    if n == 6:
        got = exif.location(Photo({2: dms(x), 4: (0, 0, 0)}))["lat"]
    else:
        got = exif.location(Photo({**SEOUL, 31: x}))["accuracy_m"]
    assert same(got, round(x, n))


# ---- real photographs --------------------------------------------------------

def jpeg(tags=None, exif_tags=None):
    """A JPEG written and opened again through Pillow, with `tags` as its GPS
    directory (None: no GPS directory)."""
    ex = Image.Exif()
    for k, v in (exif_tags or {}).items():
        ex[k] = v
    if tags is not None:
        ex.get_ifd(exif.GPS_IFD).update(tags)
    buf = io.BytesIO()
    Image.new("RGB", (16, 16), "gray").save(buf, "JPEG", exif=ex)
    return Image.open(io.BytesIO(buf.getvalue()))


def rationals(d, m, s):
    return tuple(R(Fraction(x).limit_denominator(10 ** 6)) for x in (d, m, s))


SEOUL_JPEG = {1: "N", 2: rationals(37, 33, "59.16"), 3: "w", 4: rationals(126, 58, "40.44")}


@pytest.mark.parametrize("tags,expected", [
    (SEOUL_JPEG, {"lat": 37.566433, "lon": -126.9779}),
    ({2: rationals(0, 0, 0), 4: rationals(0, 0, 0)}, {"lat": 0.0, "lon": 0.0}),
    ({1: "S", 2: rationals(0, 0, 0), 3: "E", 4: rationals(0, 0, 0)}, {"lat": -0.0, "lon": 0.0}),
    ({1: "N", 2: rationals(90, 0, 0), 3: "W", 4: rationals(180, 0, 0)},
     {"lat": 90.0, "lon": -180.0}),
    ({2: rationals(90, 0, "0.00036"), 4: rationals(0, 0, 0)}, None),
    ({1: "S", 2: rationals(33, 51, "54.5"), 3: "E", 4: rationals(151, 12, "35.6"),
      5: 0, 6: R(1234, 100), 31: R(425, 100)},
     {"lat": -33.865139, "lon": 151.209889, "alt": 12.3, "accuracy_m": 4.2}),
    ({**SEOUL_JPEG, 5: 1, 6: R(1234, 100)}, {"lat": 37.566433, "lon": -126.9779, "alt": -12.3}),
    ({**SEOUL_JPEG, 5: b"\x00", 6: R(1234, 100)},
     {"lat": 37.566433, "lon": -126.9779, "alt": 12.3}),
    ({**SEOUL_JPEG, 6: R(1234, 100)}, {"lat": 37.566433, "lon": -126.9779, "alt": 12.3}),
    ({2: rationals(1, 2, 3)}, None),
    ({}, None),
])
def test_jpeg_written_with_pillow(tags, expected):
    image = jpeg(tags)
    assert same(exif.location(image), expected)
    assert same(exif.location(image), expected)  # again, from Pillow's cache


def test_jpeg_without_exif_or_without_gps():
    buf = io.BytesIO()
    Image.new("RGB", (16, 16)).save(buf, "JPEG")
    assert exif.location(Image.open(buf)) is None
    assert exif.location(jpeg(None, {0x0110: "gate camera"})) is None


def test_an_image_that_is_not_a_file():
    assert exif.location(Image.new("RGB", (4, 4))) is None


@pytest.mark.parametrize("name,expected", [
    ("Apple.jpg", {"lat": 53.382847, "lon": -1.456678, "alt": 72.4, "accuracy_m": 165.0}),
    ("GPS.jpg", {"lat": 54.989667, "lon": -1.914167}),
    ("GoPro.jpg", {"lat": 40.658419, "lon": -73.993354, "alt": -4.0}),
    ("Google.jpg", {"lat": 40.400069, "lon": -3.714647, "alt": 634.0}),
    ("Ricoh2.jpg", {"lat": 42.034575, "lon": -0.507503, "alt": 117.0}),
    ("InfiRay.jpg", None),
    ("exif_gps.jpg", None),
    ("empty_gps_ifd.jpg", None),
    ("exif_gps_typeerror.jpg", None),
    ("Canon_40D.jpg", None),
])
def test_sample_photographs(name, expected):
    with Image.open(DATA / name) as image:
        got = exif.location(image)
        assert got == expected
        assert got == ref_location(image)


# ---- leaks, threads, subinterpreters -----------------------------------------

def test_no_leaks():
    with Image.open(DATA / "Apple.jpg") as image:
        assert_no_leak(exif.location, image)
    full = {**SEOUL, 5: b"\x01", 6: R(1234, 100), 31: 4.25}
    assert_no_leak(exif.location, Photo(full))
    assert_no_leak(exif.location, Photo(Tags(full)))
    assert_no_leak(exif.location, Photo({**SEOUL, 6: "high", 5: Ambiguous(), 31: "x"}))
    assert_no_leak(exif.location, Photo({**SEOUL, 6: 12.0, 5: Ambiguous()}))
    assert_no_leak(exif.location, Photo(OSError("truncated")))
    assert_no_leak(exif.location, Photo({2: (1, "x", 3), 4: iter([1, 2, 3, 4])}))
    assert_no_leak(exif.location, Photo(Exif(KeyboardInterrupt())), expect=KeyboardInterrupt)
    assert_no_leak(exif._degrees, (R(1), R(2), R(3)), b"S")
    assert_no_leak(exif._degrees, [1, 2, 3, 4], "S")
    assert_no_leak(exif._degrees, (1, 2, 3), "\u017f")
    assert_no_leak(exif._degrees, (1, Num(Boom()), 3), "N", expect=Boom)
    assert_no_leak(exif._degrees, (10 ** 400, 0, 0), "N", expect=OverflowError)


def test_same_from_threads():
    with Image.open(DATA / "GoPro.jpg") as image:
        image.getexif()  # Pillow parses lazily, and not under a lock
        cases = [(image,), (Photo({**SEOUL, 6: 3.0, 5: 1}),), (Photo(Tags(SEOUL)),),
                 (Photo(OSError()),)]
        same_from_threads(exif.location, cases)
    same_from_threads(exif._degrees, [((1, 2, 3), "S"), ((1, 2), "N"), ("abc", b"W")])


def test_in_a_subinterpreter():
    run_in_subinterpreter("""
        from velkor import exif

        class Photo:
            def getexif(self):
                return self

            def get_ifd(self, tag):
                return {1: "S", 2: (1, 30, 0), 4: (2, 15, 0), 6: 4.25, 5: 1}

        assert exif.location(Photo()) == {"lat": -1.5, "lon": 2.25, "alt": -4.2}
        assert exif.location(None) is None
        assert exif._degrees((1, 30, 0), b"W") == -1.5
    """)
