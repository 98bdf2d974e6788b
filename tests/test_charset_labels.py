"""Tokenizers made from a model's labels (several characters, none, any
blank), the beam search's results as fusion takes them, checked scores,
raw logits, DLPack tensors and ragged batches, against the plain statements
in reference.py."""

import ctypes
import json
import math
import re

import pytest
from hypothesis import given, settings, strategies as st

np = pytest.importorskip("numpy")

import reference  # noqa: E402
from velkor import fusion  # noqa: E402
from velkor.charset import Tokenizer  # noqa: E402


def log_softmax(x):
    x = np.asarray(x, dtype=np.float64)
    m = x.max(axis=-1, keepdims=True)
    return x - m - np.log(np.exp(x - m).sum(axis=-1, keepdims=True))


def expected(labels, blank, lp, beam_width=10, top_k=None, **kw):
    rows = np.asarray(lp, dtype=np.float64).tolist()
    return reference.ctc_beam_search(list(labels), rows, beam_width, top_k,
                                     blank=blank % len(labels), **kw)


# Labels that make every case: one character, several, none, a label that
# begins another, the same label twice.
label = st.sampled_from(["a", "b", "ab", "ba", "", "c", "cc", "a"])


@settings(max_examples=300, deadline=None)
@given(labels=st.lists(label, min_size=1, max_size=6), blank=st.integers(-6, 5),
       seed=st.integers(0, 2**32 - 1), frames=st.integers(0, 9), beam_width=st.integers(1, 6),
       flat=st.booleans(), dead=st.booleans(), logits=st.booleans(), offsets=st.booleans(),
       keep_empty=st.booleans(), dtype=st.sampled_from([np.float32, np.float64]))
def test_beam_search_with_labels_is_the_statement(labels, blank, seed, frames, beam_width,
                                                   flat, dead, logits, offsets, keep_empty,
                                                   dtype):
    if not -len(labels) <= blank < len(labels):
        return
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((frames, len(labels))) * (0.05 if flat else 4)
    if not logits and frames:
        x = log_softmax(x)
    if dead:
        x[rng.random(x.shape) < 0.3] = -np.inf
    scores = x.astype(dtype)
    tok = Tokenizer.from_labels(labels, blank=blank)
    got = tok.beam_search(scores, beam_width, from_logits=logits, offsets=offsets,
                          keep_empty=keep_empty)
    assert got == expected(labels, blank, scores, beam_width, from_logits=logits,
                           offsets=offsets, keep_empty=keep_empty)
    texts = [c[0] for c in got]
    assert len(set(texts)) == len(texts)
    assert keep_empty or "" not in texts


@settings(max_examples=200, deadline=None)
@given(labels=st.lists(label, min_size=1, max_size=6), blank=st.integers(0, 5),
       indices=st.lists(st.integers(0, 5), max_size=30))
def test_decoders_with_labels_are_the_statement(labels, blank, indices):
    blank %= len(labels)
    indices = [k % len(labels) for k in indices]
    tok = Tokenizer.from_labels(labels, blank=blank)
    for collapse, fn in ((False, tok.decode), (True, tok.decode_ctc)):
        want = reference.decode(tok.itos, indices, collapse, blank)
        assert fn(indices) == want
        assert fn(np.array(indices, dtype=np.int64)) == want
        assert fn(tuple(indices)) == want
    rows = np.array([indices, indices[::-1]], dtype=np.int32)
    assert tok.decode_ctc_batch(rows) == [tok.decode_ctc(r) for r in rows]


def test_from_labels_records_what_each_class_emits():
    tok = Tokenizer.from_labels(["<pad>", "", "ab", "c", "ab", "-"], blank=-1)
    assert (tok.num_classes, len(tok), tok.blank) == (6, 5, 5)
    assert tok.labels == ("<pad>", "", "ab", "c", "ab", "-")
    assert tok.itos == {0: "<pad>", 1: "", 2: "ab", 3: "c", 4: "ab"}
    assert tok.stoi == {"<pad>": 0, "ab": 2, "c": 3}
    assert tok.charset == "<pad>bc"
    # Repeated labels are two classes: a run of one, then the other, is two.
    assert tok.decode_ctc([2, 2, 4, 4, 5, 2, 1, 3]) == "ababab" + "c"
    assert tok.decode([5, 1, 3, 3]) == "cc"
    assert "blank" not in vars(Tokenizer("AB"))


@pytest.mark.parametrize("labels,kw,error,message", [
    ([], {}, ValueError, "labels is empty"),
    (["a", "b"], {"blank": 2}, ValueError, "blank is 2, outside -2..1 for 2 labels"),
    (["a", "b"], {"blank": -3}, ValueError, "blank is -3, outside -2..1"),
    (["a", 5], {}, TypeError, "labels[1] must be a str, not int"),
    ("abc", {"blank": 1.0}, TypeError, "integer"),
    (5, {}, TypeError, "not iterable"),
])
def test_from_labels_refuses(labels, kw, error, message):
    with pytest.raises(error) as e:
        Tokenizer.from_labels(labels, **kw)
    assert message in str(e.value)


def test_two_character_labels_take_the_single_character_road():
    rng = np.random.default_rng(3)
    lp = log_softmax(rng.standard_normal((40, 36)) * 4)
    one = Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")
    two = Tokenizer.from_labels([""] + [c + c.lower() for c in one.charset])
    for a, b in zip(one.beam_search(lp, offsets=True), two.beam_search(lp, offsets=True)):
        assert b == ("".join(c + c.lower() for c in a[0]), a[1], a[2])


def test_a_crop_that_read_nothing_is_a_view_fusion_skips():
    tok = Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")
    quiet = np.full((40, 36), -20.0)
    quiet[:, 0] = 0.0
    assert tok.beam_search(quiet) == []
    assert tok.beam_search(np.full((40, 36), -np.inf)) == []
    read = [("TEMU3108252", -0.2), ("TEMU3108253", -2.0)]
    assert fusion.fuse_candidates([tok.beam_search(quiet), read], "container_no") == \
        fusion.fuse_candidates([read], "container_no")
    assert fusion.fuse_candidates([read], "container_no")[3] == "single_view"


def test_from_logits_is_log_softmax_of_them():
    rng = np.random.default_rng(4)
    logits = rng.standard_normal((30, 6)) * 5 + 7
    tok = Tokenizer.from_labels(["", "a", "b", "c", "d", "-"], blank=-1)
    got = tok.beam_search(logits, from_logits=True)
    assert got == expected(tok.labels, -1, logits, from_logits=True)
    close = tok.beam_search(log_softmax(logits))
    assert [t for t, _ in got] == [t for t, _ in close]
    assert np.allclose([p for _, p in got], [p for _, p in close], rtol=0, atol=1e-9)


TOK = Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")
GOOD = log_softmax(np.random.default_rng(5).standard_normal((40, 36)) * 3)


class GPUTensor:
    def __dlpack_device__(self):
        return (2, 0)

    def __dlpack__(self):
        raise AssertionError("not exported: it is on the GPU")


class Tensor:
    """Only DLPack: no buffer protocol, as a framework's tensor."""

    def __init__(self, a):
        self.a = a

    def __dlpack_device__(self):
        return self.a.__dlpack_device__()

    def __dlpack__(self, stream=None):
        return self.a.__dlpack__()


# What each bad input gets, one crop (the table of the closing note).
BAD = [
    ("probabilities", np.exp(GOOD), ValueError,
     "above 0: not a log-probability (frame 0, class "),
    ("logits shifted by 7", GOOD + 7, ValueError, "pass log_softmax of the model's output, "
                                                  "or its raw scores with from_logits=True"),
    ("NaN", np.where(np.arange(36) == 5, np.nan, GOOD), ValueError,
     "log_probs[0, 5] is nan (frame 0, class 5)"),
    ("+inf", np.where(np.arange(36) == 5, np.inf, GOOD), ValueError, "is inf"),
    ("35 classes", GOOD[:, :35], ValueError,
     "log_probs has 35 classes (shape (40, 35)), the tokenizer's num_classes is 36"),
    ("3-D for one crop", GOOD[None], ValueError, "must be 2-dimensional (frames, classes)"),
    ("int64", GOOD.astype(np.int64), TypeError, "must be float32 or float64, not int64"),
    ("float16", GOOD.astype(np.float16), TypeError, "not float16"),
    ("float16 tensor", Tensor(GOOD.astype(np.float16)), TypeError, "not float16 (DLPack"),
    ("a list", GOOD.tolist(), TypeError, "(buffer protocol or __dlpack__), not 'list'"),
    ("GPU tensor", GPUTensor(), TypeError, "is in the memory of a CUDA GPU (DLPack device "
                                          "type 2): move it to the CPU first"),
]


@pytest.mark.parametrize("name,value,error,message", BAD, ids=[b[0] for b in BAD])
def test_bad_input_gets_its_error(name, value, error, message):
    with pytest.raises(error) as e:
        TOK.beam_search(value)
    assert message in str(e.value)


def test_raw_scores_pass_with_from_logits():
    assert [t for t, _ in TOK.beam_search(GOOD + 7, from_logits=True)] == \
        [t for t, _ in TOK.beam_search(GOOD)]
    # Rounding above 0 is no error.
    assert TOK.beam_search(np.minimum(GOOD + 1e-7, 0.005))


def test_batch_errors_name_the_crop():
    bad = np.stack([GOOD, np.exp(GOOD)])
    with pytest.raises(ValueError, match=r"log_probs\[1, 0, \d+\] is .* \(crop 1, frame 0"):
        TOK.beam_search_batch(bad)
    with pytest.raises(ValueError, match=r"log_probs\[1\]\[0, \d+\] is .* \(crop 1, frame 0"):
        TOK.beam_search_batch([GOOD, np.exp(GOOD[:5])])
    with pytest.raises(ValueError, match=r"log_probs\[1\] has 35 classes, log_probs\[0\] has 36"):
        TOK.beam_search_batch([GOOD, GOOD[:, :35]])
    with pytest.raises(ValueError, match=r"log_probs\[1\] must be 2-dimensional"):
        TOK.beam_search_batch([GOOD, GOOD[0]])
    with pytest.raises(ValueError, match=r"lengths\[1\] is 6, outside 0..5"):
        TOK.beam_search_batch([GOOD, GOOD[:5]], lengths=[3, 6])


@pytest.mark.parametrize("layout", ["c", "transposed", "strided", "float32"])
def test_dlpack_tensors_read_in_place(layout):
    a = {"c": GOOD, "transposed": np.asfortranarray(GOOD), "strided": np.repeat(GOOD, 2, 0)[::2],
         "float32": GOOD.astype(np.float32)}[layout]
    assert TOK.beam_search(Tensor(a)) == TOK.beam_search(a)
    assert TOK.beam_search_batch(Tensor(np.stack([a, a]))) == [TOK.beam_search(a)] * 2


def test_torch_tensors():
    torch = pytest.importorskip("torch")
    t = torch.from_numpy(GOOD.astype(np.float32))
    assert TOK.beam_search(t) == TOK.beam_search(GOOD.astype(np.float32))
    assert TOK.beam_search(t.T.contiguous().T) == TOK.beam_search(GOOD.astype(np.float32))
    assert TOK.beam_search_batch([t, t[:7]]) == [TOK.beam_search(t), TOK.beam_search(t[:7])]


def test_ragged_batches_are_each_crop():
    rng = np.random.default_rng(6)
    crops = [log_softmax(rng.standard_normal((n, 36)) * 3).astype(np.float32)
             for n in (40, 0, 7, 55)]
    want = [TOK.beam_search(c) for c in crops]
    assert TOK.beam_search_batch(crops) == want
    assert TOK.beam_search_batch(tuple(crops), workers=2) == want
    assert TOK.beam_search_batch([Tensor(c) for c in crops]) == want
    assert TOK.beam_search_batch(crops, lengths=[3, 0, 7, 1]) == \
        [TOK.beam_search(c[:n]) for c, n in zip(crops, [3, 0, 7, 1])]
    assert TOK.beam_search_batch([]) == []


def test_offsets_with_labels_of_several_characters():
    tok = Tokenizer.from_labels(["ab", "c", "<blank>"], blank=2)
    # ab at frames 0-1, the blank, c at 3, ab at 5.
    frames = [0, 0, 2, 1, 2, 0]
    lp = np.log(np.full((6, 3), 0.01))
    lp[np.arange(6), frames] = np.log(0.98)
    # One beam: each label at the frame where its text became the best.
    assert tok.beam_search(lp, 1, offsets=True) == [("abcab", tok.beam_search(lp, 1)[0][1],
                                                     [0, 3, 5])]
    # Wider, a text enters the beam as soon as it is among the best ten,
    # here as soon as it can.
    best = tok.beam_search(lp, offsets=True)[0]
    assert best[0] == "abcab" and best[2] == [0, 1, 2]
    assert best == expected(tok.labels, 2, lp, offsets=True)[0]


def wav2vec2_vocab():
    hub = pytest.importorskip("huggingface_hub", reason="huggingface_hub is not installed")
    try:
        path = hub.hf_hub_download("facebook/wav2vec2-base-960h", "vocab.json")
    except Exception as e:  # no network, no cache: nothing to test against
        pytest.skip(f"the model hub is unreachable here: {type(e).__name__}")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def test_a_hugging_face_vocabulary():
    vocab = wav2vec2_vocab()
    labels = [""] * len(vocab)
    for token, k in vocab.items():
        labels[k] = " " if token == "|" else "" if token.startswith("<") else token
    tok = Tokenizer.from_labels(labels, blank=vocab["<pad>"])
    assert tok.num_classes == 32 and tok.blank == 0
    # H E L L O | W O R L D, the letters held, the specials firing between.
    spell = "HH<s>E<pad>LL<pad>LO|WO<unk>R<pad>LDD"
    ids, i = [], 0
    while i < len(spell):
        token = next(t for t in sorted(vocab, key=len, reverse=True) if spell.startswith(t, i))
        ids.append(vocab[token])
        i += len(token)
    assert tok.decode_ctc(ids) == "HELLO WORLD"
    lp = np.full((len(ids), 32), math.log(0.002))
    lp[np.arange(len(ids)), ids] = math.log(1 - 31 * 0.002)
    got = tok.beam_search(lp, 4)
    assert got[0][0] == "HELLO WORLD"
    assert got == expected(labels, 0, lp, 4)


class _DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", _DLDevice), ("ndim", ctypes.c_int32),
                ("dtype", _DLDataType), ("shape", ctypes.POINTER(ctypes.c_int64)),
                ("strides", ctypes.POINTER(ctypes.c_int64)), ("byte_offset", ctypes.c_uint64)]


class _DLManaged(ctypes.Structure):
    pass


_DELETER = ctypes.CFUNCTYPE(None, ctypes.POINTER(_DLManaged))
_DLManaged._fields_ = [("dl_tensor", _DLTensor), ("manager_ctx", ctypes.c_void_p),
                       ("deleter", _DELETER)]
_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class HandMadeTensor:
    """A producer of our own: the tensor it describes is whatever it says,
    and its deleter is Python code that counts its calls."""

    def __init__(self, a, shape=None, ndim=None, null_shape=False):
        self.a = a
        shape = list(a.shape) if shape is None else shape
        self.sizes = (ctypes.c_int64 * len(shape))(*shape)
        self.deleted = 0
        self.deleter = _DELETER(self._delete)  # kept alive as long as the capsule
        m = self.managed = _DLManaged()
        m.dl_tensor.data = a.ctypes.data
        m.dl_tensor.device = _DLDevice(1, 0)
        m.dl_tensor.ndim = len(shape) if ndim is None else ndim
        m.dl_tensor.dtype = _DLDataType(2, a.itemsize * 8, 1)
        if not null_shape:
            m.dl_tensor.shape = ctypes.cast(self.sizes, ctypes.POINTER(ctypes.c_int64))
        m.deleter = self.deleter

    def _delete(self, managed):
        self.deleted += 1

    def __dlpack_device__(self):
        return (1, 0)

    def __dlpack__(self, stream=None):
        return _capsule_new(ctypes.addressof(self.managed), b"dltensor", None)


SMALL = np.ascontiguousarray(GOOD[:4])

# Shapes no tensor can have: read as sizes, they would send the search past
# the tensor's memory.
MALFORMED = [
    ("negative frames", dict(shape=[-1, 36]), "(2 dimensions, a negative size)"),
    ("negative classes", dict(shape=[4, -36]), "(2 dimensions, a negative size)"),
    ("no shape", dict(null_shape=True), "(2 dimensions)"),
    ("2**30 dimensions", dict(ndim=1 << 30), "(1073741824 dimensions)"),
    ("negative dimensions", dict(ndim=-2), "(-2 dimensions)"),
    ("2**62 frames", dict(shape=[1 << 62, 36]),
     "(shape (4611686018427387904, 36): past any memory)"),
]


@pytest.mark.parametrize("name,kw,message", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_dlpack_tensors_are_refused(name, kw, message):
    t = HandMadeTensor(SMALL, **kw)
    with pytest.raises(ValueError, match=r"__dlpack__\(\) gave a malformed tensor " +
                       re.escape(message)):
        TOK.beam_search(t)
    with pytest.raises(ValueError, match="malformed tensor"):
        TOK.beam_search_batch([SMALL, t])
    assert t.deleted == 2


def test_dlpack_deleter_runs_with_no_exception_pending():
    # A Python deleter called while our error is set would fail itself and
    # turn the error into a SystemError.
    t = HandMadeTensor(SMALL)
    assert TOK.beam_search(t) == TOK.beam_search(SMALL)
    with pytest.raises(ValueError, match="the tokenizer's num_classes is 36"):
        TOK.beam_search(HandMadeTensor(SMALL[:, :35].copy()))
    with pytest.raises(ValueError, match=r"log_probs\[1\]\[0, \d+\] is .* \(crop 1, frame 0"):
        TOK.beam_search_batch([t, HandMadeTensor(np.exp(SMALL))])
    assert t.deleted == 2


class OddDevice(Tensor):
    def __init__(self, a, device):
        super().__init__(a)
        self.device = device

    def __dlpack_device__(self):
        return self.device


@pytest.mark.parametrize("device,message", [
    (None, "gave 'NoneType', not a (device type, device id) tuple"),
    ((), "gave (), not a (device type, device id) tuple"),
    ([1, 0], "gave 'list', not a (device type, device id) tuple"),
    (("1", 0), "'str' object cannot be interpreted as an integer"),
])
def test_odd_dlpack_devices_are_named(device, message):
    # Not taken for "a device other than the CPU (DLPack device type -1)".
    with pytest.raises(TypeError) as e:
        TOK.beam_search(OddDevice(SMALL, device))
    assert message in str(e.value)


# `itos` and `blank` are attributes: after each change below the decoders use
# what getattr answers, so that anything they keep between calls (of the
# class, the instance or its dict) has to notice the change.
class Sub(Tokenizer):
    pass


class BlankProperty(Tokenizer):
    blank = property(lambda self: 2)


class ItosProperty(Tokenizer):
    itos = property(lambda self: {1: "x", 2: "y"}, lambda self, v: None)


class Lookup(Tokenizer):
    def __getattribute__(self, name):
        return 1 if name == "blank" else super().__getattribute__(name)


def _instance(tok, mp):
    mp.setattr(tok, "blank", 2, raising=False)


def _instance_dict(tok, mp):
    tok.__dict__["blank"] = 1


def _instance_then_deleted(tok, mp):
    tok.blank = 2
    del tok.blank


def _class(tok, mp):
    mp.setattr(Tokenizer, "blank", 2)


def _subclass(tok, mp):
    mp.setattr(Sub, "blank", 1)


def _subclass_descriptor(tok, mp):
    mp.setattr(Sub, "blank", property(lambda self: 1))


def _getattribute_added(tok, mp):
    mp.setattr(Sub, "__getattribute__",
               lambda self, n: 1 if n == "blank" else object.__getattribute__(self, n))


def _class_itos(tok, mp):
    del tok.itos
    mp.setattr(Sub, "itos", {1: "x", 2: "y"}, raising=False)


@pytest.mark.parametrize("cls, change", [
    (Tokenizer, _instance), (Tokenizer, _instance_then_deleted), (Tokenizer, _class),
    (Sub, _class), (Sub, _subclass), (Sub, _subclass_descriptor), (Sub, _getattribute_added),
    (Sub, _class_itos), (BlankProperty, _instance_dict), (ItosProperty, _instance),
    (Lookup, _instance),
])
def test_the_blank_and_itos_are_what_getattr_answers(cls, change, monkeypatch):
    indices = [1, 2, 2, 1]
    tok = cls("AB")
    tok.decode_ctc([1])  # whatever is kept between calls is made, then changed
    tok.decode_ctc_batch([[1]])
    change(tok, monkeypatch)
    for _ in range(2):
        want = reference.decode(tok.itos, indices, True, tok.blank)
        assert tok.decode_ctc(indices) == want
        assert tok.decode_ctc_batch([indices]) == [want]
        assert tok.decode(indices) == reference.decode(tok.itos, indices, False, tok.blank)


def test_the_blank_changing_under_other_threads():
    # Decoders in some threads, the class's and an instance's blank changing
    # in others: every answer is one that some blank gives.
    import threading

    class Local(Tokenizer):
        pass

    tok = Local("AB")
    indices = [1, 2, 2, 1]
    answers = {reference.decode(tok.itos, indices, True, b) for b in (0, 1, 2)}
    stop = threading.Event()
    bad = []

    def decode():
        while not stop.is_set():
            got = tok.decode_ctc(indices)
            if got not in answers:
                bad.append(got)

    def change():
        for i in range(2000):
            Local.blank = i % 3
            tok.blank = (i + 1) % 3
            if i % 2:
                del tok.blank

    threads = [threading.Thread(target=decode) for _ in range(3)]
    for t in threads:
        t.start()
    change()
    stop.set()
    for t in threads:
        t.join()
    assert not bad
