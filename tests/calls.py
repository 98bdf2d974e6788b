"""The call table every module's entry points are exercised from, and the
code each module is used with: read by the leak, thread and subinterpreter
tests (test_reliability.py) and by the allocation-failure sweep
(oom_sweep.py).  Without pytest: a sweep child imports this, and pytest's
import is most of such a child's start."""

from __future__ import annotations

import array
import math
from fractions import Fraction

import numpy as np

from velkor import charset, exif, fusion, iso6346, merge, topics


class Boom(Exception):
    """Raised by `raising` objects; a test expects exactly this type back."""


class _Raising:
    def __init__(self, what: str):
        self.what = what

    def _boom(self, *args, **kwargs):
        raise Boom(self.what)

    __call__ = __index__ = __int__ = __float__ = __iter__ = __len__ = __hash__ = _boom
    __bool__ = __eq__ = __lt__ = _boom

    def __repr__(self):
        return f"raising({self.what!r})"


def raising(what: str):
    """An object that raises Boom(what) when called, converted to a number,
    iterated, measured, hashed, compared or tested for truth."""
    return _Raising(what)



SET = "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"
TOK = charset.Tokenizer(SET)
NO_SET = charset.Tokenizer(SET)
del NO_SET.charset


class Registry:
    def __init__(self, known=("TEMU", "GLDU")):
        self.known = known

    def is_registered(self, prefix):
        return prefix in self.known


class BrokenRegistry:
    def is_registered(self, prefix):
        raise Boom(prefix)


class Frag:
    def __init__(self, category, box, text=""):
        self.category, self.box, self.text = category, box, text


class NoBox:
    category = "owner_code"


class Photo:
    """Stands in for a Pillow image: getexif, get_ifd, get."""

    class Exif(dict):
        def __init__(self, gps):
            super().__init__({271: "phone"})
            self.gps = gps

        def get_ifd(self, tag):
            return self.gps if tag == exif.GPS_IFD else {}

    def __init__(self, gps):
        self.gps = gps

    def getexif(self):
        return self.Exif(self.gps)


GPS = {1: "N", 2: (37, 33, Fraction(5916, 100)), 3: "W", 4: (126, 58, 40.44), 5: b"\x01",
       6: Fraction(1234, 100), 31: 4.25}


class BadExif:
    def getexif(self):
        raise Boom("no exif for you")


# Candidate groups reaching each mode of fuse_candidates.
X = "TEMU3108252"
MODES = {
    "empty": [None, []],
    "single_view": [None, [("TEMU3108253", -0.5), (X, -0.9)]],
    "no_consensus": [[("GLDU2298153", -0.1)], [("EITU0316625", -0.2)]],
    "candidate_sum": [[(X, -0.1), ("TEMU3108253", -1.0)], [("TEMU3108253", -0.2), (X, -0.5)],
                      [(X, -0.3)]],
    "positional_vote": [[("ABCD", -0.1)], [("ABCE", -0.7)], [("XBCE", -0.2)]],
    "fallback": [[("", -0.1)], [("", -0.2)], [("A", -0.3)]],
}


def views_for(mode):
    return MODES[mode]


def fuse(mode):
    category = "container_no" if mode in ("single_view", "candidate_sum") else "serial"
    return fusion.fuse_candidates(views_for(mode), category, Registry(),
                                  mode != "positional_vote" and mode != "fallback")


# Captures reaching each mode of fuse, as a recogniser writes them.
FUSE_VIEWS = {
    "empty": [None, [], [("CASHIER", -0.3)]],
    "single_view": [None, [("TEMU 310825 3", -0.5), ("temu 310825 [2]", -0.9)]],
    "no_consensus": [[("GLDU 229815 3", -0.1)], [("EITU 031662 5", -0.2)]],
    "candidate_sum": [[("TEMU 310825 [2]", -0.1), ("TEMU3108253", -1.0)],
                      [("TEMU3108253", -0.2), (X, -0.5)], [("CASHIER", -0.1)], [(X, -0.3)],
                      [("TEMU 310825 1", -0.05)]],
    "positional_vote": [[("ABCD", -0.1)], [("ABCE", -0.7)], [("ABCE", -0.2)]],
}


def fuse_views(mode):
    category = "owner_code" if mode == "positional_vote" else "container_no"
    return fusion.fuse(FUSE_VIEWS[mode], category, Registry())


INDICES = [29, 29, 0, 29, 15, 15, 0]
_rng = np.random.default_rng(7)
LOG_PROBS = np.log(_rng.dirichlet(np.full(36, 0.3), (3, 40)))
# Long enough for the batch to go to threads of its own.
LONG_PROBS = np.log(_rng.dirichlet(np.full(36, 0.3), (6, 40))).astype(np.float32)
# Arrays made here, not in the calls: an array the call itself built
# would fail numpy's allocation, not ours, in the allocation-failure sweep.
LOGITS = LOG_PROBS[0] + 5
LABEL_PROBS = LOG_PROBS[0, :12, :5]
NAN_PROBS = LOG_PROBS[0].copy()
NAN_PROBS[3, 4] = math.nan
WIDE_ROWS = _rng.integers(0, 36, (40, 2000))
ODD_ITOS = charset.Tokenizer("ABC")
ODD_ITOS.itos = {1: "A", 2: "AB", 3: ""}
LABELS = charset.Tokenizer.from_labels(["ab", "c", "", "d", "<blank>"], blank=-1)


class Tensor:
    """An array through DLPack alone, as a framework's tensor."""

    def __init__(self, a):
        self.a = a

    def __dlpack_device__(self):
        return self.a.__dlpack_device__()

    def __dlpack__(self):
        return self.a.__dlpack__()

# (id, function, arguments, exception of the error path or None)
CALLS = [
    # fusion
    ("_spec_ok container_no", fusion._spec_ok, ("container_no", X, Registry()), None),
    ("_spec_ok iso_type", fusion._spec_ok, ("iso_type", "22G1"), None),
    ("_spec_ok owner_code", fusion._spec_ok, ("owner_code", "TEMU", Registry()), None),
    ("_spec_ok serial", fusion._spec_ok, ("serial", "3108252"), None),
    ("_spec_ok free text", fusion._spec_ok, (None, "ABC"), None),
    ("_spec_ok registry raises", fusion._spec_ok, ("container_no", X, BrokenRegistry()), Boom),
    ("_spec_ok unsliceable", fusion._spec_ok, ("container_no", 5, Registry()), None),
    ("_spec_ok bad serial", fusion._spec_ok, ("serial", 5), TypeError),
    ("_spec_ok arguments", fusion._spec_ok, ("serial",), TypeError),
    ("edit_distance", fusion.edit_distance, ("UACU8365635", "UACU8361635"), None),
    ("edit_distance long", fusion.edit_distance, ("ab\u4e00c" * 40, "abc\u4e01" * 41), None),
    ("edit_distance astral", fusion.edit_distance, ("\U0001F6A2" * 70, "x" * 3), None),
    ("edit_distance no length", fusion.edit_distance, (None, "abc"), TypeError),
    ("has_consensus", fusion.has_consensus, (MODES["candidate_sum"],), None),
    ("has_consensus apart", fusion.has_consensus, (MODES["no_consensus"], 0.0), None),
    ("has_consensus bad view", fusion.has_consensus, ([[("A", 0.0)], 5],), TypeError),
    ("has_consensus nan ratio", fusion.has_consensus, (MODES["no_consensus"], math.nan),
     ValueError),
    ("has_consensus empty candidate", fusion.has_consensus, ([[("A", 0.0)], [()]],), IndexError),
    *[(f"fuse_candidates {m}", fuse, (m,), None) for m in MODES],
    ("fuse_candidates bad candidate", fusion.fuse_candidates,
     ([[("A", 0.0)], [("A", 0.0, 1)]], None), ValueError),
    ("fuse_candidates bad view", fusion.fuse_candidates, ([[("A", 0.0)], 7], None), TypeError),
    ("fuse_candidates registry raises", fusion.fuse_candidates,
     (MODES["candidate_sum"], "container_no", BrokenRegistry()), Boom),
    *[(f"fuse {m}", fuse_views, (m,), None) for m in FUSE_VIEWS],
    ("fuse free text", fusion.fuse, ([[("  Gate \u4e00 ", -0.1)], [("Gate \u4e00", 0.0)]], None),
     None),
    ("fuse bad candidate", fusion.fuse, ([[("A", 0.0)], [("A", 0.0, 1)]], None), ValueError),
    ("fuse bad score", fusion.fuse, ([[("A", "x")]], None), TypeError),
    ("fuse bad view", fusion.fuse, ([[("A", 0.0)], 7], None), TypeError),
    ("fuse registry raises", fusion.fuse,
     (FUSE_VIEWS["candidate_sum"], "container_no", BrokenRegistry()), Boom),
    ("Fused", fusion.Fused, (X, 1.0, True, "candidate_sum", 2, 2, 2, 2, (), ()), None),
    ("group_key", fusion.group_key, ("cam/1-122700001-OCR-AH-A01.jpg",), None),
    ("group_key no match", fusion.group_key, ("..hidden",), None),
    ("group_key none", fusion.group_key, (None,), TypeError),
    # merge
    ("MergeResult", merge.MergeResult, (X, True, "joined", "TEMU", "3108252"), None),
    ("MergeResult arguments", merge.MergeResult, (X,), TypeError),
    ("merge joined", merge.merge_owner_serial, ("TEMU", "3108252"), None),
    ("merge computed", merge.merge_owner_serial, ("temu", "310825"), None),
    ("merge refused", merge.merge_owner_serial, ("TEMU", "9999999"), None),
    ("merge no check digit", merge.merge_owner_serial, ("TEMU", "31082A"), None),
    ("merge lengths", merge.merge_owner_serial, ("TEM", "31082"), None),
    ("merge not text", merge.merge_owner_serial, (None, "3108252"), TypeError),
    ("pair_fragments", merge.pair_fragments,
     ([Frag("owner_code", (0, 0, 40, 10)), Frag("serial", (0, 12, 70, 22)),
       Frag("serial", (0, 90, 70, 99)), Frag("container_no", (1, 2, 3, 4))],), None),
    ("pair_fragments no box", merge.pair_fragments,
     ([NoBox(), Frag("serial", (0, 0, 1, 1))],), AttributeError),
    ("pair_fragments short box", merge.pair_fragments,
     ([Frag("owner_code", (0, 0, 1)), Frag("serial", (0, 0, 1, 1))],), IndexError),
    ("_center", merge._center, ((10, 20, 30, 60),), None),
    ("_center floats", merge._center, ([0.5, 1.5, Fraction(3, 2), 2.25],), None),
    ("_center short", merge._center, ((1, 2),), IndexError),
    ("_center huge", merge._center, ((10 ** 400, 0, 10 ** 400, 0),), OverflowError),
    ("order_fragment", merge.order_fragment,
     (Frag("owner_code", (50, 0, 90, 10)), Frag("serial", (0, 0, 40, 10))), None),
    ("order_fragment vertical", merge.order_fragment,
     (Frag("owner_code", (0, 50, 10, 90)), Frag("serial", (0, 0, 10, 40))), None),
    ("order_fragment incomparable", merge.order_fragment,
     (Frag("owner_code", (0, 0, 10, 5)), Frag("serial", ("a", 0, 10, 5))), TypeError),
    # charset
    ("Tokenizer", charset.Tokenizer, (SET,), None),
    ("Tokenizer astral", charset.Tokenizer, ("\U0001F6A2a\u00e9a",), None),
    ("Tokenizer not iterable", charset.Tokenizer, (None,), TypeError),
    ("len", len, (TOK,), None),
    ("len without a set", len, (NO_SET,), AttributeError),
    ("num_classes", lambda t: t.num_classes, (TOK,), None),
    ("num_classes without a set", lambda t: t.num_classes, (NO_SET,), AttributeError),
    ("encode", TOK.encode, ("TEMU3108252",), None),
    ("encode missing", TOK.encode, ("TEMQ",), KeyError),
    ("can_encode", TOK.can_encode, ("TEMU",), None),
    ("can_encode missing", TOK.can_encode, ("TEMQ",), None),
    ("decode list", TOK.decode, (INDICES,), None),
    ("decode tuple", TOK.decode, (tuple(INDICES),), None),
    ("decode numpy", TOK.decode, (np.array(INDICES, dtype=np.int64),), None),
    ("decode numpy float", TOK.decode, (np.array(INDICES, dtype=np.float32),), None),
    ("decode array", TOK.decode, (array.array("b", INDICES),), None),
    ("decode memoryview", TOK.decode, (memoryview(array.array("H", INDICES)),), None),
    ("decode generator", lambda: TOK.decode(x for x in INDICES), (), None),
    ("decode outside", TOK.decode, ([29, 36],), KeyError),
    ("decode numpy outside", TOK.decode, (np.array([29, -1]),), KeyError),
    ("decode unconvertible", TOK.decode, ([29, "x"],), ValueError),
    ("decode infinite", TOK.decode, ([29, math.inf],), OverflowError),
    ("decode not iterable", TOK.decode, (5,), TypeError),
    ("decode_ctc list", TOK.decode_ctc, (INDICES,), None),
    ("decode_ctc numpy", TOK.decode_ctc, (np.array(INDICES, dtype=np.uint8),), None),
    ("decode_ctc numpy strided", TOK.decode_ctc, (np.array(INDICES * 2, dtype=np.int16)[::2],),
     None),
    ("decode_ctc memoryview", TOK.decode_ctc, (memoryview(array.array("q", INDICES)),), None),
    ("decode_ctc outside", TOK.decode_ctc, ([0, 36],), KeyError),
    ("decode_ctc numpy outside", TOK.decode_ctc, (np.array([1, 99], dtype=np.int32),), KeyError),
    ("decode_ctc element raises", TOK.decode_ctc, ([1, raising("__index__")],), Boom),
    ("decode_ctc_batch numpy", TOK.decode_ctc_batch, (np.array([INDICES] * 3),), None),
    ("decode_ctc_batch lengths", TOK.decode_ctc_batch, (np.array([INDICES] * 3), [0, 5, 7]),
     None),
    ("decode_ctc_batch lists", TOK.decode_ctc_batch, ([INDICES, (1, 2), []], [4, 1, 0]), None),
    ("decode_ctc_batch outside", TOK.decode_ctc_batch, (np.array([[1, 2], [3, 36]]),), KeyError),
    ("decode_ctc_batch bad lengths", TOK.decode_ctc_batch, (np.array([[1, 2]]), [3]),
     ValueError),
    ("decode_batch workers", lambda: TOK.decode_batch(WIDE_ROWS, workers=2), (), None),
    ("decode_batch row raises", TOK.decode_batch, ([[1], [raising("__index__")]],), Boom),
    ("beam_search", TOK.beam_search, (LOG_PROBS[0],), None),
    ("beam_search top_k", TOK.beam_search, (LOG_PROBS[0].astype(np.float32), 4, 2), None),
    ("beam_search odd itos", ODD_ITOS.beam_search, (LOG_PROBS[0, :8, :4],), None),
    ("beam_search nan", TOK.beam_search, (NAN_PROBS,), ValueError),
    ("beam_search classes", TOK.beam_search, (LOG_PROBS[0, :, :5],), ValueError),
    ("beam_search dtype", TOK.beam_search, (LOG_PROBS[0].astype(np.int32),), TypeError),
    ("beam_search_batch", TOK.beam_search_batch, (LOG_PROBS, [40, 1, 0]), None),
    ("beam_search_batch workers", lambda: TOK.beam_search_batch(LONG_PROBS, workers=2), (),
     None),
    ("from_labels", charset.Tokenizer.from_labels, (["<s>", "ab", "", "c", "ab"],), None),
    ("from_labels blank last", lambda: charset.Tokenizer.from_labels(list(SET) + [""], blank=-1),
     (), None),
    ("from_labels not str", charset.Tokenizer.from_labels, (["a", 5],), TypeError),
    ("from_labels blank outside", lambda: charset.Tokenizer.from_labels(["a"], blank=1), (),
     ValueError),
    ("decode_ctc labels", LABELS.decode_ctc, ([1, 1, 0, 3, 2, 1, 4],), None),
    ("decode_ctc labels numpy", LABELS.decode_ctc, (np.array([1, 1, 0, 3, 2, 1, 4]),), None),
    ("decode_ctc_batch labels", LABELS.decode_ctc_batch, (np.array([[1, 1, 0, 3], [4, 4, 1, 0]]),),
     None),
    ("beam_search labels", lambda: LABELS.beam_search(LABEL_PROBS, offsets=True), (),
     None),
    ("beam_search logits", lambda: TOK.beam_search(LOGITS, from_logits=True), (),
     None),
    ("beam_search above 0", TOK.beam_search, (LOGITS,), ValueError),
    ("beam_search dlpack", TOK.beam_search, (Tensor(LOG_PROBS[1]),), None),
    ("beam_search_batch ragged", TOK.beam_search_batch, ([LOG_PROBS[0], LOG_PROBS[1, :7]],),
     None),
    ("beam_search_batch ragged classes", TOK.beam_search_batch,
     ([LOG_PROBS[0], LOG_PROBS[1, :, :5]],), ValueError),
    ("beam_search keep_empty", lambda: TOK.beam_search(LOG_PROBS[0, :0], keep_empty=True), (),
     None),
    ("beam_search_batch ragged offsets", lambda: LABELS.beam_search_batch(
        [LABEL_PROBS, LABEL_PROBS[:3]], from_logits=True, offsets=True, keep_empty=True), (),
     None),
    ("decode_ctc_batch ragged", TOK.decode_ctc_batch, ([[1, 2, 2, 0, 2], [], (3, 0, 3)],),
     None),
    ("beam_search_batch huge width",
     lambda: TOK.beam_search_batch(LOG_PROBS, beam_width=-10**30), (), ValueError),
    ("decode_ctc_batch huge length", TOK.decode_ctc_batch, (np.array([[1, 2]]), [10**30]),
     ValueError),
    # exif
    ("_degrees", exif._degrees, ((37, 33, 59.16), "S"), None),
    ("_degrees bytes ref", exif._degrees, ([1, 30, Fraction(1, 3)], b"W"), None),
    ("_degrees not three", exif._degrees, ((1, 2), "N"), None),
    ("_degrees not numbers", exif._degrees, (("a", "b", "c"), "N"), None),
    ("_degrees item raises", exif._degrees, ((1, raising("__float__"), 3), "N"), Boom),
    ("location", exif.location, (Photo(GPS),), None),
    ("location no gps", exif.location, (Photo({}),), None),
    ("location bad altitude", exif.location, (Photo({**GPS, 6: "high", 31: "x"}),), None),
    ("location raising image", exif.location, (BadExif(),), None),
    # topics
    ("names", topics.names, (), None),
    ("names arguments", topics.names, ("settings",), TypeError),
    ("text", topics.text, ("webhook", "ko"), None),
    ("text unknown", topics.text, ("Webhook",), None),
    ("text unhashable", topics.text, ([],), TypeError),
    ("summary", topics.summary, ("trigger",), None),
    ("summary unknown", topics.summary, ("nothing", "ko"), None),
    ("summary unhashable", topics.summary, ({},), TypeError),
    # iso6346
    ("normalize", iso6346.normalize, (" temu 310825-2\n",), None),
    ("normalize not text", iso6346.normalize, (5,), TypeError),
    ("is_valid", iso6346.is_valid, (X,), None),
    ("is_valid not text", iso6346.is_valid, ([X],), None),
    ("repair", iso6346.repair, ("TEMU31O8252",), None),
    ("repair refused", iso6346.repair, ("TEMU9999999",), None),
    ("repair not text", iso6346.repair, (None,), TypeError),
    ("compute_check_digit", iso6346.compute_check_digit, ("TEMU310825",), None),
    ("compute_check_digit refused", iso6346.compute_check_digit, ("TEMU31082",), ValueError),
    ("is_valid_size_type", iso6346.is_valid_size_type, ("22G1",), None),
    ("is_valid_owner_code", iso6346.is_valid_owner_code, ("TEMU", Registry()), None),
    ("is_valid_owner_code registry raises", iso6346.is_valid_owner_code,
     ("TEMU", BrokenRegistry()), Boom),
]


USE = {
    "iso6346": """
        from velkor import iso6346
        assert iso6346.is_valid("TEMU3108252") and iso6346.compute_check_digit("TEMU310825") == 2
        assert iso6346.repair("TEMU31O8252")[0] == "TEMU3108252"
        assert iso6346.normalize(" temu-3108252 ") == "TEMU3108252"
        assert iso6346.RE_SERIAL.fullmatch("3108252")
    """,
    "fusion": """
        from velkor import fusion
        views = [[("TEMU3108252", -0.1)], [("TEMU3108253", -0.3), ("TEMU3108252", -0.4)]]
        assert fusion.fuse_candidates(views, "container_no")[3] == "candidate_sum"
        assert not fusion.has_consensus([[("GLDU2298153", 0.0)], [("EITU0316625", 0.0)]])
        assert fusion.edit_distance("22G1", "45G1") == 2
        assert fusion.group_key("1-122700001-OCR-AH-A01.jpg") == "1-122700001"
        assert fusion._spec_ok(None, "A")
        r = fusion.fuse([[("temu 310825 [2]", -0.1)], None, [("TEMU3108252", -0.2)]], "container_no")
        assert (r.text, r.mode, r.unreadable) == ("TEMU3108252", "candidate_sum", (1,))
    """,
    "merge": """
        from velkor import merge
        r = merge.merge_owner_serial("TEMU", "310825")
        assert r == merge.MergeResult("TEMU3108252", True, "computed_check_digit", "TEMU", "310825")
        class F:
            def __init__(self, c, b): self.category, self.box = c, b
        o, s = F("owner_code", (0, 0, 40, 10)), F("serial", (0, 12, 70, 22))
        assert merge.pair_fragments([s, o]) == [(o, s)]
        assert merge._center((10, 20, 30, 60)) == (20.0, 40.0)
        assert merge.order_fragment(o, s) == (o, s)
    """,
    "charset": """
        import array
        from velkor import charset
        t = charset.Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")
        assert t.encode("TEMU") == [29, 15, 23, 30] and t.can_encode("TEMU")
        assert t.decode([29, 0, 29, 15]) == "TTE" and len(t) == 35 and t.num_classes == 36
        assert t.decode_ctc(array.array("b", [29, 29, 0, 29, 15, 15, 0])) == "TTE"
        try:
            t.decode([36])
        except KeyError as e:
            assert e.args == (36,)
    """,
    "exif": """
        from velkor import exif
        class G(dict):
            def get_ifd(self, tag): return {2: (37, 33, 59.16), 4: (126, 58, 40.44), 3: "W"}
        class I:
            def getexif(self): return G({1: 1})
        assert exif.location(I()) == {"lat": 37.566433, "lon": -126.9779}
        assert exif._degrees((1, 30, 0), "S") == -1.5
    """,
    "topics": """
        from velkor import topics
        assert topics.names() == ["settings", "trigger", "webhook"]
        assert topics.text("webhook", "ko") is topics.WEBHOOK_KO
        assert topics.summary("x") == ""
    """,
}
