"""Errors that say what to do: each keeps the type and text callers match
on (a KeyError's argument is the character or the index) and carries what
to do about it as a note."""

import array

import pytest

from velkor.charset import Tokenizer

np = pytest.importorskip("numpy")

SET = "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"
TOK = Tokenizer(SET)
OUTSIDE = "is not a class of this tokenizer: num_classes is 36, indices 0 to 35 (0 the blank)"
NOT_IN_SET = "is not in the charset: can_encode() checks a text beforehand"


def without_class_2():
    tok = Tokenizer("AB")
    del tok.itos[2]
    return tok


CASES = {
    "encode": (lambda: TOK.encode("TEMQ"), KeyError, "'Q'",
               [f"'Q', at position 3 of the text, {NOT_IN_SET}"]),
    "encode of a long text": (lambda: TOK.encode("A" * 100_000 + "q"), KeyError, "'q'",
                              [f"'q', at position 100000 of the text, {NOT_IN_SET}"]),
    "encode of a list": (lambda: TOK.encode(["T", "?"]), KeyError, "'?'",
                         [f"'?', at position 1 of the text, {NOT_IN_SET}"]),
    "decode": (lambda: TOK.decode([29, 99]), KeyError, "99", [f"index 99 {OUTSIDE}"]),
    "decode of a negative index": (lambda: TOK.decode([-1]), KeyError, "-1",
                                   [f"index -1 {OUTSIDE}"]),
    "decode_ctc of an array": (lambda: TOK.decode_ctc(array.array("q", [1, 36])), KeyError,
                               "36", [f"index 36 {OUTSIDE}"]),
    "decode_ctc of a huge index": (lambda: TOK.decode_ctc([10**20]), KeyError,
                                   "100000000000000000000", [f"index 100000000000000000000 {OUTSIDE}"]),
    "decode of an index itos lacks": (lambda: without_class_2().decode([1, 2]), KeyError, "2",
                                      ["index 2 has no entry in itos (num_classes is 3)"]),
    "decode_batch": (lambda: TOK.decode_batch([[1], [2, 77]]), KeyError, "77",
                     [f"row 1: index 77 {OUTSIDE}"]),
    "decode_ctc_batch of an array": (lambda: TOK.decode_ctc_batch(np.array([[1, 2], [3, 50]])),
                                     KeyError, "50", [f"row 1: index 50 {OUTSIDE}"]),
    # numpy's own text, as int() of a row gives it; the note names the calls.
    "decode_ctc of log-probabilities": (
        lambda: TOK.decode_ctc(np.zeros((40, 36))), TypeError, None,
        ["pass argmax indices, or beam_search for log-probabilities"]),
    "decode_ctc of a batch of indices": (
        lambda: TOK.decode_ctc(np.zeros((4, 40), np.int64)), TypeError, None,
        ["pass one sequence of indices, or decode_ctc_batch for a batch of them"]),
    "decode_ctc_batch of log-probabilities": (
        lambda: TOK.decode_ctc_batch(np.zeros((2, 40, 36), np.float32)), ValueError,
        "indices must be 2-dimensional (batch, frames), got shape (2, 40, 36)",
        ["pass argmax indices, or beam_search_batch for log-probabilities"]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_errors_say_what_to_do(case):
    call, kind, text, notes = CASES[case]
    with pytest.raises(kind) as e:
        call()
    assert type(e.value) is kind
    if text is not None:
        assert str(e.value) == text
    assert e.value.__notes__ == notes


def test_the_argument_stays_the_key():
    with pytest.raises(KeyError) as e:
        TOK.encode("Q")
    assert e.value.args == ("Q",)
    with pytest.raises(KeyError) as e:
        TOK.decode([99])
    assert e.value.args == (99,)


def test_an_error_of_the_callers_own_gets_no_note():
    class Stoi(dict):
        def __getitem__(self, key):
            raise LookupError("closed")

    tok = Tokenizer("AB")
    tok.stoi = Stoi(tok.stoi)
    with pytest.raises(LookupError) as e:
        tok.encode("A")
    assert not hasattr(e.value, "__notes__")


@pytest.mark.parametrize("table, call", [
    ("stoi", lambda t: t.encode("AB")),
    ("stoi", lambda t: t.can_encode("AB")),
    ("itos", lambda t: t.decode([1])),
    ("itos", lambda t: t.decode_ctc([1])),
    ("itos", lambda t: t.decode_batch([[1]])),
])
def test_a_missing_table_is_named_as_getattr_names_it(table, call):
    # The tables are read past getattr's dispatch: its AttributeError, with
    # the name and object that suggestions are made from, is kept.
    tok = Tokenizer("AB")
    delattr(tok, table)
    with pytest.raises(AttributeError) as e:
        call(tok)
    assert (e.value.name, e.value.obj) == (table, tok)
