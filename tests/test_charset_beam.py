"""The CTC prefix beam search and the batch decoders against the plain
statements in reference.py: random log-probabilities (sharp, flat, with
exact ties and classes that never fire), every buffer layout, odd `itos`
contents, and the errors of bad input."""

import math
import operator

import pytest
from hypothesis import given, settings, strategies as st

np = pytest.importorskip("numpy")

import reference  # noqa: E402
from velkor.charset import Tokenizer  # noqa: E402

SET = "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"
TOK = Tokenizer(SET)


def log_softmax(x, axis=-1):
    x = np.asarray(x, dtype=np.float64)
    m = x.max(axis=axis, keepdims=True)
    return x - m - np.log(np.exp(x - m).sum(axis=axis, keepdims=True))


def expected(tok, lp, beam_width=10, top_k=None, **kw):
    rows = np.asarray(lp, dtype=np.float64).tolist()
    labels = [tok.itos.get(k, "") for k in range(tok.num_classes)]
    return reference.ctc_beam_search(labels, rows, beam_width, top_k,
                                     blank=getattr(tok, "blank", 0), **kw)


def crop(rng, frames, classes, kind):
    """Recogniser-like rows: `sharp` one clear class a frame, `flat` nearly
    uniform, `ties` a few levels only (so that totals tie exactly), `dead`
    with classes that never fire (-inf)."""
    if kind == "sharp":
        x = rng.standard_normal((frames, classes)) * 6
    elif kind == "flat":
        x = rng.standard_normal((frames, classes)) * 0.05
    elif kind == "ties":
        x = rng.integers(0, 2, (frames, classes)).astype(float)
    else:
        x = rng.standard_normal((frames, classes))
    lp = log_softmax(x) if frames else np.zeros((0, classes))
    if kind in ("ties", "dead"):
        lp[rng.random(lp.shape) < 0.3] = -np.inf
    return lp


@settings(max_examples=300, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), frames=st.integers(0, 12), classes=st.integers(1, 7),
       beam_width=st.integers(1, 6), kind=st.sampled_from(["sharp", "flat", "ties", "dead"]),
       dtype=st.sampled_from([np.float32, np.float64]))
def test_beam_search_is_the_statement(seed, frames, classes, beam_width, kind, dtype):
    rng = np.random.default_rng(seed)
    tok = Tokenizer("ABCDEF"[:classes - 1])
    lp = crop(rng, frames, classes, kind).astype(dtype)
    assert tok.beam_search(lp, beam_width) == expected(tok, lp, beam_width)


@pytest.mark.parametrize("kind", ["sharp", "flat", "ties", "dead"])
@pytest.mark.parametrize("beam_width", [1, 10, 40])
def test_recogniser_sized_crops(kind, beam_width):
    rng = np.random.default_rng(beam_width)
    for _ in range(3):
        lp = crop(rng, 40, TOK.num_classes, kind).astype(np.float32)
        assert TOK.beam_search(lp, beam_width) == expected(TOK, lp, beam_width)


# Hand-made rows: (rows over classes blank, A, B; the best texts).
A, B = 1, 2
CASES = {
    # A held over two frames is one A; a blank between gives AA.
    "repeat collapses": ([[0.0, 0.9, 0.1], [0.0, 0.9, 0.1]], "A"),
    "blank between repeats": ([[0.05, 0.9, 0.05], [0.9, 0.05, 0.05], [0.05, 0.9, 0.05]], "AA"),
    "one frame": ([[0.2, 0.7, 0.1]], "A"),
    # Nothing read: no candidate at all.
    "blank only": ([[1.0, 0.0, 0.0]] * 3, None),
    "mostly blank": ([[0.9, 0.06, 0.04]] * 3, None),
}


@pytest.mark.parametrize("name", list(CASES))
def test_hand_made_rows(name):
    probs, best = CASES[name]
    tok = Tokenizer("AB")
    with np.errstate(divide="ignore"):
        lp = np.log(np.array(probs))
    got = tok.beam_search(lp)
    assert got == expected(tok, lp)
    assert (got[0][0] if got else None) == best
    kept = tok.beam_search(lp, keep_empty=True)
    assert kept == expected(tok, lp, keep_empty=True)
    assert [c for c in kept if c[0]] == (got if got else [c for c in kept if c[0]])


def test_no_frames_read_nothing():
    assert TOK.beam_search(np.zeros((0, TOK.num_classes))) == []
    assert TOK.beam_search(np.zeros((0, TOK.num_classes)), keep_empty=True) == [("", 0.0)]


def test_the_empty_text_stands_out_of_the_list_below_the_best():
    tok = Tokenizer("AB")
    lp = np.log(np.array([[0.45, 0.5, 0.05], [0.5, 0.45, 0.05]]))
    kept = tok.beam_search(lp, keep_empty=True)
    assert [t for t, _ in kept][:2] == ["A", ""]
    assert tok.beam_search(lp) == [c for c in kept if c[0]]


def test_impossible_texts_are_left_out():
    tok = Tokenizer("AB")
    # B never fires; A only in the second frame: "A" and "" are the only
    # texts of any probability.
    with np.errstate(divide="ignore"):
        lp = np.log(np.array([[1.0, 0.0, 0.0], [0.5, 0.5, 0.0]]))
    assert [t for t, _ in tok.beam_search(lp, keep_empty=True)] == ["", "A"]
    # The empty text ties with A and came first: nothing was read.
    assert tok.beam_search(lp) == []
    # A frame where nothing fires: no text has any probability.
    lp = np.full((2, 3), -np.inf)
    assert tok.beam_search(lp) == []


def test_exact_ties_keep_the_order_of_first_contribution():
    # One uniform frame: "", "A" and "B" tie; the blank's contribution to ""
    # comes first, then A's, then B's.
    tok = Tokenizer("AB")
    third = math.log(1 / 3)
    flat = np.full((1, 3), third)
    assert tok.beam_search(flat, 2, keep_empty=True) == [("", third), ("A", third)]
    # B before A in the set: B's extension comes first.
    tok = Tokenizer("BA")
    assert tok.beam_search(flat, 2, keep_empty=True) == [("", third), ("B", third)]
    lp = np.full((4, 3), third)
    assert tok.beam_search(lp, 3) == expected(tok, lp, 3)


@pytest.mark.parametrize("top_k,n", [(None, 10), (1, 1), (3, 3), (100, 10)])
def test_top_k(top_k, n):
    lp = crop(np.random.default_rng(0), 40, TOK.num_classes, "flat")
    got = TOK.beam_search(lp, top_k=top_k)
    assert got == expected(TOK, lp, 10, top_k) and len(got) == n
    assert [p for _, p in got] == sorted((p for _, p in got), reverse=True)


def test_long_crop_collects_its_prefix_tree():
    # Enough frames for texts that fell out of the beam to be dropped from
    # the tree meanwhile.
    lp = crop(np.random.default_rng(5), 2500, 5, "flat")
    tok = Tokenizer("ABCD")
    assert tok.beam_search(lp, 8) == expected(tok, lp, 8)


@pytest.mark.parametrize("itos", [
    {1: "A", 2: "A", 3: "B"},          # two classes spell the same character
    {1: "A", 2: "AB", 3: "B"},         # a class of two characters
    {1: "A", 2: "", 3: "B"},           # a class that spells nothing
    {1: "\U0001F6A2", 2: "\u00e9", 3: "\uac00"},  # wide characters
])
def test_odd_itos_contents(itos):
    tok = Tokenizer("ABC")
    tok.itos = dict(itos)
    rng = np.random.default_rng(len(itos[2]))
    for kind in ("flat", "sharp", "ties"):
        lp = crop(rng, 9, 4, kind)
        assert tok.beam_search(lp, 5) == expected(tok, lp, 5)


def test_itos_is_read_at_the_call():
    tok = Tokenizer("AB")
    lp = np.log(np.array([[0.1, 0.8, 0.1]]))
    assert tok.beam_search(lp)[0][0] == "A"
    tok.itos[1] = "Z"
    assert tok.beam_search(lp)[0][0] == "Z"


def test_itos_subclass_and_mapping():
    class Itos(dict):
        pass

    tok = Tokenizer("AB")
    tok.itos = Itos(tok.itos)
    lp = crop(np.random.default_rng(1), 6, 3, "flat")
    assert tok.beam_search(lp) == expected(tok, lp)


@pytest.mark.parametrize("layout", ["c", "fortran", "strided", "big-endian", "float32",
                                    "broadcast"])
def test_buffer_layouts(layout):
    lp = crop(np.random.default_rng(2), 30, TOK.num_classes, "sharp")
    view = {
        "c": lp,
        "fortran": np.asfortranarray(lp),
        "strided": np.repeat(lp, 2, axis=0)[::2],
        "big-endian": lp.astype(">f8"),
        "float32": lp.astype(np.float32),
        "broadcast": np.broadcast_to(lp[:1], (30, TOK.num_classes)),
    }[layout]
    assert TOK.beam_search(view) == expected(TOK, view)
    assert TOK.beam_search(memoryview(np.ascontiguousarray(view))) == expected(TOK, view)


# ---- batches


def batch(rng, crops, frames, kind="sharp"):
    return np.stack([crop(rng, frames, TOK.num_classes, kind) for _ in range(crops)])


@pytest.mark.parametrize("workers", [1, 3, -1])
def test_batch_is_each_crop(workers):
    rng = np.random.default_rng(workers + 10)
    # Long enough to share out among threads.
    lp = batch(rng, 24, 40).astype(np.float32)
    lengths = rng.integers(0, 41, 24)
    lengths[:2] = [0, 1]
    got = TOK.beam_search_batch(lp, lengths, workers=workers)
    assert got == [TOK.beam_search(lp[i, :n]) for i, n in enumerate(lengths)]
    assert got == [expected(TOK, lp[i, :n]) for i, n in enumerate(lengths)]


def test_batch_arguments_by_keyword():
    lp = batch(np.random.default_rng(0), 2, 5)
    want = [TOK.beam_search(c, 3, 2) for c in lp]
    assert TOK.beam_search_batch(lp, None, 3, 2) == want
    assert TOK.beam_search_batch(log_probs=lp, top_k=2, beam_width=3, workers=2) == want


def test_batch_of_none():
    assert TOK.beam_search_batch(np.zeros((0, 40, TOK.num_classes))) == []
    assert TOK.decode_ctc_batch(np.zeros((0, 40), np.int64)) == []


# ---- errors


@pytest.mark.parametrize("log_probs,error,message", [
    (np.zeros((40, 35)), ValueError, "log_probs has 35 classes (shape (40, 35)), the "
                                     "tokenizer's num_classes is 36"),
    (np.zeros((2, 40, 36)), ValueError, "log_probs must be 2-dimensional (frames, classes), "
                                        "got shape (2, 40, 36)"),
    (np.zeros(36), ValueError, "got shape (36,)"),
    (np.zeros((40, 36), np.int64), TypeError, "log_probs must be float32 or float64, not int64"),
    (np.zeros((40, 36), np.float16), TypeError, "not float16"),
    ([[0.0] * 36] * 40, TypeError, "not 'list'"),
])
def test_bad_log_probs(log_probs, error, message):
    with pytest.raises(error) as e:
        TOK.beam_search(log_probs)
    assert message in str(e.value)


@pytest.mark.parametrize("value,word", [(np.nan, "nan"), (np.inf, "inf")])
def test_nan_and_inf_name_the_crop_frame_and_class(value, word):
    lp = np.zeros((3, 40, 36))
    lp[2, 17, 5] = value
    with pytest.raises(ValueError, match=rf"log_probs\[2, 17, 5\] is {word} "
                                         r"\(crop 2, frame 17, class 5\)"):
        TOK.beam_search_batch(lp)
    with pytest.raises(ValueError, match=rf"log_probs\[17, 5\] is {word}"):
        TOK.beam_search(lp[2])
    # Beyond a crop's length the value is not read.
    assert len(TOK.beam_search_batch(lp, [40, 40, 17])) == 3


def test_the_first_failing_crop_is_reported():
    lp = np.zeros((30, 40, 36))
    lp[29, 0, 0] = np.nan
    lp[7, 3, 4] = np.inf
    with pytest.raises(ValueError, match=r"crop 7, frame 3, class 4"):
        TOK.beam_search_batch(lp, workers=4)




@pytest.mark.parametrize("kwargs,message", [
    ({"beam_width": 0}, "beam_width must be at least 1, not 0"),
    ({"top_k": 0}, "top_k must be at least 1 or None, not 0"),
    ({"lengths": [41, 0]}, "lengths[0] is 41, outside 0..40"),
    ({"lengths": [3, -1]}, "lengths[1] is -1, outside 0..40"),
    ({"lengths": [3]}, "lengths has 1 entries for a batch of 2"),
    ({"workers": 0}, "workers must be -1 or at least 1, not 0"),
    ({"workers": -2}, "workers must be -1 or at least 1, not -2"),
    # Past the range of a size, the value as given, not where it was clamped.
    ({"beam_width": -10**30}, f"beam_width must be at least 1, not {-10**30}"),
    ({"top_k": -2**63 - 1}, f"top_k must be at least 1 or None, not {-2**63 - 1}"),
    ({"workers": -10**30}, f"workers must be -1 or at least 1, not {-10**30}"),
    ({"lengths": [3, 10**30]}, f"lengths[1] is {10**30}, outside 0..40"),
    ({"lengths": [-10**30, 3]}, f"lengths[0] is {-10**30}, outside 0..40"),
])
def test_bad_arguments(kwargs, message):
    with pytest.raises(ValueError) as e:
        TOK.beam_search_batch(np.zeros((2, 40, 36)), **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs", [
    {"beam_width": 2.0}, {"top_k": "3"}, {"workers": 1.5}, {"beam_width": None},
])
def test_integer_parameters_refuse_as_operator_index(kwargs):
    (value,) = kwargs.values()
    with pytest.raises(TypeError) as expected:
        operator.index(value)
    with pytest.raises(TypeError) as e:
        TOK.beam_search_batch(np.zeros((2, 4, 36)), **kwargs)
    assert str(e.value) == str(expected.value)


def test_itos_missing_a_class():
    tok = Tokenizer("AB")
    del tok.itos[2]
    with pytest.raises(KeyError, match="2"):
        tok.beam_search(np.zeros((3, 3)))
    tok.itos[2] = 5
    with pytest.raises(TypeError, match=r"itos\[2\] must be a str, not int"):
        tok.beam_search(np.zeros((3, 3)))


# ---- batch decoding


def frames(rng, rows, n, classes=36):
    """Class indices with runs and blanks, as a recogniser's argmax gives."""
    k = rng.integers(0, classes, (rows, n))
    k[rng.random((rows, n)) < 0.4] = 0
    hold = rng.random((rows, n)) < 0.4
    for i in range(1, n):
        k[:, i] = np.where(hold[:, i], k[:, i - 1], k[:, i])
    return k


@pytest.mark.parametrize("dtype", ["i1", "u1", "<i2", ">i2", "<i4", ">u4", "<i8", ">i8", "<u8",
                                   "f4", ">f8", "?"])
@pytest.mark.parametrize("method", ["decode", "decode_ctc"])
def test_decode_batch_is_each_row(dtype, method):
    rng = np.random.default_rng(len(dtype))
    idx = frames(rng, 17, 50, 2 if dtype == "?" else 36).astype(dtype)
    lengths = rng.integers(0, 51, 17)
    single, batched = getattr(TOK, method), getattr(TOK, method + "_batch")
    assert batched(idx) == [single(r) for r in idx]
    assert batched(idx, lengths) == [single(r[:n]) for r, n in zip(idx, lengths)]
    assert batched(idx[:, ::3]) == [single(r) for r in idx[:, ::3]]
    assert batched(np.asfortranarray(idx)) == [single(r) for r in idx]


@pytest.mark.parametrize("workers", [1, 2, -1])
def test_decode_batch_shared_among_threads(workers):
    idx = frames(np.random.default_rng(3), 300, 1000)
    wide = Tokenizer("\u00e9\U0001F6A2" + SET[2:])
    for tok in (TOK, wide):
        assert tok.decode_ctc_batch(idx, workers=workers) == [tok.decode_ctc(r) for r in idx]


@pytest.mark.parametrize("rows", [
    [[29, 29, 0, 15], (1, 2, 2), range(5), np.array([3, 3, 0, 3])],
    [],
    [[]],
])
def test_decode_batch_of_sequences(rows):
    for method in ("decode", "decode_ctc"):
        want = [getattr(TOK, method)(r) for r in rows]
        assert getattr(TOK, method + "_batch")(rows) == want
        assert getattr(TOK, method + "_batch")(tuple(rows)) == want


def test_decode_batch_of_sequences_with_lengths():
    rows = [[29, 29, 0, 15], [1, 2, 2]]
    assert TOK.decode_ctc_batch(rows, [2, 3]) == ["T", "01"]
    assert TOK.decode_batch(rows, [3, 3]) == ["TT", "011"]
    with pytest.raises(ValueError, match=r"lengths\[1\] is 4, outside 0..3"):
        TOK.decode_ctc_batch(rows, [2, 4])


@pytest.mark.parametrize("indices,error", [
    (np.array([[1, 2], [3, 36]]), KeyError(36)),
    (np.array([[1, 2], [-1, 3]], np.int32), KeyError(-1)),
    (np.array([[1, 2], [3, np.nan]]), ValueError),
    (np.array([[1, np.inf], [3, 99]]), OverflowError),
    ([[1, 2], [3, "x"]], ValueError),
    ([[1, 2], 5], TypeError),
    (np.zeros(4, np.int64), ValueError("indices must be 2-dimensional (batch, frames), "
                                       "got shape (4,)")),
    (np.zeros((2, 2, 2), np.int64), ValueError("got shape (2, 2, 2)")),
])
def test_decode_batch_errors_are_the_rows(indices, error):
    kind = error if isinstance(error, type) else type(error)
    with pytest.raises(kind) as e:
        TOK.decode_ctc_batch(indices)
    if not isinstance(error, type):
        if kind is KeyError:
            assert e.value.args == error.args
        else:
            assert str(error) in str(e.value)
    if indices.__class__ is list or getattr(indices, "ndim", 0) == 2:
        # Exactly what decode_ctc says of the first row that fails.
        with pytest.raises(kind) as one:
            for r in indices:
                TOK.decode_ctc(r)
        assert one.value.args == e.value.args


def test_decode_batch_first_failing_row_among_threads():
    idx = frames(np.random.default_rng(9), 400, 1000)
    idx[350, 10] = 77
    idx[120, 999] = 50
    with pytest.raises(KeyError) as e:
        TOK.decode_ctc_batch(idx, workers=4)
    assert e.value.args == (50,)


def test_decode_batch_with_a_mapping_for_itos():
    class Itos(dict):
        def __getitem__(self, k):
            return super().__getitem__(k).lower()

    tok = Tokenizer("ABC")
    tok.itos = Itos(tok.itos)
    assert tok.decode_ctc_batch(np.array([[1, 1, 2], [3, 0, 3]])) == ["ab", "cc"]


def test_keyword_only_workers():
    with pytest.raises(TypeError, match=r"takes from 2 to 3 positional arguments but 4 were"):
        TOK.decode_ctc_batch([[1]], None, 2)
    assert TOK.decode_ctc_batch([[1]], workers=2) == ["0"]
    with pytest.raises(ValueError, match="workers"):
        TOK.decode_batch([[1]], workers=0)
    assert math.isfinite(TOK.beam_search_batch(np.zeros((1, 2, 36)), workers=-1)[0][0][1])


@pytest.mark.parametrize("name,signature", [
    ("decode_batch", "(self, indices, lengths: 'Sequence[int] | None' = None, *, "
                     "workers: 'int' = 1) -> 'list[str]'"),
    ("decode_ctc_batch", "(self, indices, lengths: 'Sequence[int] | None' = None, *, "
                         "workers: 'int' = 1) -> 'list[str]'"),
    ("beam_search", "(self, log_probs, beam_width: 'int' = 10, top_k: 'int | None' = None, *, "
                    "from_logits: 'bool' = False, offsets: 'bool' = False, "
                    "keep_empty: 'bool' = False) -> 'list[tuple[str, float]]'"),
    ("beam_search_batch", "(self, log_probs, lengths: 'Sequence[int] | None' = None, "
                          "beam_width: 'int' = 10, top_k: 'int | None' = None, *, "
                          "workers: 'int' = 1, from_logits: 'bool' = False, "
                          "offsets: 'bool' = False, keep_empty: 'bool' = False) "
                          "-> 'list[list[tuple[str, float]]]'"),
    ("from_labels", "(labels: 'Iterable[str]', *, blank: 'int' = 0) -> 'Tokenizer'"),
])
def test_signatures_and_docstring_examples(name, signature):
    import doctest
    import inspect

    f = getattr(Tokenizer, name)
    assert str(inspect.signature(f)) == signature
    test = doctest.DocTestParser().get_doctest(f.__doc__, {"Tokenizer": Tokenizer}, name,
                                               None, 0)
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
