import array
import builtins
import copy
import ctypes
import doctest
import inspect
import os
import pathlib
import pickle
import sys

import pytest

import reference
from velkor import charset
from velkor.charset import BLANK, Tokenizer
from support import assert_no_leak, run_in_subinterpreter, same_from_threads

DATA = pathlib.Path(__file__).parent / "data" / "charset"
SET = "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"


@pytest.fixture(scope="module")
def tok():
    return Tokenizer(SET)


def reference_decode(itos, indices, collapse):
    return reference.decode(itos, indices, collapse, BLANK)


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as e:  # noqa: BLE001 - the comparison is the point
        return (type(e), e.args)


# ---------------------------------------------------------------------------
# Module and class shape


def test_module_contents():
    assert charset.__doc__ == "Character set and CTC tokenizer."
    assert {k for k in vars(charset) if not k.startswith("__")} == {"BLANK", "Tokenizer", "os"}
    assert charset.os is sys.modules["os"]
    assert BLANK == 0 and type(BLANK) is int
    assert not hasattr(Tokenizer, "BLANK")


def test_tokenizer_is_an_ordinary_class(tok):
    assert type(Tokenizer) is type
    assert Tokenizer.__bases__ == (object,)
    assert "__slots__" not in vars(Tokenizer)
    assert (Tokenizer.__module__, Tokenizer.__qualname__) == ("velkor.charset", "Tokenizer")
    assert vars(tok) == {"charset": SET, "stoi": tok.stoi, "itos": tok.itos}
    assert type(tok.charset) is str and type(tok.stoi) is dict and type(tok.itos) is dict
    tok2 = Tokenizer("AB")
    tok2.note = "free attribute"
    assert tok2.note == "free attribute"


def test_class_docstring_example_runs():
    assert Tokenizer.__doc__.startswith("Converts between strings and index sequences.\n")
    test = doctest.DocTestParser().get_doctest(Tokenizer.__doc__, {"Tokenizer": Tokenizer},
                                               "Tokenizer", None, 0)
    runner = doctest.DocTestRunner()
    runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.failed == 0 and result.attempted >= 3


@pytest.mark.parametrize("member,doc", [
    (Tokenizer.from_file, "Read from a charset.txt holding one character per line."),
    (Tokenizer.from_dataset, None),
    (Tokenizer.__init__, None),
    (Tokenizer.__len__, None),
    (Tokenizer.num_classes, "Number of output classes, including the CTC blank."),
    (Tokenizer.encode, None),
    (Tokenizer.can_encode, None),
    (Tokenizer.decode, "Indices to string, dropping blanks. Repeats are NOT collapsed."),
    (Tokenizer.decode_ctc, "Apply the CTC rule: collapse runs of repeats, then drop blanks."),
])
def test_docstrings(member, doc):
    assert member.__doc__ == doc


@pytest.mark.parametrize("name,signature", [
    ("__init__", "(self, charset: 'str')"),
    ("from_file", "(path: 'str') -> 'Tokenizer'"),
    ("from_dataset", "(root: 'str') -> 'Tokenizer'"),
    ("__len__", "(self) -> 'int'"),
    ("encode", "(self, text: 'str') -> 'list[int]'"),
    ("can_encode", "(self, text: 'str') -> 'bool'"),
    ("decode", "(self, indices) -> 'str'"),
    ("decode_ctc", "(self, indices) -> 'str'"),
])
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(Tokenizer, name))) == signature


def test_signature_details():
    assert str(inspect.signature(Tokenizer)) == "(charset: 'str')"
    assert Tokenizer.__init__.__annotations__ == {"charset": "str"}
    assert Tokenizer.from_file.__func__.__annotations__ == {"path": "str", "return": "Tokenizer"}
    assert isinstance(vars(Tokenizer)["from_file"], classmethod)
    assert isinstance(vars(Tokenizer)["from_dataset"], classmethod)
    prop = vars(Tokenizer)["num_classes"]
    assert isinstance(prop, property) and prop.fset is None and prop.fdel is None
    assert prop.fget.__annotations__ == {"return": "int"}


class PyTokenizer:
    """Signatures of the same shape, for the interpreter's own wording."""

    def __init__(self, charset: str): ...
    @classmethod
    def from_file(cls, path: str): ...
    def encode(self, text: str): ...
    def decode_ctc(self, indices): ...


@pytest.mark.parametrize("call", [
    lambda T, t: T(),
    lambda T, t: T("A", "B"),
    lambda T, t: T(text="A"),
    lambda T, t: T("A", charset="B"),
    lambda T, t: T.from_file(),
    lambda T, t: T.from_file("a", path="b"),
    lambda T, t: t.encode(),
    lambda T, t: t.encode("A", "B"),
    lambda T, t: t.encode(texts="A"),
    lambda T, t: t.decode_ctc(),
    lambda T, t: T.encode(),
])
def test_wrong_calls_raise_the_interpreters_type_error(call):
    with pytest.raises(TypeError) as ours:
        call(Tokenizer, Tokenizer("A"))
    with pytest.raises(TypeError) as theirs:
        call(PyTokenizer, PyTokenizer("A"))
    assert str(ours.value).replace("PyTokenizer", "Tokenizer") == str(theirs.value).replace(
        "PyTokenizer", "Tokenizer")


def test_keywords_are_accepted(tok):
    assert Tokenizer(charset="AB").charset == "AB"
    assert tok.encode(text="TE") == [29, 15]
    assert tok.can_encode(text="TE") is True
    assert tok.decode(indices=[29]) == "T"
    assert tok.decode_ctc(indices=[29, 29]) == "T"


def test_num_classes_is_read_only(tok):
    with pytest.raises(AttributeError):
        tok.num_classes = 3
    assert tok.num_classes == 36


def test_pickle_and_copy(tok):
    for clone in (pickle.loads(pickle.dumps(tok)), copy.deepcopy(tok)):
        assert type(clone) is Tokenizer
        assert vars(clone) == vars(tok)
        assert clone.decode_ctc([29, 29, 0, 15]) == "TE"


# ---------------------------------------------------------------------------
# Construction


def test_worked_example(tok):
    assert len(tok) == 35 and tok.num_classes == 36
    assert tok.stoi["0"] == 1 and tok.stoi["9"] == 10
    assert tok.stoi["A"] == 11 and tok.stoi["P"] == 26
    assert tok.stoi["R"] == 27 and tok.stoi["Z"] == 35
    codes = tok.encode("TEMU3108252")
    assert codes == [29, 15, 23, 30, 4, 2, 1, 9, 3, 6, 3]
    assert tok.decode(codes) == "TEMU3108252"
    assert tok.decode_ctc(codes) == "TEMU3108252"


@pytest.mark.parametrize("arg,members", [
    ("", ""),
    ("ABCA", "ABC"),
    ("BAB", "BA"),
    (" \t\x00A ", " \t\x00A"),       # whitespace and controls are members
    ("가나가다", "가나다"),
    ("\U0001F6A2x\U0001F6A2é", "\U0001F6A2xé"),
    ("éeé", "ée"),
])
def test_construction_keeps_first_occurrences(arg, members):
    t = Tokenizer(arg)
    assert t.charset == members
    n = len(members)
    assert len(t) == n and t.num_classes == n + 1
    assert list(t.stoi.items()) == [(c, i + 1) for i, c in enumerate(members)]
    assert list(t.itos.items()) == [(i + 1, c) for i, c in enumerate(members)]
    assert bool(t) == (n > 0)


def test_empty_set():
    t = Tokenizer("")
    assert not t
    assert t.encode("") == [] and t.can_encode("") is True
    assert t.decode([]) == "" and t.decode_ctc([0, 0]) == ""
    with pytest.raises(KeyError) as e:
        t.decode([1])
    assert e.value.args == (1,)


def test_constructor_reads_other_iterables_as_text():
    assert Tokenizer(["B", "A", "B"]).charset == "BA"
    assert Tokenizer(iter("XYX")).charset == "XY"

    class Odd(str):
        pass

    t = Tokenizer(Odd("ABA"))
    assert t.charset == "AB" and type(t.charset) is str


def test_subclass_init_runs_and_attributes_go_through_setattr():
    seen = []

    class Logged(Tokenizer):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

    t = Logged("AB")
    assert seen == ["charset", "stoi", "itos"]
    assert t.encode("BA") == [2, 1]


# ---------------------------------------------------------------------------
# Encoding


def test_encode_fails_on_the_first_unknown_character(tok):
    with pytest.raises(KeyError) as e:
        tok.encode("TEMQX")
    assert e.value.args == ("Q",)
    assert tok.can_encode("TEMQ") is False
    assert tok.can_encode("TEMU") is True
    assert tok.encode("") == [] and tok.can_encode("") is True


def test_encode_returns_a_new_list_each_call(tok):
    a = tok.encode("TE")
    a.append(0)
    assert tok.encode("TE") == [29, 15]


@pytest.mark.parametrize("text", [["T", "E"], ("T", "E"), iter("TE")])
def test_encode_reads_any_iterable_of_characters(tok, text):
    assert tok.encode(text) == [29, 15]


def test_can_encode_of_iterables(tok):
    assert tok.can_encode(["T", "E"]) is True
    assert tok.can_encode(iter(["T", "Q"])) is False
    with pytest.raises(TypeError):
        tok.can_encode(5)
    with pytest.raises(TypeError):
        tok.encode(5)


def test_can_encode_stops_at_the_first_miss(tok):
    consumed = []

    def chars():
        for c in "TQE":
            consumed.append(c)
            yield c

    assert tok.can_encode(chars()) is False
    assert consumed == ["T", "Q"]


@pytest.mark.parametrize("text", ["가\U0001F6A2", "é가"])
def test_encode_wide_characters(text):
    t = Tokenizer("xé가\U0001F6A2")
    assert t.encode(text) == [t.stoi[c] for c in text]
    assert t.decode(t.encode(text)) == text
    with pytest.raises(KeyError) as e:
        t.encode("가나")
    assert e.value.args == ("나",)


# ---------------------------------------------------------------------------
# Decoding


@pytest.mark.parametrize("indices,plain,ctc", [
    ([29, 0, 29, 15], "TTE", "TTE"),
    ([29, 29, 0, 29, 15, 15, 0], "TTTEE", "TTE"),
    ([29, 29, 15], "TTE", "TE"),
    ([0, 0, 0], "", ""),
    ([], "", ""),
    ([29, 29], "TT", "T"),
    ([29, 0, 29], "TT", "TT"),
    ([29.9], "T", "T"),
    ([29.2, 29.9, 0.7, -0.5, 29], "TTT", "TT"),
    ([True, 1, False, 1.0], "000", "00"),
    (["29", " 15 ", "0"], "TE", "TE"),
])
def test_decoders(tok, indices, plain, ctc):
    assert tok.decode(indices) == plain
    assert tok.decode_ctc(indices) == ctc
    assert tok.decode(tuple(indices)) == plain
    assert tok.decode_ctc(iter(indices)) == ctc


@pytest.mark.parametrize("indices,exc,args", [
    ([36], KeyError, (36,)),
    ([-1], KeyError, (-1,)),
    ([29, 2**70], KeyError, (2**70,)),
    ([29, 36.5], KeyError, (36,)),
    ([1e30], KeyError, (int(1e30),)),
    ([float("nan")], ValueError, ("cannot convert float NaN to integer",)),
    ([float("inf")], OverflowError, ("cannot convert float infinity to integer",)),
    ([None], TypeError, None),
    (["x"], ValueError, None),
    ([36, "x"], KeyError, (36,)),    # the first failing element decides
    (["x", 36], ValueError, None),
    ([29, 1j], TypeError, None),
])
def test_decoder_errors(tok, indices, exc, args):
    for fn in (tok.decode, tok.decode_ctc):
        for seq in (indices, tuple(indices), iter(indices)):
            with pytest.raises(exc) as e:
                fn(seq)
            if args is not None:
                assert e.value.args == args
            assert outcome(fn, list(indices)) == outcome(reference_decode, tok.itos, indices,
                                                         fn is tok.decode_ctc)


def test_decode_ctc_fails_on_an_out_of_range_first_element_even_if_repeated(tok):
    with pytest.raises(KeyError) as e:
        tok.decode_ctc([36, 36])
    assert e.value.args == (36,)
    # A repeat of a valid index is dropped before any lookup.
    assert tok.decode_ctc([29, 29, 29]) == "T"


def test_decoders_stop_reading_at_the_failing_element(tok):
    consumed = []

    def frames():
        for k in [29, 36, 15, 15]:
            consumed.append(k)
            yield k

    with pytest.raises(KeyError):
        tok.decode_ctc(frames())
    assert consumed == [29, 36]


def test_decoders_use_int_conversion_of_any_object(tok):
    class Frame:
        def __init__(self, k):
            self.k = k

        def __index__(self):
            return self.k

    assert tok.decode_ctc([Frame(29), Frame(29), 0, Frame(15)]) == "TE"

    class Broken:
        def __int__(self):
            raise ZeroDivisionError("from __int__")

    with pytest.raises(ZeroDivisionError):
        tok.decode([29, Broken()])


def test_decoders_of_non_iterables(tok):
    for fn in (tok.decode, tok.decode_ctc):
        with pytest.raises(TypeError):
            fn(5)
        with pytest.raises(TypeError):
            fn(None)


def test_list_changed_while_decoding(tok):
    # An element's conversion may change the list; decoding goes on as
    # iterating the list would.
    frames = []

    class Grows:
        def __int__(self):
            frames.append(15)
            return 29

    frames.extend([Grows(), 0])
    assert tok.decode(frames) == reference_decode(tok.itos, [29, 0, 15], False) == "TE"
    frames[:] = [29, Grows(), 0]
    assert tok.decode_ctc(frames) == "TE"


def test_decoding_reads_numbers_from_arrays_and_bytes(tok):
    assert tok.decode_ctc(array.array("b", [29, 29, 0, 15])) == "TE"
    assert tok.decode(array.array("d", [29.9, 0.1, 15.5])) == "TE"
    assert tok.decode(bytes([29, 0, 15])) == "TE"
    assert tok.decode(bytearray([29, 15])) == "TE"
    assert tok.decode(memoryview(array.array("H", [29, 15]))) == "TE"
    with pytest.raises(KeyError) as e:
        tok.decode(array.array("Q", [29, 2**64 - 1]))
    assert e.value.args == (2**64 - 1,)
    with pytest.raises(OverflowError):
        tok.decode(array.array("f", [float("-inf")]))


def test_decoding_of_multidimensional_and_released_views(tok):
    np = pytest.importorskip("numpy")
    grid = np.array([[29, 15]])
    for fn in (tok.decode, tok.decode_ctc):
        assert outcome(fn, grid) == outcome(reference_decode, tok.itos, grid,
                                            fn is tok.decode_ctc)
        column = np.array([[29], [15]])
        assert outcome(fn, column) == outcome(reference_decode, tok.itos, column,
                                              fn is tok.decode_ctc)
    view = memoryview(bytes([29]))
    view.release()
    with pytest.raises(ValueError):
        tok.decode(view)
    with pytest.raises(NotImplementedError):
        tok.decode(memoryview(bytes([29, 15])).cast("B", (1, 2)))


@pytest.mark.parametrize("make", [
    lambda: (ctypes.c_int * 2)(29, 15),                 # format "<i"
    lambda: (ctypes.c_int.__ctype_be__ * 2)(29, 15),    # format ">i"
    lambda: (ctypes.c_int * 0)(),
    lambda: array.array("h", [29, 15]),
])
def test_memoryviews_decode_only_as_they_iterate(tok, make):
    # A memoryview iterates only native formats without a byte-order mark;
    # its other buffers must fail as its iteration does, not be read anyway.
    view = memoryview(make())
    for fn in (tok.decode, tok.decode_ctc):
        assert outcome(fn, view) == outcome(reference_decode, tok.itos, view,
                                            fn is tok.decode_ctc)


def test_decoding_wide_output():
    t = Tokenizer("xé가\U0001F6A2")
    for indices, text in [([1, 2], "xé"), ([1, 1, 3], "xx가"), ([4, 1], "\U0001F6A2x"),
                          ([1], "x"), ([2], "é")]:
        got = t.decode(indices)
        assert got == text
        # The result is a canonical str: as narrow as its widest character.
        assert got.encode("utf-32-le").decode("utf-32-le") == got
        assert len(got.encode("utf-8")) == len(text.encode("utf-8"))


def test_torch_tensors_decode_like_their_elements(tok):
    torch = pytest.importorskip("torch")
    frames = torch.tensor([29, 29, 0, 15])
    assert tok.decode_ctc(frames) == "TE"
    assert tok.decode(torch.tensor([[29], [15]])) == "TE"


# ---------------------------------------------------------------------------
# The dictionaries are the truth: changes to them show at once.


def test_changed_dictionaries_are_used():
    t = Tokenizer("ABC")
    assert t.encode("A") == [1] and t.decode([1]) == "A"
    t.stoi["A"] = 7
    t.itos[1] = "Z"
    assert t.encode("A") == [7] and t.decode([1]) == "Z" and t.decode_ctc([1, 1]) == "Z"
    del t.stoi["B"]
    assert t.can_encode("B") is False
    with pytest.raises(KeyError):
        t.encode("B")
    t.stoi = {"B": 2}
    t.itos = {2: "b"}
    assert t.encode("B") == [2] and t.decode([2]) == "b"
    with pytest.raises(KeyError):
        t.decode([1])


@pytest.mark.parametrize("change", [
    lambda d, k, v: d.__setitem__(k, v),
    lambda d, k, v: d.update({k: v}),
    lambda d, k, v: d.__ior__({k: v}),
    lambda d, k, v: (d.pop(k), d.setdefault(k, v)),
    lambda d, k, v: (d.clear(), d.update({k: v})),
    lambda d, k, v: d.__init__({k: v}),
])
def test_every_kind_of_dictionary_change_is_seen(change):
    t = Tokenizer("AB")
    t.encode("AB"), t.decode_ctc([1, 2]), t.can_encode("B")  # warm whatever is kept
    change(t.stoi, "A", 5)
    change(t.itos, 1, "Q")
    assert t.encode("A") == [5]
    assert t.decode([1]) == "Q" and t.decode_ctc((1, 1)) == "Q"
    assert t.decode(bytes([1])) == "Q"
    assert t.can_encode("B") == ("B" in t.stoi)


def test_an_instance_dict_changed_through_attribute_stores_is_seen():
    # Attribute stores may write an instance's values directly, not through
    # its __dict__; the dictionary still shows them, so must the tokenizer.
    class Holder:
        pass

    holder = Holder()
    holder.A, holder.B = 1, 2
    t = Tokenizer("AB")
    t.stoi = holder.__dict__

    def store(v):
        holder.A = v

    for v in range(10, 60):
        store(v)
        assert t.encode("AB") == [v, 2]


def test_unusual_dictionary_contents():
    t = Tokenizer("AB")
    t.itos[1] = "xy"
    assert t.decode([1, 2]) == "xyB"
    t.itos[2] = 5
    with pytest.raises(TypeError):
        t.decode([1, 2])
    t.itos[3] = "C"
    t.itos[2**80] = "H"
    assert t.decode_ctc([3, 2**80, 2**80, 3]) == "CHC"

    class Missing(dict):
        def __missing__(self, key):
            return "?"

    t.itos = Missing({1: "A"})
    t.stoi = Missing({"A": 1})
    assert t.decode([1, 9]) == "A?"
    assert t.encode("AQ") == [1, "?"]


@pytest.mark.parametrize("method,arg,result", [
    ("encode", "ABC", [1, 2, 3]), ("can_encode", "ABC", True), ("decode", [1, 2, 3], "ABC"),
    ("decode_ctc", (1, 2, 3), "ABC"), ("decode", bytes([1, 2, 3]), "ABC"),
])
def test_finalizers_run_by_a_call_do_not_change_its_result(method, arg, result):
    # A dictionary that has been used and then given up can be freed during a
    # later call, and freeing it runs the finalizers of what it holds; their
    # own decoding must not disturb the call that freed them.
    other = Tokenizer("XYZ")

    class Finalizer:
        def __del__(self):
            other.decode([1, 2]), other.encode("XY")

    for _ in range(3):
        given_up = Tokenizer("Q")
        given_up.encode("Q"), given_up.decode([1])
        given_up.stoi["F"] = Finalizer()
        given_up.itos[9] = Finalizer()
        del given_up
        for i in range(12):
            t = Tokenizer("ABC" + chr(0x100 + i))
            assert getattr(t, method)(arg) == result


def test_mapping_values_are_returned_as_they_are():
    t = Tokenizer("AB")
    big = 10**30
    t.stoi["A"] = big
    assert t.encode("A")[0] is big


# ---------------------------------------------------------------------------
# The character-set file


def write(tmp_path, data: bytes, name="charset.txt"):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


@pytest.mark.parametrize("data,members", [
    (b"A\r\n\r\n  B  \r\nA\r\nC D\r\n", "ABC D"),
    (b"\xef\xbb\xbf0\n1\n", "\ufeff01"),
    (b"\n\n \t \n\r\n", ""),
    (b"", ""),
    (b"A\rB\nC\r\nD", "ABCD"),                       # every line end, no final one
    (b"A\n\n\nB\n\n", "AB"),
    (b"#\nA  # x\n", "#A x"),                        # no comments
    ("가\n\U0001F6A2\n가\n".encode(), "가\U0001F6A2"),
    (b"A\x0bB\x0cC\x1cD\n", "A\x0bB\x0cC\x1cD"),    # only CR and LF end lines
    ("A\u2028B\x85C\u2029D\n".encode(), "A\u2028B\x85C\u2029D"),
    ("\u200bA\u200b\n".encode(), "\u200bA"),  # U+200B is not whitespace
])
def test_file_format(tmp_path, data, members):
    t = Tokenizer.from_file(write(tmp_path, data))
    assert type(t) is Tokenizer
    assert t.charset == members


def test_crlf_example(tmp_path):
    t = Tokenizer.from_file(write(tmp_path, b"A\r\n\r\n  B  \r\nA\r\nC D\r\n"))
    assert t.stoi == {"A": 1, "B": 2, "C": 3, " ": 4, "D": 5}


def test_bom_is_member_one(tmp_path):
    t = Tokenizer.from_file(write(tmp_path, b"\xef\xbb\xbf0\n"))
    assert t.stoi == {"\ufeff": 1, "0": 2}


WHITESPACE = ([chr(c) for c in range(0x09, 0x0E)] + [chr(c) for c in range(0x1C, 0x21)]
              + ["\x85", "\xa0", "\u1680"] + [chr(c) for c in range(0x2000, 0x200B)]
              + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"])


def test_exactly_the_29_whitespace_characters_are_trimmed(tmp_path):
    assert len(WHITESPACE) == 29
    for ws in WHITESPACE:
        line = ws + "A" + ws + "B" + ws
        t = Tokenizer.from_file(write(tmp_path, (line + "\n").encode()))
        if ws in "\r\n":
            assert t.charset == "AB"
        else:
            assert t.charset == "A" + ws + "B", repr(ws)
    others = [chr(c) for c in range(0x3100) if chr(c) not in WHITESPACE and chr(c) not in "\r\n"
              and not 0xD800 <= c < 0xE000] + ["\ufeff", "\U0001F6A2"]
    text = "".join(others)
    t = Tokenizer.from_file(write(tmp_path, ("\n".join(others) + "\n").encode()))
    assert t.charset == text


def test_whitespace_cannot_join_through_the_file_but_can_through_the_constructor(tmp_path):
    assert Tokenizer.from_file(write(tmp_path, b" \n\t\nA\n")).charset == "A"
    assert Tokenizer(" \tA").charset == " \tA"


def test_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        Tokenizer.from_file(str(tmp_path / "missing.txt"))
    with pytest.raises(IsADirectoryError):
        Tokenizer.from_file(str(tmp_path))
    with pytest.raises(UnicodeDecodeError) as e:
        Tokenizer.from_file(write(tmp_path, b"A\n\xff\n"))
    assert e.value.encoding == "utf-8"
    with pytest.raises(UnicodeDecodeError):
        Tokenizer.from_file(write(tmp_path, b"\xed\xa0\x80\n"))  # an encoded surrogate


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_file(tmp_path):
    p = write(tmp_path, b"A\n")
    os.chmod(p, 0)
    with pytest.raises(PermissionError):
        Tokenizer.from_file(p)


def test_file_is_opened_as_utf8_text_and_always_closed(tmp_path, monkeypatch):
    opened = []
    real_open = builtins.open

    def recording_open(*args, **kwargs):
        f = real_open(*args, **kwargs)
        opened.append((args, kwargs, f))
        return f

    monkeypatch.setattr(builtins, "open", recording_open)
    good = write(tmp_path, b"A\nB\n", "good.txt")
    bad = write(tmp_path, b"A\n\xc3\n", "bad.txt")
    Tokenizer.from_file(good)
    with pytest.raises(UnicodeDecodeError):
        Tokenizer.from_file(bad)
    assert [(a, k) for a, k, _ in opened] == [((good,), {"encoding": "utf-8"}),
                                              ((bad,), {"encoding": "utf-8"})]
    assert all(f.closed for _, _, f in opened)


def test_a_failing_close_reports_the_read_error_as_its_context(monkeypatch):
    class File:
        def read(self):
            raise UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte")

        def close(self):
            raise OSError("close failed")

    monkeypatch.setattr(builtins, "open", lambda *a, **k: File())
    with pytest.raises(OSError, match="close failed") as e:
        Tokenizer.from_file("x")
    assert isinstance(e.value.__context__, UnicodeDecodeError)


@pytest.mark.parametrize("returned", [b"A\n", None, 5])
def test_read_must_give_a_str_and_the_file_is_closed_first(monkeypatch, returned):
    closed = []

    class File:
        def read(self):
            return returned

        def close(self):
            closed.append(True)

    monkeypatch.setattr(builtins, "open", lambda *a, **k: File())
    with pytest.raises(TypeError, match="read\\(\\) should have returned a str object, not '%s'"
                       % type(returned).__name__):
        Tokenizer.from_file("x")
    assert closed == [True]

    # A failing close wins, and a read that succeeded is no context of it.
    File.close = lambda self: (_ for _ in ()).throw(OSError("close failed"))
    with pytest.raises(OSError, match="close failed") as e:
        Tokenizer.from_file("x")
    assert e.value.__context__ is None


# Members around the length from which the result is assembled without the
# GIL, repeats among them, and the widest characters arriving only at the end.
@pytest.mark.parametrize("n", [0, 65_535, 65_536, 65_537, 1_000_000])
@pytest.mark.parametrize("last", ["\xe9", "\u0100", "\U0001F6A2"])
def test_long_files(tmp_path, n, last):
    lines = [chr(0x21 + i % 94) + ("\r\n" if i % 3 == 0 else "") for i in range(n)]
    data = ("".join(lines) + "\n " + last + " \n" + last + "A").encode()
    t = Tokenizer.from_file(write(tmp_path, data))
    expected = reference.charset_file_text(data)
    assert len(expected) == n + 3
    assert t.charset == reference.Tokenizer(expected).charset


def test_from_dataset(monkeypatch):
    root = str(DATA / "dataset")
    for r in (root, root + os.sep):
        t = Tokenizer.from_dataset(r)
        assert t.charset == SET
    monkeypatch.chdir(DATA / "dataset")
    assert Tokenizer.from_dataset("").charset == SET
    assert Tokenizer.from_dataset(root=".").charset == SET
    assert Tokenizer.from_dataset(pathlib.Path(root)).charset == SET
    with pytest.raises(FileNotFoundError):
        Tokenizer.from_dataset(str(DATA))


def test_from_dataset_joins_with_os_path(monkeypatch):
    joined = []
    real_join = os.path.join

    def join(*parts):
        joined.append(parts)
        return real_join(*parts)

    root = str(DATA / "dataset")
    monkeypatch.setattr(os.path, "join", join)
    Tokenizer.from_dataset(root)
    assert joined == [(root, "charset.txt")]


def test_subclasses_get_their_own_instances_and_from_file(tmp_path):
    class Mine(Tokenizer):
        pass

    path = write(tmp_path, b"X\nY\n")
    assert type(Mine.from_file(path)) is Mine
    assert type(Mine.from_dataset(str(tmp_path))) is Mine
    assert type(Mine.from_dataset(str(tmp_path)).from_file(path)) is Mine

    calls = []

    class Redirected(Tokenizer):
        @classmethod
        def from_file(cls, path):
            calls.append(path)
            return cls("R")

    t = Redirected.from_dataset(str(tmp_path))
    assert type(t) is Redirected and t.charset == "R"
    assert calls == [os.path.join(str(tmp_path), "charset.txt")]


# ---------------------------------------------------------------------------
# Leaks, threads, subinterpreters


def test_no_leaks(tok, tmp_path):
    frames = [29, 29, 0, 15, 15, 0, 23] * 6
    path = write(tmp_path, b"A\nB\n")
    bad = write(tmp_path, b"\xff", "bad.txt")
    assert_no_leak(Tokenizer, SET)
    assert_no_leak(Tokenizer, ["A", "B", "A"])
    assert_no_leak(Tokenizer.from_file, path, calls=500)
    assert_no_leak(Tokenizer.from_file, bad, calls=500, expect=UnicodeDecodeError)
    assert_no_leak(Tokenizer.from_dataset, str(tmp_path), calls=500)
    assert_no_leak(Tokenizer.from_file, str(tmp_path / "none"), calls=500,
                   expect=FileNotFoundError)
    assert_no_leak(tok.encode, "TEMU3108252")
    assert_no_leak(tok.encode, ["T", "E"])
    assert_no_leak(tok.encode, "TEMQ", expect=KeyError)
    assert_no_leak(tok.can_encode, "TEMQ")
    assert_no_leak(tok.decode, frames)
    assert_no_leak(tok.decode_ctc, frames)
    assert_no_leak(tok.decode_ctc, tuple(frames))
    assert_no_leak(tok.decode_ctc, iter(frames))
    assert_no_leak(tok.decode_ctc, array.array("i", frames))
    assert_no_leak(tok.decode_ctc, [29, "15", 2.5])
    assert_no_leak(tok.decode_ctc, [29, 36], expect=KeyError)
    assert_no_leak(tok.decode_ctc, [29, 2**70], expect=KeyError)
    assert_no_leak(tok.decode, [29, float("nan")], expect=ValueError)
    assert_no_leak(tok.decode, array.array("d", [29, float("inf")]), expect=OverflowError)
    assert_no_leak(tok.decode, [29, "x"], expect=ValueError)
    assert_no_leak(lambda: Tokenizer("AB").decode_ctc([1, 1, 2]))
    assert_no_leak(lambda: Tokenizer("AB").encode("AB"))
    odd = Tokenizer("AB")
    odd.itos[1] = "xy"
    assert_no_leak(odd.decode, [1, 2])


def test_no_leaks_with_numpy(tok):
    np = pytest.importorskip("numpy")
    frames = np.array([29, 29, 0, 15, 15, 0, 23] * 100)
    assert_no_leak(tok.decode_ctc, frames, calls=500)
    assert_no_leak(tok.decode_ctc, frames.astype(np.float32)[::-2], calls=500)
    assert_no_leak(tok.decode, np.array([29, 99]), calls=500, expect=KeyError)
    assert_no_leak(tok.decode, np.array([[29, 15]]), calls=500, expect=TypeError)


def test_same_from_threads(tok):
    frames = [29, 29, 0, 15, 15, 0, 23, 30, 4, 4, 0, 2]
    same_from_threads(tok.decode_ctc, [(frames,), (tuple(frames),), ([0, 0],)])
    same_from_threads(tok.encode, [("TEMU3108252",), ("3108252",)])
    same_from_threads(lambda s: Tokenizer(s).decode(list(range(1, len(Tokenizer(s)) + 1))),
                      [(SET,), ("가나다",), ("ABBA",)])


def test_in_subinterpreter():
    run_in_subinterpreter("""
        from velkor import charset
        t = charset.Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")
        assert t.encode("TEMU3108252") == [29, 15, 23, 30, 4, 2, 1, 9, 3, 6, 3]
        assert t.decode_ctc([29, 29, 0, 15]) == "TE"
        assert t.decode(bytes([29, 15])) == "TE"
        assert type(t).__module__ == "velkor.charset"
    """)
