"""The in-place paths of the decoders (numeric buffers, lists and tuples of
plain numbers) against element-by-element decoding of the same input."""

import array
import sys
import warnings

import pytest
from hypothesis import given, settings, strategies as st

np = pytest.importorskip("numpy")
from hypothesis.extra import numpy as hnp  # noqa: E402

import reference  # noqa: E402
from velkor.charset import BLANK, Tokenizer  # noqa: E402

SET = "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"
N = len(SET)


def reference_decode(itos, indices, collapse):
    return reference.decode(itos, indices, collapse, BLANK)


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as e:  # noqa: BLE001
        return (type(e), str(e), e.args)


TOKENIZERS = [Tokenizer(SET), Tokenizer("aé가\U0001F6A2" + SET)]

DTYPES = ["?", "i1", "u1", "<i2", ">i2", "<u2", ">u2", "<i4", ">i4", "<u4", ">u4",
          "<i8", ">i8", "<u8", ">u8", "<f2", ">f2", "<f4", ">f4", "<f8", ">f8"]


def values_for(dtype):
    """Mostly valid indices with runs and blanks, sometimes anything the
    type can hold (out of range, NaN, infinities, huge)."""
    dt = np.dtype(dtype)
    likely = st.integers(0, N + 1)
    if dt.kind == "b":
        return st.booleans()
    if dt.kind in "iu":
        info = np.iinfo(dt)
        edge = st.sampled_from([info.min, info.max, -1, N, N + 1, 2**31, 2**63 - 1])
        return st.one_of(likely, likely, likely, edge.filter(lambda v: info.min <= v <= info.max),
                         st.integers(info.min, info.max))
    # Drawn as doubles and rounded to the type, so that narrow types see
    # their own overflow to infinity.
    return st.one_of(likely.map(float), st.floats(-1.0, N + 2.0),
                     st.floats(allow_nan=True, allow_infinity=True),
                     st.sampled_from([float("nan"), float("inf"), -float("inf"), -0.0, 0.99,
                                      -0.99, 1e30, -1e30, 65504.0, 70000.0]))


@st.composite
def arrays(draw):
    dtype = draw(st.sampled_from(DTYPES))
    dt = np.dtype(dtype)
    if dt.kind == "f":
        values = draw(st.lists(values_for(dtype), max_size=60))
        with np.errstate(over="ignore"):
            a = np.array(values, dtype=np.float64).astype(dt)
    else:
        a = draw(hnp.arrays(dt, st.integers(0, 60), elements=values_for(dtype)))
    # Runs of repeats, as a recogniser emits them.
    if a.size and draw(st.booleans()):
        a = np.repeat(a, draw(st.integers(1, 3)))
    step = draw(st.sampled_from([1, 1, 2, -1, -3]))
    return a[::step]


@settings(max_examples=600, deadline=None)
@given(arrays(), st.sampled_from(TOKENIZERS), st.booleans())
def test_numpy_arrays_decode_as_their_elements(a, tok, collapse):
    fn = tok.decode_ctc if collapse else tok.decode
    want = outcome(reference_decode, tok.itos, a, collapse)
    assert outcome(fn, a) == want
    # Lists and tuples of plain numbers, and array.array where a type code
    # matches, take their own in-place paths.
    items = a.tolist()
    assert outcome(fn, items) == outcome(reference_decode, tok.itos, items, collapse)
    assert outcome(fn, tuple(items)) == outcome(reference_decode, tok.itos, items, collapse)
    if a.dtype.byteorder in "=|" or a.dtype.byteorder == ("<" if sys.byteorder == "little" else ">"):
        code = {"i1": "b", "u1": "B", "i2": "h", "u2": "H", "i4": "i", "u4": "I", "i8": "q",
                "u8": "Q", "f4": "f", "f8": "d"}.get(a.dtype.str[1:])
        if code:
            arr = array.array(code, a.astype(a.dtype.newbyteorder("=")).tobytes())
            assert outcome(fn, arr) == outcome(reference_decode, tok.itos, arr, collapse)
            assert outcome(fn, memoryview(arr)) == outcome(reference_decode, tok.itos, arr,
                                                           collapse)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.one_of(st.integers(-2, N + 2), st.integers(), st.booleans(),
                          st.floats(allow_nan=True, allow_infinity=True),
                          st.floats(-1, N + 1), st.sampled_from(["3", "x", None, np.int8(4)])),
                max_size=40),
       st.booleans())
def test_mixed_lists_decode_as_their_elements(items, collapse):
    tok = TOKENIZERS[0]
    fn = tok.decode_ctc if collapse else tok.decode
    want = outcome(reference_decode, tok.itos, items, collapse)
    assert outcome(fn, items) == want
    assert outcome(fn, tuple(items)) == want
    assert outcome(fn, iter(items)) == want


def test_large_arrays_of_every_dtype():
    rng = np.random.default_rng(3)
    tok = TOKENIZERS[1]
    base = rng.integers(0, len(tok) + 1, 5000)
    base = np.repeat(base, rng.integers(1, 4, base.size))
    for dtype in DTYPES[1:]:
        a = base.astype(dtype)
        for collapse, fn in ((False, tok.decode), (True, tok.decode_ctc)):
            assert fn(a) == reference_decode(tok.itos, a, collapse)
            assert fn(a[1::3]) == reference_decode(tok.itos, a[1::3], collapse)
    a = base.astype("i8")
    a[4000] = len(tok) + 1  # past one conversion block
    with pytest.raises(KeyError) as e:
        tok.decode_ctc(a)
    assert e.value.args == (len(tok) + 1,)


def test_unaligned_and_non_contiguous_buffers():
    tok = TOKENIZERS[0]
    raw = np.zeros(8 * 20 + 1, np.uint8)
    a = raw[1:].view("<i8")  # misaligned by one byte
    a[:] = np.arange(20) % (N + 1)
    assert tok.decode(a) == reference_decode(tok.itos, a, False)
    grid = np.arange(40).reshape(20, 2) % (N + 1)
    assert tok.decode_ctc(grid[:, 1]) == reference_decode(tok.itos, grid[:, 1], True)
    column = memoryview(grid[:, 1])  # a strided one-dimensional view
    assert tok.decode_ctc(column) == reference_decode(tok.itos, column, True)


def test_other_dtypes_take_the_element_path():
    tok = TOKENIZERS[0]
    for a in (np.array([29, 0, 15], dtype=np.longdouble),
              np.array([29, 15], dtype=np.complex128),
              np.array([29, "15"], dtype=object),
              np.array(["29", "15"]),
              np.ma.masked_array([29, 15], mask=[False, True])):
        for collapse, fn in ((False, tok.decode), (True, tok.decode_ctc)):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # complex to int discards the imaginary part
                assert outcome(fn, a) == outcome(reference_decode, tok.itos, a, collapse)
