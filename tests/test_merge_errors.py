"""velkor.merge: an error keeps the interpreter's type and text and carries a
note naming the argument or fragment it came from."""

from types import SimpleNamespace as Frag

import pytest

from velkor import merge

BOX = "a box is (left, top, right, bottom)"
OWNER = Frag(category="owner_code", text="TGHU", box=(40, 20, 118, 46))
SERIAL = Frag(category="serial", text="759933", box=(40, 54, 150, 80))
SHORT = Frag(category="owner_code", text="TGHU", box=(40, 20))


class Again:
    """A collection that may be iterated again, and counts how often it is."""
    def __init__(self, items):
        self.items, self.passes = items, 0

    def __iter__(self):
        self.passes += 1
        return iter(self.items)


@pytest.mark.parametrize("call, error, text, note", [
    (lambda: merge.merge_owner_serial(None, "759933"), TypeError,
     "normalize() argument must be str, not NoneType",
     "merge_owner_serial: the argument owner is None; pass the owner code's text as a str"),
    (lambda: merge.merge_owner_serial("TGHU", 759933), TypeError,
     "normalize() argument must be str, not int",
     "merge_owner_serial: the argument serial has type int; pass the serial's text as a str"),
    (lambda: merge._center((40, 20)), IndexError, "tuple index out of range",
     f"_center: the box has 2 items; {BOX}"),
    (lambda: merge._center([]), IndexError, "list index out of range",
     f"_center: the box has 0 items; {BOX}"),
    (lambda: merge.pair_fragments([SERIAL, Frag(category="iso_type", box=()), SHORT]),
     IndexError, "tuple index out of range",
     f"pair_fragments: the box of fragments[2], an owner_code fragment, has 2 items; {BOX}"),
    (lambda: merge.pair_fragments([OWNER, Frag(category="serial", box=[54])]),
     IndexError, "list index out of range",
     f"pair_fragments: the box of fragments[1], a serial fragment, has 1 item; {BOX}"),
    (lambda: merge.pair_fragments((OWNER, SERIAL, Frag(category="owner_code", box=[1, 2, 3]))),
     IndexError, "list index out of range",
     f"pair_fragments: the box of fragments[2], an owner_code fragment, has 3 items; {BOX}"),
    # A collection other than a list or tuple is not walked again to find
    # the position: that would run its code once more.
    (lambda: merge.pair_fragments(Again([SERIAL, SHORT])), IndexError, "tuple index out of range",
     f"pair_fragments: the box of an owner_code fragment has 2 items; {BOX}"),
    (lambda: merge.order_fragment(SHORT, SERIAL), IndexError, "tuple index out of range",
     f"order_fragment: the box of owner has 2 items; {BOX}"),
    (lambda: merge.order_fragment(OWNER, Frag(box=())), IndexError, "tuple index out of range",
     f"order_fragment: the box of serial has 0 items; {BOX}"),
])
def test_each_error_names_what_to_fix(call, error, text, note):
    with pytest.raises(error) as e:
        call()
    assert type(e.value) is error and str(e.value) == text
    assert e.value.__notes__ == [note]


@pytest.mark.parametrize("call", [
    # Not subscriptable: a TypeError, not a short box.
    lambda: merge._center(None),
    # Items that do not add: the box's length is not the fault.
    lambda: merge._center(("a", "b", "c", "d")),
    lambda: merge.pair_fragments([OWNER, Frag(category="serial")]),
    # A box of four items whose subscript fails for another reason.
    lambda: merge._center(type("Odd", (), {"__len__": lambda s: 4,
                                           "__getitem__": lambda s, i: [][i]})()),
])
def test_other_errors_carry_no_note(call):
    with pytest.raises(Exception) as e:
        call()
    assert not hasattr(e.value, "__notes__")


def test_a_rebound_normalize_error_on_a_str_is_left_alone(monkeypatch):
    class Rules:
        @staticmethod
        def normalize(text):
            raise ValueError("refused")
    monkeypatch.setattr(merge, "iso6346", Rules)
    with pytest.raises(ValueError, match="refused") as e:
        merge.merge_owner_serial("TGHU", "759933")
    assert not hasattr(e.value, "__notes__")


def test_the_note_walks_no_collection_but_a_list_or_tuple_again():
    fragments = Again([SERIAL, SHORT])
    with pytest.raises(IndexError):
        merge.pair_fragments(fragments)
    assert fragments.passes == 2  # owner codes, then serials
