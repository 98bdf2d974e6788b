"""One fuzz target per public function of the six modules.

A target draws its arguments from `gen.Gen`, calls the function and fails
(raises `Finding`, which atheris reports as a crash with the input saved) when

- the call raises an exception that is not allowed for that input: for
  well-formed input the result and the exception type must equal those of
  the plain-Python formulation in `reference`; for anything else the
  exception must be one the interpreter itself raises for such input
  (`TypeError`, `ValueError`, ...), or one of the `Boom` instances raised by
  the hostile objects, passed through unchanged;
- a result breaks the shape or invariants that the function promises;
- the arguments were modified.

A crash, a sanitizer report or a leak report ends the process by itself.
"""

from __future__ import annotations

import array
import copy
import math
import os
import re
import struct
import tempfile
import types

import gen as G
import reference as R

from velkor import charset, exif, fusion, iso6346, merge, topics

try:
    import numpy as np
except ImportError:  # pragma: no cover - numpy is a test dependency
    np = None
else:
    np.seterr(all="ignore")
    import warnings

    warnings.simplefilter("ignore", RuntimeWarning)


class Finding(AssertionError):
    pass


# The interpreter's own exception types for badly typed or shaped input.
SHAPE = (TypeError, ValueError, IndexError, KeyError, AttributeError, OverflowError)
# Errors nobody may see from these modules on any input.
NEVER = (SystemError, MemoryError, RecursionError)


def _exc_ok(e: BaseException, allowed) -> bool:
    if isinstance(e, NEVER):
        return False
    if isinstance(e, (G.Boom, G.Halt)):
        return G.is_ours(e)
    return isinstance(e, allowed)


def call(fn, *args, allowed=SHAPE, **kwargs):
    """fn(*args); an exception must be of an allowed type (or ours)."""
    try:
        return True, fn(*args, **kwargs)
    except BaseException as e:  # noqa: BLE001 - judged below
        if not _exc_ok(e, allowed):
            raise Finding(f"{fn.__name__}{args!r}: unexpected {type(e).__name__}: {e}") from e
        return False, e


def same(a, b) -> bool:
    """Equality that counts NaN as equal to itself and tells -0.0 from 0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, G.Boom):
        return True
    if isinstance(a, str):  # not through a hostile subclass's __eq__
        return str.__eq__(a, b)
    return a is b or a == b


def differential(fn, ref, *args, compare=same, dirty=SHAPE):
    """Native and plain formulation agree on result or exception type.

    Where the input holds Mutating objects, the native call has changed the
    input before the reference could see it: only the exception type is
    judged then, against `dirty`."""
    if G.mutators:
        return call(fn, *args, allowed=dirty)
    ok, got = call(fn, *args, allowed=Exception)
    try:
        want_ok, want = True, ref(*args)
    except (Exception, G.Halt) as e:  # noqa: BLE001
        want_ok, want = False, e
    if ok != want_ok:
        raise Finding(f"{fn.__name__}{args!r}: native {got!r}, plain {want!r}")
    if ok:
        if not compare(got, want):
            raise Finding(f"{fn.__name__}{args!r}: native {got!r} != plain {want!r}")
    elif type(got) is not type(want):
        raise Finding(f"{fn.__name__}{args!r}: native raised {type(got).__name__}: {got}, "
                      f"plain {type(want).__name__}: {want}")
    elif isinstance(got, KeyError) and got.args != want.args:
        raise Finding(f"{fn.__name__}{args!r}: KeyError{got.args} != KeyError{want.args}")
    return ok, got


def snapshot(obj):
    """A deep copy for well-formed inputs, to see that a call left them alone."""
    return copy.deepcopy(obj)


class Rebound:
    """Rebinds module globals that the functions look up at each call to
    wrappers that first change the input's containers (or raise), then call
    the original; restores them on exit."""

    def __init__(self, g: G.Gen, module, names):
        self.module = module
        self.saved = {n: getattr(module, n) for n in names}
        self.g = g
        self.plan = {n: g.int_in(0, 3) for n in names} if g.chance(3) else {}

    def __enter__(self):
        for name, how in self.plan.items():
            original = self.saved[name]
            strike = G.Mutating(self.g.victims, self.g.int_in(0, 4), 1.0, "ab")._strike

            def wrapper(*args, _original=original, _how=how, _name=name, _strike=strike):
                if _how == 1:
                    _strike()
                elif _how == 2:
                    G.boom(f"replaced {_name}")
                result = _original(*args)
                if _how == 3:
                    _strike()
                return result

            setattr(self.module, name, wrapper)
        return self

    def __exit__(self, *exc):
        for name, value in self.saved.items():
            setattr(self.module, name, value)
        return False


# ------------------------------------------------------------------- fusion

CATEGORIES = ["container_no", "iso_type", "owner_code", "serial", None, "", "free"]


def t_spec_ok(g: G.Gen):
    clean = g.chance(2)
    category = g.pick(CATEGORIES) if clean or g.chance(2) else g.value()
    text = g.text() if clean else g.maybe(g.text, 2)
    registry = g.registry(clean)
    if clean:
        differential(fusion._spec_ok, R.spec_ok, category, text, registry)
    else:
        call(fusion._spec_ok, category, text, registry)


def t_edit_distance(g: G.Gen):
    if g.chance(4):
        def seq():
            k = g.int_in(0, 4)
            if k == 0:
                return g.value()
            items = [g.pick([g.int_in(0, 3), g.char(), g.value(2)]) for _ in range(g.int_in(0, 8))]
            return g.pick([items, tuple(items), G.List(items), bytes(g.bytes(8)), g.text(8)])
        differential(fusion.edit_distance, R.edit_distance, seq(), seq(),
                     dirty=(TypeError, ValueError, OverflowError))
        return
    a = g.text(24)
    k = g.int_in(0, 3)
    if k == 0:
        b = g.text(24)
    elif k == 1:  # a near copy: the banded and block paths
        b = list(a * g.int_in(1, 8))
        for _ in range(g.int_in(0, 6)):
            if b:
                b[g.int_in(0, len(b) - 1)] = g.char()
        b = "".join(b)
        a = a * g.int_in(1, 8)
    elif k == 2:
        b = a[::-1] + g.text(4)
    else:
        b = G.Str(g.text(24))
    if g.chance(16):  # long texts: the block kernels and the widening band
        a = a * g.int_in(10, 60)
        b = list(a)
        for _ in range(g.int_in(0, 40)):
            if b:
                b[g.int_in(0, len(b) - 1)] = g.char()
        b = "".join(b[g.int_in(0, 8):])
    if len(a) * len(b) > 250_000:
        ok, d = call(fusion.edit_distance, a, b, allowed=())
        if not (type(d) is int and abs(len(a) - len(b)) <= d <= max(len(a), len(b))):
            raise Finding(f"edit_distance({a!r}, {b!r}) = {d!r}")
        return
    differential(fusion.edit_distance, R.edit_distance, a, b)
    if fusion.edit_distance(b, a) != fusion.edit_distance(a, b):
        raise Finding(f"edit_distance not symmetric for {a!r}, {b!r}")


def _ratio(g: G.Gen, clean: bool):
    if clean:
        return g.pick([0.3, 0.0, -1.0, 0.5, 1.0, 0.29, 2, 0, g.int_in(0, 1000) / 997])
    return g.pick([g.float(), g.int(), g.value()])


def t_has_consensus(g: G.Gen):
    clean = g.chance(2)
    views = g.views(clean)
    ratio = _ratio(g, clean)
    if clean:
        before = snapshot(views)
        differential(fusion.has_consensus, R.has_consensus, views, ratio)
        if views != before:
            raise Finding(f"has_consensus modified {before!r} into {views!r}")
    else:
        with Rebound(g, fusion, ["edit_distance"]):
            call(fusion.has_consensus, views, ratio)


def _close(a, b) -> bool:
    if not (isinstance(a, tuple) and len(a) == 4 and type(a[0]) is str and type(a[1]) is float):
        return False
    if b[1] is None:  # undefined share: only the shape is fixed
        return a[0] == b[0] and a[2:] == b[2:]
    return (a[0] == b[0] and a[2] is b[2] and a[3] == b[3]
            and (a[1] == b[1] or math.isclose(a[1], b[1], rel_tol=1e-12, abs_tol=1e-15)))


MODES = {"empty", "single_view", "no_consensus", "candidate_sum", "positional_vote", "fallback"}


def t_fuse_candidates(g: G.Gen):
    clean = g.chance(2)
    views = g.views(clean)
    category = g.pick(CATEGORIES) if clean or g.chance(2) else g.value()
    registry = g.registry(clean)
    require = g.chance(2) if clean else g.pick([True, False, None, g.value()])
    ratio = _ratio(g, clean)
    if clean:
        before = snapshot(views)
        ok, got = differential(fusion.fuse_candidates, R.fuse_candidates, views, category,
                               registry, require, ratio, compare=_close)
        if views != before:
            raise Finding(f"fuse_candidates modified {before!r} into {views!r}")
        if ok and got[3] not in MODES:
            raise Finding(f"fuse_candidates mode {got!r}")
    else:
        with Rebound(g, fusion, ["_spec_ok", "has_consensus"]):
            ok, got = call(fusion.fuse_candidates, views, category, registry, require, ratio)
        if ok and not (type(got) is tuple and len(got) == 4 and got[3] in MODES):
            raise Finding(f"fuse_candidates result {got!r}")


def _fused_ok(r, views) -> bool:
    """What every Fused holds, whatever the views."""
    if type(r) is not fusion.Fused or r.mode not in MODES:
        return False
    if not (type(r.text) is str and type(r.confidence) is float and type(r.conforms) is bool):
        return False
    if not 0.0 <= r.confidence <= 1.0 + 1e-12:
        return False
    idx = set(r.dissent) | set(r.unreadable)
    if set(r.dissent) & set(r.unreadable) or len(idx) != len(r.dissent) + len(r.unreadable):
        return False
    if list(r.dissent) != sorted(r.dissent) or list(r.unreadable) != sorted(r.unreadable):
        return False
    if views is not None and not (r.views == len(views) and all(0 <= i < r.views for i in idx)):
        return False
    if r.read + len(r.unreadable) != r.views or not r.first <= r.support <= r.read:
        return False
    return r.mode != "empty" or (r.text == "" and r.read == 0 and r.confidence == 0.0)


def _fuse_fields(views, category, registry, ratio):
    r = fusion.fuse(views, category, registry, max_ratio=ratio)
    return r, tuple(getattr(r, f) for f in R.FUSED_FIELDS)


def _plain_fuse(views, category, registry, ratio):
    return None, R.fuse(views, category, registry, max_ratio=ratio)


def _fused_close(a, b) -> bool:
    a, b = a[1], b[1]
    return (a[0] == b[0] and a[2:] == b[2:]
            and math.isclose(a[1], b[1], rel_tol=1e-9, abs_tol=1e-12))


def t_fuse(g: G.Gen):
    clean = g.chance(2)
    views = g.views(clean)
    if clean and g.chance(3):
        # Texts as a recogniser writes them: blanks, box marks, case.
        for view in views:
            for i, c in enumerate(view or ()):
                if isinstance(c, tuple) and isinstance(c[0], str) and g.chance(2):
                    view[i] = (g.pick(["", " ", "[", "|"]).join(c[0]).lower(), c[1])
    category = g.pick(CATEGORIES) if clean or g.chance(2) else g.value()
    registry = g.registry(clean)
    ratio = _ratio(g, clean)
    if clean:
        before = snapshot(views)
        ok, got = differential(_fuse_fields, _plain_fuse, views, category, registry, ratio,
                               compare=_fused_close)
        if views != before:
            raise Finding(f"fuse modified {before!r} into {views!r}")
        if ok and not _fused_ok(got[0], views):
            raise Finding(f"fuse{(views, category)!r}: result {got[0]!r}")
    else:
        with Rebound(g, fusion, ["_spec_ok", "Fused"]):
            ok, got = call(fusion.fuse, views, category, registry, max_ratio=ratio)
        if ok and type(got) is fusion.Fused and not _fused_ok(got, None):
            raise Finding(f"fuse result {got!r}")


PATH_PARTS = ["1-122700001", "-OCR-AH-A01", ".jpg", ".tar.gz", "/", "dir/", "..", ".", "-",
              "--", "a-b", "x.y-z", " ", "\u00e9", "\U0001F6A2", "\ud800"]


def t_group_key(g: G.Gen):
    if g.chance(6):
        name = g.value()
        if isinstance(name, (str, bytes)):
            differential(fusion.group_key, R.group_key, name)
        else:
            call(fusion.group_key, name, allowed=(TypeError,))
        return
    parts = [g.pick(PATH_PARTS) if g.chance(2) else g.text(6) for _ in range(g.int_in(0, 6))]
    name = "".join(parts)
    if g.chance(8):
        name = G.Str(name)
    differential(fusion.group_key, R.group_key, name)


# -------------------------------------------------------------------- merge

class FakeRules(types.SimpleNamespace):
    """An iso6346 whose answers come from the fuzzer: texts, wrong types,
    hostile objects, raising."""


def _fake_rules(g: G.Gen):
    def answer(kind):
        k = g.int_in(0, 9)
        if k == 0:
            G.boom(f"rules.{kind}")
        if k == 1:
            return g.value(1)
        if kind == "normalize":
            return g.pick([g.text(8), "TEMU", "3108252", "310825", G.Str("TEMU"),
                           g.hostile(1), ["T", "E", "M", "U"], None, 1234])
        if kind == "is_valid":
            return g.pick([True, False, 0, 1, g.hostile(1), None])
        if kind == "repair":
            return g.pick([(None, "x"), (g.text(11), "y"), ("TEMU3108252", ""), (), (1, 2, 3),
                           [g.hostile(1), 0], None, g.hostile(1), "ab"])
        if kind == "compute_check_digit":
            k = g.int_in(0, 6)
            if k == 0:
                raise ValueError("no check digit")
            if k == 1:
                raise UnicodeError("a ValueError subclass")
            if k == 2:
                raise TypeError("not caught")
            return g.pick([2, "7", g.hostile(1), 10 ** 40, 2.5, None])
        return None

    return FakeRules(normalize=lambda x: answer("normalize"),
                     is_valid=lambda x: answer("is_valid"),
                     repair=lambda x: answer("repair"),
                     compute_check_digit=lambda x: answer("compute_check_digit"))


def t_merge_owner_serial(g: G.Gen):
    if g.chance(4):
        rules = _fake_rules(g)
        merge.iso6346 = rules
        try:
            ok, got = call(merge.merge_owner_serial, g.value(), g.value(),
                           allowed=SHAPE + (UnicodeError,))
        finally:
            merge.iso6346 = iso6346
        if ok and not isinstance(got, merge.MergeResult):
            raise Finding(f"merge_owner_serial gave {got!r}")
        return
    owner = g.text(8) if g.chance(3) else g.container_number()[:g.int_in(0, 11)]
    serial = g.text(9) if g.chance(3) else g.container_number()[g.int_in(0, 11):]
    if g.chance(6):
        owner, serial = g.maybe(lambda: owner, 2), g.maybe(lambda: serial, 2)
    if not (isinstance(owner, str) and isinstance(serial, str)):
        call(merge.merge_owner_serial, owner, serial, allowed=(TypeError,))
        return
    ok, got = differential(merge.merge_owner_serial,
                           lambda o, s: R.merge_owner_serial(o, s, merge.MergeResult),
                           owner, serial)
    if ok and got.ok and not iso6346.is_valid(got.number):
        if got.how != "joined" or iso6346.repair(got.owner + got.serial)[0] != got.number:
            raise Finding(f"merge_owner_serial({owner!r}, {serial!r}) accepted {got!r}")


def t_MergeResult(g: G.Gen):
    args = [g.value(1) for _ in range(g.int_in(0, 6))]
    kwargs = {}
    if g.chance(3):
        for name in g.pick([["owner"], ["serial", "owner"], ["number"], ["bogus"]]):
            kwargs[name] = g.value(1)
    ok, r = call(merge.MergeResult, *args, allowed=(TypeError,), **kwargs)
    if not ok:
        return
    call(hash, r, allowed=(TypeError,))
    call(repr, r, allowed=(TypeError,))
    call(lambda: r == merge.MergeResult(*args, **kwargs), allowed=(TypeError,))
    import dataclasses

    field = g.pick(["number", "ok", "how", "owner", "serial", "other"])
    try:
        setattr(r, field, 1)
    except dataclasses.FrozenInstanceError:
        pass
    else:
        raise Finding(f"MergeResult.{field} could be assigned")


class Frag:
    __slots__ = ("category", "text", "box")

    def __init__(self, category, text, box):
        self.category, self.text, self.box = category, text, box


class NoBox:
    def __init__(self, category):
        self.category = category


def _number(g: G.Gen, clean: bool):
    if clean:
        return g.pick([g.int_in(-2000, 2000), g.int_in(-20000, 20000) / 8, float(g.int_in(0, 9))])
    return g.pick([g.int(), g.float(), g.value(2), G.Int(g.int_in(0, 99)),
                   G.Float(g.float())])


def _box(g: G.Gen, clean: bool):
    items = [_number(g, clean) for _ in range(4 if clean else g.int_in(0, 6))]
    if not clean:
        g.victim(items)
        if g.chance(6):
            items[g.int_in(0, len(items) - 1) if items else 0:0] = [g.mutating()]
    if clean:
        return g.pick([tuple(items), list(items)])
    k = g.int_in(0, 5)
    if k == 0:
        return tuple(items)
    if k == 1:
        return list(items)
    if k == 2 and np is not None:
        nums = [x if type(x) in (int, float) and abs(x) < 2 ** 31 else 0 for x in items]
        return np.array(nums, dtype=g.pick(["float64", "float32"]))
    if k == 3:
        return G.List(items)
    if k == 4:
        return dict(enumerate(items))
    return g.value(1)


def _fragments(g: G.Gen, clean: bool):
    cats = ["owner_code", "serial", "container_no"]
    out = g.victim([])
    for _ in range(g.int_in(0, 7)):
        cat = g.pick(cats) if clean or g.chance(2) else g.pick([g.value(1), G.Str("serial")])
        if isinstance(cat, G.Str):
            cat.hostile = g.chance(2)
        if not clean and g.chance(10):
            out.append(g.pick([NoBox(cat), g.value(1)]))
        else:
            out.append(Frag(cat, g.text(4), _box(g, clean)))
    return out


def _same_objects(a, b) -> bool:
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(
            _same_objects(x, y) for x, y in zip(a, b))
    return a is b


def t_pair_fragments(g: G.Gen):
    clean = g.chance(2)
    frags = _fragments(g, clean)
    if clean:
        differential(merge.pair_fragments, R.pair_fragments, frags, compare=_same_objects)
    else:
        if g.chance(6):
            frags = g.pick([tuple(frags), iter(frags), G.Hostile({"iter": g.int_in(0, 2)}, frags,
                                                                 1.0)])
        with Rebound(g, merge, ["_center"]):
            call(merge.pair_fragments, frags, allowed=SHAPE + (ZeroDivisionError,))


def t_center(g: G.Gen):
    clean = g.chance(2)
    box = _box(g, clean)
    if clean:
        differential(merge._center, R.center, box)
    else:
        call(merge._center, box, allowed=SHAPE + (ZeroDivisionError,))


def t_order_fragment(g: G.Gen):
    clean = g.chance(2)
    a = Frag("owner_code", "A", _box(g, clean))
    b = Frag("serial", "B", _box(g, clean))
    if clean:
        differential(merge.order_fragment, R.order_fragment, a, b, compare=_same_objects)
    else:
        if g.chance(5):
            a = g.pick([NoBox("x"), g.value(1)])
        call(merge.order_fragment, a, b, allowed=SHAPE)


# ------------------------------------------------------------------ charset

def _charset_text(g: G.Gen) -> str:
    k = g.int_in(0, 3)
    if k == 0:
        return "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"
    if k == 1:
        return g.text(40)
    if k == 2:
        return "".join(g.char() for _ in range(g.int_in(0, 300)))
    return ""


def _tokenizer(g: G.Gen):
    s = _charset_text(g)
    return charset.Tokenizer(s), R.Tokenizer(s)


def _check_tokenizer(t, s):
    want = R.Tokenizer(s)
    if t.charset != want.charset or type(t.charset) is not str:
        raise Finding(f"Tokenizer({s!r}).charset = {t.charset!r}")
    if t.stoi != want.stoi or list(t.stoi) != list(want.stoi):
        raise Finding(f"Tokenizer({s!r}).stoi = {t.stoi!r}")
    if t.itos != want.itos or list(t.itos) != list(want.itos):
        raise Finding(f"Tokenizer({s!r}).itos = {t.itos!r}")
    if len(t) != len(want.charset) or t.num_classes != len(want.charset) + 1:
        raise Finding(f"Tokenizer({s!r}) length {len(t)} / {t.num_classes}")


def t_Tokenizer(g: G.Gen):
    if g.chance(4):
        arg = g.value()
        ok, t = call(charset.Tokenizer, arg, allowed=SHAPE)
        return
    s = _charset_text(g)
    if g.chance(6):
        s = G.Str(s)
    ok, t = call(charset.Tokenizer, s, allowed=())
    _check_tokenizer(t, s)


def t_from_file(g: G.Gen):
    k = g.int_in(0, 3)
    if k == 0:
        data = g.bytes(400)
    else:
        lines = [g.pick(["A", " B ", "C D", "#", "\ufeff0", "", "  ", "\u3000x\u3000", "\u200b",
                         "\x1c", "\x85", g.text(3)]) for _ in range(g.int_in(0, 12))]
        ends = ["\n", "\r\n", "\r", "\n\n", "\x0b", "\x0c", "\u2028"]
        text = "".join(line + g.pick(ends) for line in lines)
        data = text.encode("utf-8", "surrogatepass" if k == 1 else "replace")
        if k == 3 and data:
            data = data[:g.int_in(0, len(data))]
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "charset.txt")
        with open(path, "wb") as f:
            f.write(data)
        try:
            want = R.charset_file_text(data)
        except UnicodeDecodeError:
            want = None
        use = g.int_in(0, 5)
        if use == 0:
            ok, t = call(charset.Tokenizer.from_dataset, g.pick([root, root + "/"]),
                         allowed=(UnicodeDecodeError,))
        elif use == 1:
            ok, t = call(charset.Tokenizer.from_file, g.pick([root, path + "x", ""]),
                         allowed=(OSError,))
            if ok:
                raise Finding(f"from_file of a missing path gave {t!r}")
            return
        elif use == 2:
            path = g.value()
            if isinstance(path, int):  # a file descriptor: it would close the fuzzer's own
                path = str(path)
            ok, t = call(charset.Tokenizer.from_file, path, allowed=(TypeError, ValueError,
                                                                     OSError))
            return
        else:
            ok, t = call(charset.Tokenizer.from_file, path, allowed=(UnicodeDecodeError,))
        if want is None:
            if ok:
                raise Finding(f"from_file read invalid UTF-8 {data!r} as {t.charset!r}")
            if not isinstance(t, UnicodeDecodeError):
                raise Finding(f"from_file of invalid UTF-8 raised {t!r}")
            return
        if not ok:
            raise Finding(f"from_file({data!r}) raised {t!r}")
        _check_tokenizer(t, want)


def _own_text(t) -> str:
    text = getattr(t, "charset", "")
    return text if isinstance(text, str) else ""


def t_encode(g: G.Gen):
    t, ref = _tokenizer(g)
    if _tamper(g, t):
        call(t.encode, g.pick([g.text(8), g.value(), _own_text(t)]),
             allowed=SHAPE)
        return
    if g.chance(5):
        text = g.pick([list(g.text(6)), tuple(g.text(6)), g.value(), G.Str(g.text(6))])
        call(t.encode, text, allowed=(TypeError, KeyError, ValueError))
        return
    text = g.text(20) if g.chance(2) else "".join(g.pick(t.charset or "A")
                                                   for _ in range(g.int_in(0, 30)))
    differential(t.encode, ref.encode, text)


def t_can_encode(g: G.Gen):
    t, ref = _tokenizer(g)
    if _tamper(g, t):
        call(t.can_encode, g.pick([g.text(8), g.value(), "AB"]), allowed=SHAPE)
        return
    if g.chance(5):
        text = g.pick([list(g.text(6)), g.value(), G.Str(g.text(6))])
        call(t.can_encode, text, allowed=(TypeError, KeyError, ValueError))
        return
    text = g.text(20) if g.chance(2) else "".join(g.pick(t.charset or "A")
                                                   for _ in range(g.int_in(0, 30)))
    ok, got = differential(t.can_encode, ref.can_encode, text)
    if ok and got is not ref.can_encode(text):
        raise Finding(f"can_encode({text!r}) = {got!r}")


DTYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
          "float16", "float32", "float64", "bool", "longlong", "intp"]
ARRAY_CODES = "bBhHiIlLqQfd"
# Every format a memoryview can be cast to, the ones that do not iterate as
# integers included.
CAST_FORMATS = ["c", "b", "B", "h", "H", "i", "I", "l", "L", "q", "Q", "n", "N", "f", "d",
                "e", "?", "P"]


def _indices(g: G.Gen, n: int):
    """Class indices in every container: lists, tuples, generators, numpy
    arrays of every dtype and shape, array.array, memoryview."""
    def element():
        k = g.int_in(0, 9)
        if k <= 4:
            return g.int_in(-1, n + 1)
        if k == 5:
            return g.pick([True, False, 0.7, -0.5, n + 0.5, 29.9, math.nan, math.inf, -math.inf,
                           1e300, -0.0])
        if k == 6:
            return g.pick([str(g.int_in(0, n)), " 1 ", "1_0", "x", "", "\u0661", b"1",
                           bytearray(b"2")])
        if k == 7:
            return g.pick([G.Int(g.int_in(0, n)), 1 << 70, -(1 << 70), 2 ** 63, 2 ** 64 - 1])
        if k == 8:
            return g.hostile(2)
        return g.value(2)

    values = g.victim([element() if g.chance(3) else g.int_in(0, n)
                       for _ in range(g.int_in(0, 40))])
    if g.chance(8):
        values.insert(g.int_in(0, len(values)), g.mutating())
    k = g.int_in(0, 9)
    if k <= 2:
        return values
    if k == 3:
        return tuple(values)
    if k == 4:
        return (v for v in values)
    ints = [g.int_in(-2, n + 2) if g.chance(4) else g.int_in(0, n) for _ in values]
    if k in (5, 6) and np is not None:
        dtype = g.pick(DTYPES)
        try:
            a = np.array(ints, dtype=dtype) if not g.chance(5) else np.array(
                [float(g.float()) for _ in ints], dtype="float64").astype(dtype)
        except (OverflowError, ValueError):
            a = np.array(ints, dtype="int64")
        shape = g.int_in(0, 4)
        if shape == 1 and a.size >= 2:
            a = a[::2]  # strided
        elif shape == 2 and a.size >= 4:
            a = a[: a.size // 2 * 2].reshape(-1, 2)  # two-dimensional
        elif shape == 3:
            a = a[::-1]
        elif shape == 4 and a.size:
            a = a.reshape(a.size, 1)
        if g.chance(4):
            a = a.byteswap().view(a.dtype.newbyteorder())
        return a
    code = g.pick(ARRAY_CODES)
    try:
        arr = array.array(code, ints)
    except OverflowError:
        arr = array.array("q", ints)
    if k == 7:
        return arr
    m = memoryview(arr)
    sub = g.int_in(0, 4)
    if sub == 1:
        m = m[::2]
    elif sub == 2 and len(ints) >= 2 and len(ints) % 2 == 0:
        m = m.cast("B").cast(arr.typecode, [len(ints) // 2, 2])
    elif sub == 3:
        m = memoryview(bytes(g.bytes(32)))
        fmt = g.pick(CAST_FORMATS)
        size = struct.calcsize(fmt)
        raw = m.tobytes()
        raw = raw[:len(raw) // size * size]
        m = memoryview(raw).cast(fmt) if fmt != "B" else memoryview(raw)
    return m


class OddDict(dict):
    """A table whose lookups are the subclass's own."""

    def __getitem__(self, k):
        return dict.get(self, k, "?")

    def __missing__(self, k):
        return "!"

    def __contains__(self, k):
        return True


def _tamper(g: G.Gen, t) -> bool:
    """Change the instance's public tables the way a caller may; True when
    the reference no longer applies."""
    if not g.chance(5):
        return False
    which = g.pick(["itos", "stoi", "charset"])
    k = g.int_in(0, 7)
    old = getattr(t, which)
    if k == 0:
        delattr(t, which)
    elif k == 1:
        setattr(t, which, g.value(1))
    elif k == 2 and isinstance(old, dict):
        setattr(t, which, OddDict(old))
    elif k == 3 and isinstance(old, dict) and old:
        key = g.pick(list(old))
        old[key] = g.pick([g.value(1), "xy", "", g.mutating(), G.Str("s"), 5, None])
    elif k == 4 and isinstance(old, dict):
        old[g.pick([g.int(), g.text(2), G.Str("A"), g.mutating()])] = g.pick(["Q", 3, g.value(1)])
    elif k == 5 and isinstance(old, dict):
        g.victim(old)
        for _ in range(g.int_in(1, 3)):
            old[g.int_in(-2, 40)] = g.mutating() if which == "itos" else g.int_in(-1, 40)
    else:
        setattr(t, which, g.victim(dict(old) if isinstance(old, dict) else {}))
    return True


def _decoder(name: str):
    def target(g: G.Gen):
        t, ref = _tokenizer(g)
        indices = _indices(g, len(t))
        if _tamper(g, t) or any(isinstance(x, G.Mutating) for x in (
                indices if isinstance(indices, list) else ())):
            ok, got = call(getattr(t, name), indices, allowed=SHAPE + (NotImplementedError,))
            if ok and type(got) is not str:
                raise Finding(f"{name} gave {got!r}")
            return
        if isinstance(indices, types.GeneratorType):
            items = list(indices)
            a, b = iter(items), iter(items)
        else:
            a = b = indices
        differential(getattr(t, name), lambda _x: getattr(ref, name)(b), a,
                     dirty=SHAPE + (NotImplementedError,))

    target.__name__ = "t_" + name
    return target


def _rows_decoder(name: str):
    """decode_batch / decode_ctc_batch: a 2-D array or a sequence of rows,
    against the element-by-element rule row by row."""
    def target(g: G.Gen):
        t, ref = _tokenizer(g)
        rows = g.int_in(0, 4)
        if np is not None and g.chance():
            width = g.int_in(0, 6)
            dtype = g.pick(["i1", "u1", "<i2", ">i4", "<i8", ">u8", "f4", ">f8", "?", "f2"])
            flat = [g.int_in(-1, len(t) + 1) if g.chance(5) else g.pick([0, 1, 1, 2])
                    for _ in range(rows * width)]
            if "f" in dtype and g.chance(4):
                flat = [x if g.chance(3) else g.pick([math.nan, math.inf, 2.7, -0.5])
                        for x in flat]
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                indices = np.array(flat, dtype=np.float64 if "f" in dtype else np.int64)
                indices = indices.astype(dtype).reshape(rows, width)
            if g.chance(4) and width:
                indices = indices[:, ::2]
            plain_rows = list(indices)
            frames = indices.shape[1]
        else:
            indices = [_indices(g, len(t)) for _ in range(rows)]
            indices = [list(r) if isinstance(r, types.GeneratorType) else r for r in indices]
            plain_rows = indices
            frames = None
        lengths = None
        if g.chance(3):
            top = frames if frames is not None else 3
            lengths = [g.int_in(-1, top + 1) for _ in range(g.pick([rows, rows, rows + 1]))]
        workers = g.pick([1, 1, 2, -1, 0])
        fn = getattr(t, name + "_batch")
        tampered = _tamper(g, t)
        messy = tampered or G.mutators or workers == 0 or any(
            isinstance(x, G.Mutating) or isinstance(r, G.Hostile)
            for r in plain_rows if isinstance(r, (list, tuple)) for x in r)
        if messy or lengths is not None and (len(lengths) != rows or any(
                n < 0 or (frames is not None and n > frames) for n in lengths)):
            ok, got = call(fn, indices, lengths, workers=workers,
                           allowed=SHAPE + (NotImplementedError,))
            if ok and (type(got) is not list or any(type(x) is not str for x in got)):
                raise Finding(f"{name}_batch gave {got!r}")
            return

        def plain(_indices, _lengths):
            # Every length is checked against its row before any row is
            # decoded.
            if lengths is not None and any(n > len(r) for n, r in zip(lengths, plain_rows)):
                raise ValueError("a length past its row")
            cut = plain_rows if lengths is None else [r[:n] for r, n in zip(plain_rows, lengths)]
            return [getattr(ref, name)(r) for r in cut]

        differential(lambda a, b: fn(a, b, workers=workers), plain, indices, lengths,
                     dirty=SHAPE + (NotImplementedError,))

    target.__name__ = "t_" + name + "_batch"
    return target


LOG_VALUES = [0.0, -0.5, -1.0, -2.0, -0.25, -1e-300, -30.0, -math.inf, -math.inf, -1e308]
BAD_VALUES = [math.nan, math.inf, 1e308, 3.0]


def _log_probs(g: G.Gen, shape, classes):
    """Log-probabilities from a few levels (so that totals tie), classes
    that never fire, now and then a value no search can take; in every
    layout numpy has."""
    n = 1
    for d in shape:
        n *= d
    values = [g.pick(LOG_VALUES) if not g.chance(12) else g.pick(BAD_VALUES)
              for _ in range(min(n, 400))]
    values += [g.pick(LOG_VALUES) for _ in range(n - len(values))]
    a = np.array(values, dtype=np.float64).reshape(shape)
    k = g.int_in(0, 6)
    if k == 0:
        a = a.astype(np.float32)
    elif k == 1:
        a = a.astype(">f8")
    elif k == 2:
        a = np.asfortranarray(a)
    elif k == 3 and shape[-2]:
        a = np.broadcast_to(a[..., :1, :], shape)
    elif k == 4:
        a = a.astype(g.pick(["i8", "f2", "u1", "c8"]))
    return a


def _clean(a) -> bool:
    return a.dtype.kind == "f" and a.dtype.itemsize in (4, 8) and not (
        np.isnan(a).any() or np.isposinf(a).any())


def _beam(batch: bool):
    def target(g: G.Gen):
        if np is None:
            return
        s = g.pick(["AB", "ABC", "A", "", "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ", g.text(4)])
        if g.chance(3):
            # A model's labels: several characters, none, repeated, any blank.
            labels = [g.pick(["a", "ab", "", "b", "ba", "a", g.text(2)])
                      for _ in range(g.int_in(1, 6))]
            blank = g.int_in(-len(labels), len(labels) - 1)
            t = charset.Tokenizer.from_labels(labels, blank=blank)
            blank %= len(labels)
        else:
            t = charset.Tokenizer(s)
            labels, blank = [""] + list(R.Tokenizer(s).charset), 0
        kw = {k: g.chance(2) for k in ("from_logits", "offsets", "keep_empty")}
        classes = t.num_classes + g.pick([0, 0, 0, 0, 1, -1])
        frames = g.int_in(0, 9)
        crops = g.int_in(0, 4)
        shape = ((crops,) if batch else ()) + (frames, max(classes, 0))
        if g.chance(20):
            shape = shape[1:] if batch else (crops,) + shape
        lp = _log_probs(g, shape, classes)
        width = g.pick([1, 2, 3, 10, 0, -1, 10 ** 30, True])
        top_k = g.pick([None, None, 1, 2, 0, -3])
        lengths = None
        if batch and g.chance(3):
            lengths = [g.int_in(-1, frames + 1) for _ in range(g.pick([crops, crops, crops + 1]))]
        workers = g.pick([1, 2, -1, 0])
        if _tamper(g, t) or G.mutators:
            fn = t.beam_search_batch if batch else t.beam_search
            args = (lp, lengths, width, top_k) if batch else (lp, width, top_k)
            ok, got = call(fn, *args, allowed=SHAPE, **kw, **({"workers": workers} if batch else {}))
            if ok and type(got) is not list:
                raise Finding(f"beam search gave {got!r}")
            return
        well_formed = (lp.ndim == (3 if batch else 2) and lp.shape[-1] == t.num_classes
                       and _clean(lp) and (kw["from_logits"] or not (lp > R.LOG_PROB_SLACK).any())
                       and width >= 1 and (top_k is None or top_k >= 1)
                       and workers != 0 and (lengths is None or (
                           len(lengths) == crops and all(0 <= n <= frames for n in lengths))))
        if not well_formed:
            if batch:
                ok, got = call(t.beam_search_batch, lp, lengths, width, top_k, workers=workers,
                               **kw)
            else:
                ok, got = call(t.beam_search, lp, width, top_k, **kw)
            if ok and lp.dtype.kind == "f" and not _clean(lp) and lengths is None:
                raise Finding(f"beam search took a NaN or +inf: {got!r}")
            return
        def plain_crop(c, n):
            return R.ctc_beam_search(labels, c[:n].astype(np.float64).tolist(), width, top_k,
                                     blank=blank, **kw)

        if batch:
            def plain(lp, _lengths):
                return [plain_crop(c, frames if lengths is None else lengths[i])
                        for i, c in enumerate(lp)]
            differential(lambda a, b: t.beam_search_batch(a, b, width, top_k, workers=workers,
                                                          **kw),
                         plain, lp, lengths)
        else:
            differential(lambda a: t.beam_search(a, width, top_k, **kw),
                         lambda a: plain_crop(a, frames), lp)

    target.__name__ = "t_beam_search" + ("_batch" if batch else "")
    return target


# --------------------------------------------------------------------- exif

def _dms(g: G.Gen):
    k = g.int_in(0, 7)
    if k <= 3:
        from fractions import Fraction

        parts = [g.pick([g.int_in(0, 180), g.int_in(0, 59), g.int_in(0, 5999) / 100,
                         Fraction(g.int_in(0, 9000), g.int_in(1, 100)), str(g.int_in(0, 90)),
                         g.float()]) for _ in range(g.pick([3, 3, 3, 2, 4]))]
        return g.pick([tuple(parts), list(parts), iter(parts)])
    if k == 4 and g.chance(2):
        parts = g.victim([g.int_in(0, 9), g.mutating(), g.int_in(0, 9)])
        return parts
    if k == 4:
        return [g.hostile(2) for _ in range(g.int_in(0, 5))]
    return g.value(1)


def _ref(g: G.Gen):
    return g.pick(["N", "S", "E", "W", "s", "w", "", None, b"S", "SS", "\u017f", g.text(2),
                   G.Str("S"), g.hostile(2), g.value(1)])


def t_degrees(g: G.Gen):
    dms, ref = _dms(g), _ref(g)
    if isinstance(dms, types.GeneratorType) or type(dms).__name__ == "list_iterator":
        items = list(dms)
        a, b = iter(items), iter(items)
        differential(exif._degrees, lambda _d, r: R.degrees(b, r), a, ref)
    else:
        differential(exif._degrees, R.degrees, dms, ref)


def _gps(g: G.Gen):
    gps = {}
    for tag in (1, 2, 3, 4, 5, 6, 31):
        if g.chance(4):
            continue
        if tag in (2, 4):
            gps[tag] = _dms(g)
        elif tag in (1, 3):
            gps[tag] = _ref(g)
        elif tag == 5:
            gps[tag] = g.pick([0, 1, b"\x00", b"\x01", 1.0, True, "1", g.value(1)])
        else:
            gps[tag] = g.pick([g.float(), g.int_in(-100, 9000) / 10, "12.5", "high",
                               g.hostile(2), g.value(1)])
    # Iterators would be used up by the first reading: keep those to lists.
    for tag in (2, 4):
        if tag in gps and type(gps[tag]).__name__ in ("list_iterator", "tuple_iterator"):
            gps[tag] = list(gps[tag])
    k = g.int_in(0, 5)
    if k == 0:
        return G.HostileMapping(gps, g.int_in(0, 3))
    if k == 1:
        return g.value(1)
    return gps


def t_location(g: G.Gen):
    gps = _gps(g)
    ex = G.FakeExif({271: "phone"} if g.chance(2) else {}, gps, g.pick([0, 0, 0, 1, 2]))
    image = G.FakeImage(ex, g.pick([0, 0, 0, 1, 2])) if not g.chance(10) else g.value(1)
    ok, got = differential(exif.location, R.location, image, dirty=())
    if not ok:
        if not isinstance(got, G.Halt):  # only an interrupt gets through
            raise Finding(f"location raised {got!r}")
    elif got is not None:
        if list(got)[:2] != ["lat", "lon"] or not all(type(v) is float for v in got.values()):
            raise Finding(f"location gave {got!r}")


# ------------------------------------------------------------------- topics

def _name(g: G.Gen):
    return g.pick(["trigger", "webhook", "settings", "Trigger", "", g.text(8), g.value(1),
                   G.Str("webhook"), g.hostile(2)])


def _lang(g: G.Gen):
    return g.pick(["en", "ko", "KO", "ko-KR", None, "", g.value(1), G.Str("ko"), g.hostile(2)])


def _pair_lookup(table, default):
    def look(name, lang="en"):
        pair = table.get(name, default)
        return None if pair is None else (pair[1] if lang == "ko" else pair[0])
    return look


def t_names(g: G.Gen):
    a, b = topics.names(), topics.names()
    if a != sorted(topics.TOPICS) or a is b:
        raise Finding(f"names() = {a!r}")
    if g.chance(2):
        call(topics.names, g.value(), allowed=(TypeError,))


def t_text(g: G.Gen):
    name, lang = _name(g), _lang(g)
    ok, got = differential(topics.text, _pair_lookup(topics.TOPICS, None), name, lang)
    if ok and got is not None and not any(got is p for pair in topics.TOPICS.values()
                                          for p in pair):
        raise Finding(f"text({name!r}) is not the table's own object")


def t_summary(g: G.Gen):
    name, lang = _name(g), _lang(g)
    differential(topics.summary, _pair_lookup(topics.SUMMARY, ("", "")), name, lang)


# ------------------------------------------------------------------ iso6346

def _iso_text(g: G.Gen):
    return g.maybe(lambda: g.pick([g.container_number(), g.text(12)]), 5)


def t_normalize(g: G.Gen):
    x = _iso_text(g)
    ok, got = call(iso6346.normalize, x, allowed=(TypeError,) if not isinstance(x, str) else ())
    if isinstance(x, str):
        want = "".join(c.upper() if "a" <= c <= "z" else c for c in x
                       if not (c in "-./" or c.isspace()))
        if got != want or type(got) is not str:
            raise Finding(f"normalize({x!r}) = {got!r}, want {want!r}")
    elif ok:
        raise Finding(f"normalize({x!r}) = {got!r}")


def t_is_valid(g: G.Gen):
    x = _iso_text(g)
    ok, got = call(iso6346.is_valid, x, allowed=())
    if got is not R.is_valid(x):
        raise Finding(f"is_valid({x!r}) = {got!r}")


def t_repair(g: G.Gen):
    x = _iso_text(g)
    ok, got = call(iso6346.repair, x, allowed=(TypeError,) if not isinstance(x, str) else ())
    if not ok:
        return
    if not (type(got) is tuple and len(got) == 2 and type(got[1]) is str):
        raise Finding(f"repair({x!r}) = {got!r}")
    fixed = got[0]
    if fixed is not None and not (isinstance(fixed, str) and R.is_valid(fixed) and len(x) == 11):
        raise Finding(f"repair({x!r}) = {got!r}")
    if R.is_valid(x) and not (isinstance(fixed, str) and str.__eq__(fixed, x)):
        raise Finding(f"repair of the valid {x!r} = {got!r}")


def t_compute_check_digit(g: G.Gen):
    x = _iso_text(g)
    if isinstance(x, str) and len(x) == 11 and g.chance(2):
        x = x[:10]
    ok, got = call(iso6346.compute_check_digit, x,
                   allowed=(ValueError,) if isinstance(x, str) else (TypeError,))
    if ok:
        if not (type(got) is int and got == R.check_digit(x) and R.is_valid(x + str(got))):
            raise Finding(f"compute_check_digit({x!r}) = {got!r}")
    elif isinstance(x, str) and re.fullmatch("[A-Z]{3}[UJZ][0-9]{6}", x):
        raise Finding(f"compute_check_digit({x!r}) refused")


def t_is_valid_size_type(g: G.Gen):
    x = g.maybe(lambda: g.pick(["22G1", "45G1", "L5R1", "42U1", g.text(4), g.text(6)]), 4)
    ok, got = call(iso6346.is_valid_size_type, x, allowed=())
    if type(got) is not bool or (got and not (isinstance(x, str) and len(x) == 4)):
        raise Finding(f"is_valid_size_type({x!r}) = {got!r}")


def t_is_valid_owner_code(g: G.Gen):
    x = g.maybe(lambda: g.pick([g.pick(G.OWNERS), g.text(4), g.container_number()[:4]]), 4)
    registry = g.registry(False)
    args = (x, registry) if g.chance(4) else (x,)
    ok, got = call(iso6346.is_valid_owner_code, *args, allowed=(TypeError, AttributeError))
    if ok and type(got) is not bool:
        raise Finding(f"is_valid_owner_code{args!r} = {got!r}")


def _callables():
    out = []
    for m in (fusion, merge, charset, exif, topics, iso6346):
        for name, value in sorted(vars(m).items()):
            if callable(value) and getattr(value, "__module__", None) == m.__name__:
                out.append(value)
    for name, value in sorted(vars(charset.Tokenizer).items()):
        if isinstance(value, (classmethod, staticmethod)):
            out.append(value.__func__)
        elif isinstance(value, property):
            out.append(value.fget)
        elif callable(value) and type(value).__name__ != "type":
            out.append(value)
    return [f for f in out if f is not charset.Tokenizer.from_file.__func__] + [
        charset.Tokenizer.from_dataset]


CALLABLES = _callables()


def t_arguments(g: G.Gen):
    """Any native function called with any arguments: positional, keyword,
    too many, too few, repeated, keywords that are no parameter, keywords
    of a str subclass; and the function object's own protocol."""
    import inspect
    import pickle

    fn = g.pick(CALLABLES)
    try:
        params = list(inspect.signature(fn).parameters)
    except (TypeError, ValueError):
        params = []
    args = [g.value(1) for _ in range(g.int_in(0, 5))]
    kwargs = {}
    for _ in range(g.int_in(0, 3)):
        name = g.pick(params + ["bogus", "", "self", g.text(4)]) if params else g.text(4)
        if g.chance(4):
            name = G.Str(name)
            name.hostile = g.chance(3)
        try:
            kwargs[name] = g.value(1)
        except G.Boom:
            pass
    if fn is charset.Tokenizer.from_dataset or getattr(fn, "__name__", "") in ("from_file",
                                                                                "from_dataset"):
        # Never let a fuzzed path name a real file.
        args = [a for a in args if not isinstance(a, (str, bytes, int))]
        kwargs = {k: v for k, v in kwargs.items() if not isinstance(v, (str, bytes, int))}
    # Through a closure: the keywords may be named like call()'s own.
    call(lambda: fn(*args, **kwargs), allowed=Exception)
    k = g.int_in(0, 5)
    if k in (0, 1) and not hasattr(type(fn), "__get__"):
        k = 4
    if k == 2 and isinstance(fn, types.MethodType):  # a fresh bound method each load
        k = 3
    if k == 0:
        call(fn.__get__, g.value(1), g.pick([None, type(g.value(1)), charset.Tokenizer]),
             allowed=(TypeError,))
    elif k == 1:
        ok, bound = call(fn.__get__, g.value(1), allowed=(TypeError,))
        if ok:
            call(bound, *args[:2], allowed=Exception)
    elif k == 2:
        call(lambda: pickle.loads(pickle.dumps(fn)) is fn or (_ for _ in ()).throw(
            Finding(f"{fn!r} does not pickle by reference")), allowed=(pickle.PicklingError,
                                                                      TypeError))
    elif k == 3:
        for attr in ("__signature__", "__text_signature__", "__annotations__", "__defaults__",
                     "__qualname__", "__doc__", "__reduce__"):
            call(getattr, fn, attr, allowed=(AttributeError,))
    elif k == 4:
        call(repr, fn, allowed=())


TARGETS = {
    "fusion._spec_ok": t_spec_ok,
    "fusion.edit_distance": t_edit_distance,
    "fusion.has_consensus": t_has_consensus,
    "fusion.fuse_candidates": t_fuse_candidates,
    "fusion.fuse": t_fuse,
    "fusion.group_key": t_group_key,
    "merge.MergeResult": t_MergeResult,
    "merge.merge_owner_serial": t_merge_owner_serial,
    "merge.pair_fragments": t_pair_fragments,
    "merge._center": t_center,
    "merge.order_fragment": t_order_fragment,
    "charset.Tokenizer": t_Tokenizer,
    "charset.from_file": t_from_file,
    "charset.encode": t_encode,
    "charset.can_encode": t_can_encode,
    "charset.decode": _decoder("decode"),
    "charset.decode_ctc": _decoder("decode_ctc"),
    "charset.decode_batch": _rows_decoder("decode"),
    "charset.decode_ctc_batch": _rows_decoder("decode_ctc"),
    "charset.beam_search": _beam(False),
    "charset.beam_search_batch": _beam(True),
    "exif._degrees": t_degrees,
    "exif.location": t_location,
    "topics.names": t_names,
    "topics.text": t_text,
    "topics.summary": t_summary,
    "iso6346.normalize": t_normalize,
    "iso6346.is_valid": t_is_valid,
    "iso6346.repair": t_repair,
    "iso6346.compute_check_digit": t_compute_check_digit,
    "iso6346.is_valid_size_type": t_is_valid_size_type,
    "iso6346.is_valid_owner_code": t_is_valid_owner_code,
    "capi.arguments": t_arguments,
}


def run_one(name: str, data: bytes) -> None:
    G.reset()
    try:
        TARGETS[name](G.Gen(data))
    finally:
        G.reset()
