"""merge_owner_serial, pair_fragments and order_fragment against the same
rules written in plain Python, with the same velkor.iso6346 behind both.
No library on PyPI does this job, so the plain formulation is the one peer."""

from __future__ import annotations

from dataclasses import dataclass

import reference
from harness import compare
from velkor import iso6346, merge


# ---- the plain-Python formulation -----------------------------------------------

@dataclass(frozen=True)
class PlainMergeResult:
    number: "str | None"
    ok: "bool"
    how: "str"
    owner: "str" = ""
    serial: "str" = ""


def plain_merge_owner_serial(owner, serial):
    owner = iso6346.normalize(owner)
    serial = iso6346.normalize(serial)
    if len(owner) == 4 and len(serial) == 7:
        candidate = owner + serial
        if iso6346.is_valid(candidate):
            return PlainMergeResult(candidate, True, "joined", owner, serial)
        fixed, _ = iso6346.repair(candidate)
        if fixed:
            return PlainMergeResult(fixed, True, "joined", owner, serial)
        return PlainMergeResult(candidate, False, "failed", owner, serial)
    if len(owner) == 4 and len(serial) == 6:
        try:
            cd = iso6346.compute_check_digit(owner + serial)
        except ValueError:
            return PlainMergeResult(None, False, "failed", owner, serial)
        return PlainMergeResult(owner + serial + str(cd), True,
                                "computed_check_digit", owner, serial)
    return PlainMergeResult(None, False, "failed", owner, serial)


plain_center = reference.center
plain_pair_fragments = reference.pair_fragments
plain_order_fragment = reference.order_fragment


# ---- workloads --------------------------------------------------------------------

class Fragment:
    __slots__ = ("category", "text", "box")

    def __init__(self, category, text, box):
        self.category, self.text, self.box = category, text, box


def _image(n):
    """n owner codes above n serials, as a detector reports several stacked
    numbers in one image (integer pixel boxes)."""
    frags = []
    for k in range(n):
        x = 40 + 260 * k
        frags.append(Fragment("owner_code", "TEMU", (x, 100, x + 120, 140)))
    for k in reversed(range(n)):
        x = 38 + 260 * k
        frags.append(Fragment("serial", "3108252", (x, 150, x + 200, 190)))
    frags.append(Fragment("iso_type", "22G1", (500, 400, 560, 430)))
    return frags


def run():
    rows = []
    for name, owner, serial in [
        ("merge_owner_serial: joined", "TEMU", "3108252"),
        ("merge_owner_serial: computed check digit", "TEMU", "310825"),
        ("merge_owner_serial: failed (invalid join)", "TEMU", "9999999"),
        ("merge_owner_serial: failed (lengths)", "TEM", "310825"),
    ]:
        ours = merge.merge_owner_serial(owner, serial)
        plain = plain_merge_owner_serial(owner, serial)
        assert (ours.number, ours.ok, ours.how) == (plain.number, plain.ok, plain.how)
        rows += compare(name, {
            "velkor": lambda o=owner, s=serial: merge.merge_owner_serial(o, s),
            "plain python": lambda o=owner, s=serial: plain_merge_owner_serial(o, s),
        })

    for n in (1, 4):
        frags = _image(n)
        assert merge.pair_fragments(frags) == plain_pair_fragments(frags)
        rows += compare(f"pair_fragments: {n} + {n} fragments", {
            "velkor": lambda f=frags: merge.pair_fragments(f),
            "plain python": lambda f=frags: plain_pair_fragments(f),
        })
    floats = [Fragment(f.category, f.text, tuple(v + 0.5 for v in f.box)) for f in _image(4)]
    assert merge.pair_fragments(floats) == plain_pair_fragments(floats)
    rows += compare("pair_fragments: 4 + 4 fragments, float boxes", {
        "velkor": lambda: merge.pair_fragments(floats),
        "plain python": lambda: plain_pair_fragments(floats),
    })

    o, s = _image(1)[:2]
    assert merge.order_fragment(s, o) == plain_order_fragment(s, o)
    rows += compare("order_fragment", {
        "velkor": lambda: merge.order_fragment(s, o),
        "plain python": lambda: plain_order_fragment(s, o),
    })
    return rows
