"""Structured inputs built from the fuzzer's bytes.

Every target draws its arguments through `Gen`, so that all of them see the
same hostile zoo: strings of every kind (lone surrogates included), nested
lists and tuples, special floats, huge integers, bytes, subclasses of the
builtin types, objects whose special methods raise or answer with the wrong
type, and mappings that stand in for Pillow's EXIF objects.

Objects made here raise `Boom`, and only these objects do, so a `Boom` that
reaches a target must be one of the very instances raised here: anything else
means the module swallowed, replaced or invented an exception.
"""

from __future__ import annotations

import math
import sys

import atheris

MAX_DEPTH = 3


class Boom(Exception):
    """Raised by the hostile objects; must reach the caller unchanged."""


class Halt(BaseException):
    """Stands in for an interrupt: not an Exception, so nothing may catch it."""


# The Boom and Halt instances raised while running the current input.
raised: list[Boom] = []


def boom(where: str):
    e = Boom(where)
    raised.append(e)
    raise e


# Whether a Mutating object was made for the current input: the reference
# would then see containers the native call already changed.
mutators: list = []


def halt(where: str):
    e = Halt(where)
    raised.append(e)
    raise e


def reset() -> None:
    raised.clear()
    mutators.clear()


def is_ours(e: BaseException) -> bool:
    return any(e is r for r in raised)


# ---------------------------------------------------------------- hostile zoo

DUNDERS = ("eq", "hash", "len", "iter", "float", "int", "index", "bool", "getitem",
           "str", "getattr")
OK, RAISE, WRONG = 0, 1, 2


class _Falsy:
    def __bool__(self):
        boom("__bool__ of a comparison result")


class Hostile:
    """An object whose special methods behave, raise or answer with the wrong
    type, one choice per method."""

    def __init__(self, modes: dict[str, int], items: list, number: float):
        object.__setattr__(self, "_modes", modes)
        object.__setattr__(self, "_items", items)
        object.__setattr__(self, "_number", number)

    def _mode(self, name):
        return object.__getattribute__(self, "_modes").get(name, OK)

    def __repr__(self):
        return f"Hostile({object.__getattribute__(self, '_modes')!r})"

    def __eq__(self, other):
        m = self._mode("eq")
        if m == RAISE:
            boom("__eq__")
        if m == WRONG:
            return _Falsy()
        return self is other

    def __ne__(self, other):
        m = self._mode("eq")
        if m == RAISE:
            boom("__ne__")
        if m == WRONG:
            return _Falsy()
        return self is not other

    def __lt__(self, other):
        if self._mode("eq") == RAISE:
            boom("__lt__")
        return NotImplemented

    def __hash__(self):
        m = self._mode("hash")
        if m == RAISE:
            boom("__hash__")
        if m == WRONG:
            return "not a hash"
        return id(self) >> 4

    def __len__(self):
        m = self._mode("len")
        if m == RAISE:
            boom("__len__")
        if m == WRONG:
            return object.__getattribute__(self, "_number_as_len")()
        return len(object.__getattribute__(self, "_items"))

    def _number_as_len(self):
        n = object.__getattribute__(self, "_number")
        # A wrong length: negative, huge, a float or a text.
        if n != n or n in (math.inf, -math.inf):
            return "3"
        if n < 0:
            return -1
        if n > 1e6:
            return 1 << 70
        return float(n)

    def __iter__(self):
        m = self._mode("iter")
        if m == RAISE:
            boom("__iter__")
        if m == WRONG:
            return 42
        return self._items_then_maybe_boom()

    def _items_then_maybe_boom(self):
        yield from object.__getattribute__(self, "_items")
        if self._mode("getitem") == RAISE:
            boom("next() of __iter__")

    def __getitem__(self, i):
        m = self._mode("getitem")
        if m == RAISE:
            boom("__getitem__")
        if m == WRONG:
            return Hostile({}, [], math.nan)
        return object.__getattribute__(self, "_items")[i]

    def __float__(self):
        m = self._mode("float")
        if m == RAISE:
            boom("__float__")
        if m == WRONG:
            return "1.5"
        return float(object.__getattribute__(self, "_number"))

    def __int__(self):
        m = self._mode("int")
        if m == RAISE:
            boom("__int__")
        if m == WRONG:
            return 1.5
        n = object.__getattribute__(self, "_number")
        return int(n) if math.isfinite(n) else 7

    def __index__(self):
        m = self._mode("index")
        if m == RAISE:
            boom("__index__")
        if m == WRONG:
            return "7"
        n = object.__getattribute__(self, "_number")
        return int(n) if math.isfinite(n) else 7

    def __bool__(self):
        m = self._mode("bool")
        if m == RAISE:
            boom("__bool__")
        if m == WRONG:
            return 1  # __bool__ must return a bool: TypeError
        return bool(object.__getattribute__(self, "_items"))

    def __str__(self):
        m = self._mode("str")
        if m == RAISE:
            boom("__str__")
        if m == WRONG:
            return 5
        return "hostile"

    def __getattr__(self, name):
        if self._mode("getattr") == RAISE:
            boom(f"__getattr__({name})")
        raise AttributeError(name)

    # Arithmetic the geometry functions try: raising or answering nonsense.
    def __add__(self, other):
        if self._mode("float") == RAISE:
            boom("__add__")
        return NotImplemented

    __radd__ = __sub__ = __rsub__ = __add__

    def __truediv__(self, other):
        if self._mode("float") == RAISE:
            boom("__truediv__")
        return NotImplemented


class Mutating:
    """An object whose special methods first change the caller's own
    containers (the `victims` of the current input: the lists and dicts
    being worked on) and then answer normally. Code that holds a borrowed
    item or a cached length across such a call reads freed or missing
    memory."""

    def __init__(self, victims: list, action: int, number: float, text: str):
        self._victims = victims
        self._action = action
        self._number = number
        self._text = text

    def _strike(self):
        # A few changes per object: a list that grew at every element read
        # would make a loop over it endless, in plain Python too.
        self._strikes = getattr(self, "_strikes", 0) + 1
        if self._strikes > 2:
            return
        for v in list(self._victims):
            a = self._action
            if isinstance(v, list):
                if a == 0:
                    v.clear()
                elif a == 1 and v:
                    v.pop()
                elif a == 2:
                    v.insert(0, None)
                elif a == 3 and v:
                    v[0] = "x" * 3 + str(self._number)  # a fresh object, the old one freed
                else:
                    v.extend([None] * 3)
            elif isinstance(v, dict):
                if a in (0, 1):
                    v.clear()
                else:
                    v[len(v) + 1] = "new"
                    v.pop(next(iter(v)), None)

    def __eq__(self, other):
        self._strike()
        return self is other

    def __hash__(self):
        self._strike()
        return 7

    def __index__(self):
        self._strike()
        n = self._number
        return int(n) if math.isfinite(n) else 1

    __int__ = __index__

    def __float__(self):
        self._strike()
        return float(self._number)

    def __len__(self):
        self._strike()
        return len(self._text)

    def __iter__(self):
        self._strike()
        return iter(self._text)

    def __getitem__(self, i):
        self._strike()
        return self._text[i]

    def __bool__(self):
        self._strike()
        return True

    def __str__(self):
        self._strike()
        return self._text

    def __lt__(self, other):
        self._strike()
        return False

    def __add__(self, other):
        self._strike()
        return self._number

    __radd__ = __sub__ = __rsub__ = __truediv__ = __add__


class Str(str):
    """A str subclass whose comparisons and hash may raise."""

    hostile = False

    def __eq__(self, other):
        if self.hostile:
            boom("Str.__eq__")
        return str.__eq__(self, other)

    def __ne__(self, other):
        if self.hostile:
            boom("Str.__ne__")
        return str.__ne__(self, other)

    def __hash__(self):
        if self.hostile:
            boom("Str.__hash__")
        return str.__hash__(self)


class Int(int):
    pass


class Float(float):
    pass


class List(list):
    """A list subclass whose iteration may raise."""

    hostile = False

    def __iter__(self):
        if self.hostile:
            boom("List.__iter__")
        return list.__iter__(self)


class Tuple(tuple):
    pass


class FakeExif(dict):
    """Stands in for Pillow's Image.Exif: a mapping with get_ifd."""

    def __init__(self, tags, ifd, mode=OK):
        super().__init__(tags)
        self.ifd = ifd
        self.mode = mode

    def get_ifd(self, tag):
        if self.mode == RAISE:
            boom("get_ifd")
        if self.mode == WRONG:
            return 12
        return self.ifd if tag == 0x8825 else {}

    def __bool__(self):
        return bool(len(self)) or bool(self.ifd)


class FakeImage:
    def __init__(self, exif, mode=OK):
        self.exif = exif
        self.mode = mode

    def getexif(self):
        if self.mode == RAISE:
            boom("getexif")
        if self.mode == WRONG:
            return [self.exif]  # true, but no get_ifd
        return self.exif


class HostileMapping:
    """A GPS directory whose get raises or answers oddly."""

    def __init__(self, data, mode):
        self.data = data
        self.mode = mode

    def __bool__(self):
        if self.mode == RAISE:
            boom("HostileMapping.__bool__")
        return True

    def get(self, tag, default=None):
        if self.mode == 3:
            halt(f"get({tag})")
        if self.mode == RAISE or (self.mode == WRONG and tag in (5, 6, 31)):
            boom(f"get({tag})")
        return self.data.get(tag, default)


# ---------------------------------------------------------------- generator

# Code points by string kind, plus the troublemakers.
RANGES = [
    (0x20, 0x7E), (0x00, 0x1F), (0x80, 0xFF), (0x100, 0x7FF), (0x800, 0xD7FF),
    (0xD800, 0xDFFF),  # lone surrogates
    (0xE000, 0xFFFF), (0x10000, 0x10FFFF),
]
SPECIAL_CHARS = "\t\n\r\x0b\x0c\x1c\x85\xa0\u1680\u2000\u200b\u2028\u3000\ufeff-./ \x00"
CONTAINER_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 0.3, math.nan, -math.nan, math.inf, -math.inf,
          sys.float_info.max, -sys.float_info.max, sys.float_info.min, 5e-324, 1e-300,
          1e300, 2.0 ** 63, -(2.0 ** 63), 0.1, 1e16]
INTS = [0, 1, -1, 2, 3, 4, 6, 7, 10, 11, 35, 36, 255, 256, 2 ** 31 - 1, 2 ** 31, 2 ** 63 - 1,
        2 ** 63, 2 ** 64, -(2 ** 63), -(2 ** 63) - 1, 10 ** 30, -(10 ** 30), 1 << 1100]
OWNERS = ["TEMU", "GLDU", "EITU", "UACU", "MSCU", "CSQU", "TGHU", "ABCJ", "XYZZ"]


def check_digit(ten: str) -> int | None:
    """ISO 6346 check digit, for building near-valid numbers."""
    values = {}
    v = 10
    for c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ":
        if v % 11 == 0:
            v += 1
        values[c] = v
        v += 1
    total = 0
    for i, c in enumerate(ten):
        if c.isdigit() and c.isascii():
            n = int(c)
        elif c in values:
            n = values[c]
        else:
            return None
        total += n << i
    return total % 11 % 10


class Gen:
    def __init__(self, data: bytes):
        self.fdp = atheris.FuzzedDataProvider(data)
        # Containers of the current input that Mutating objects change.
        self.victims: list = []

    def victim(self, container):
        """Register a container for Mutating objects to change; returns it."""
        self.victims.append(container)
        return container

    def mutating(self) -> Mutating:
        mutators.append(True)
        return Mutating(self.victims, self.int_in(0, 4), self.float(), self.text(6))

    # -- primitives
    def int_in(self, lo: int, hi: int) -> int:
        return self.fdp.ConsumeIntInRange(lo, hi)

    def chance(self, n: int = 2) -> bool:
        """True one time in n."""
        return self.fdp.ConsumeIntInRange(0, n - 1) == 0

    def pick(self, seq):
        return seq[self.fdp.ConsumeIntInRange(0, len(seq) - 1)]

    def bytes(self, n: int = 64) -> bytes:
        return self.fdp.ConsumeBytes(self.int_in(0, n))

    def char(self) -> str:
        k = self.int_in(0, 11)
        if k < 4:
            return self.pick(CONTAINER_CHARS)
        if k == 4:
            return self.pick(SPECIAL_CHARS)
        lo, hi = self.pick(RANGES)
        return chr(self.int_in(lo, hi))

    def text(self, n: int = 16) -> str:
        """A str of any kind: ASCII, latin-1, UCS-2, UCS-4, lone surrogates."""
        k = self.int_in(0, 5)
        if k == 0:
            return self.fdp.ConsumeUnicode(self.int_in(0, n))
        if k == 1:
            return self.container_number()
        if k == 2:
            return "".join(self.pick(CONTAINER_CHARS) for _ in range(self.int_in(0, n)))
        return "".join(self.char() for _ in range(self.int_in(0, n)))

    def container_number(self) -> str:
        """A valid number, a near miss, or one of its parts."""
        owner = self.pick(OWNERS)
        serial = "".join(str(self.int_in(0, 9)) for _ in range(6))
        cd = check_digit(owner + serial)
        num = owner + serial + str(cd)
        k = self.int_in(0, 7)
        if k == 0:
            return num
        if k == 1:  # one character off
            i = self.int_in(0, 10)
            return num[:i] + self.char() + num[i + 1:]
        if k == 2:  # look-alike in the wrong block
            table = {"0": "O", "1": "I", "5": "S", "8": "B", "2": "Z", "6": "G"}
            i = self.int_in(4, 10)
            return num[:i] + table.get(num[i], num[i]) + num[i + 1:]
        if k == 3:
            return owner
        if k == 4:
            return serial
        if k == 5:
            return serial + str(cd)
        if k == 6:
            return num.lower()
        return owner + " " + serial + "-" + str(cd)

    def float(self) -> float:
        if self.chance(2):
            return self.pick(FLOATS)
        return self.fdp.ConsumeRegularFloat() if self.chance(2) else self.fdp.ConsumeFloat()

    def int(self) -> int:
        if self.chance(2):
            return self.pick(INTS)
        return self.fdp.ConsumeInt(self.int_in(1, 9))

    def hostile(self, depth: int = 1) -> Hostile:
        modes = {}
        for name in DUNDERS:
            if self.chance(3):
                modes[name] = self.int_in(0, 2)
        items = [self.value(depth) for _ in range(self.int_in(0, 4))] if depth < MAX_DEPTH else []
        return Hostile(modes, items, self.float())

    def str_sub(self) -> Str:
        s = Str(self.text())
        s.hostile = self.chance(3)
        return s

    # -- anything at all
    def value(self, depth: int = 0):
        k = self.int_in(0, 19 if depth < MAX_DEPTH else 13)
        if k == 0:
            return None
        if k == 1:
            return self.chance(2)
        if k in (2, 3):
            return self.int()
        if k in (4, 5):
            return self.float()
        if k in (6, 7, 8):
            return self.text()
        if k == 9:
            return self.bytes(16)
        if k == 10:
            return self.hostile(depth + 1) if self.chance(2) else self.mutating()
        if k == 11:
            return self.str_sub()
        if k == 12:
            return self.pick([Int(self.int()), Float(self.float()), bytearray(self.bytes(8)),
                              complex(self.float(), 1), object(), NotImplemented, ...])
        if k == 13:
            return self.pick(["container_no", "iso_type", "owner_code", "serial", ""])
        if k in (14, 15, 16):
            return [self.value(depth + 1) for _ in range(self.int_in(0, 5))]
        if k in (17, 18):
            return tuple(self.value(depth + 1) for _ in range(self.int_in(0, 5)))
        d = {}
        for _ in range(self.int_in(0, 3)):
            key = self.value(MAX_DEPTH)
            try:
                d[key] = self.value(depth + 1)
            except (TypeError, Boom):
                pass
        return d

    def maybe(self, make, n: int = 4):
        """make() usually, anything at all one time in n."""
        return self.value() if self.chance(n) else make()

    # -- shapes shared by several targets
    def candidate(self, clean: bool):
        if not clean and self.chance(5):
            k = self.int_in(0, 5)
            if k == 0:
                return None
            if k == 1:
                return ()
            if k == 2:
                return (self.text(),)
            if k == 3:
                return (self.text(), self.float(), self.float())
            if k == 4:
                return [self.text(), self.float()]
            return self.value(1)
        text = self.text(14) if clean or not self.chance(6) else self.value(2)
        if not clean and self.chance(8):
            return (self.mutating(), self.float()) if self.chance(2) else (text, self.mutating())
        if clean:
            # Finite and moderate: the sums stay finite, as real beams' do.
            lp = self.int_in(-40000, 3000) / 1000 if self.chance(4) else -self.int_in(0, 4000) / 1000
        else:
            lp = self.pick([self.float(), self.float(), self.int(), self.value(2)])
        return (text, lp)

    def views(self, clean: bool):
        """A group of views: each view a candidate list or None."""
        out = self.victim([])
        # A shared pool so that the texts of different views overlap, as
        # misreadings of one container do.
        pool = [self.text(12) for _ in range(self.int_in(1, 4))]
        for _ in range(self.int_in(0, 6)):
            k = self.int_in(0, 9)
            if k == 0:
                out.append(None)
            elif k == 1:
                out.append([])
            elif k == 2 and not clean:
                out.append(self.value(1))
            else:
                view = self.victim([])
                for _ in range(self.int_in(1, 5)):
                    c = self.candidate(clean)
                    if isinstance(c, tuple) and len(c) == 2 and self.chance(2):
                        c = (self.pick(pool), c[1])
                    view.append(c)
                if clean and self.chance(2):
                    view.sort(key=lambda c: -c[1] if c[1] == c[1] else 0)
                if not clean and self.chance(8):
                    view = self.victim(List(view))
                    view.hostile = self.chance(2)
                out.append(view)
        return out

    def registry(self, clean: bool):
        k = self.int_in(0, 5 if clean else 7)
        if k <= 1:
            return None
        if k == 2:
            return Registry(self, "yes")
        if k == 3:
            return Registry(self, "no")
        if k == 4:
            return Registry(self, "falsy")
        if k == 5:
            return Registry(self, "random")
        if k == 6:
            return Registry(self, "raise")
        return self.value(1)


class Registry:
    def __init__(self, gen: Gen, mode: str):
        self.mode = mode
        self.answers = [gen.chance(2) for _ in range(4)]
        self.calls = []

    def __bool__(self):
        return self.mode != "falsy"

    def is_registered(self, prefix):
        self.calls.append(prefix)
        if self.mode == "yes":
            return True
        if self.mode in ("no", "falsy"):
            return False
        if self.mode == "raise":
            boom("is_registered")
        # The same answer for the same prefix, however often it is asked.
        return self.answers[sum(map(ord, str(prefix))) % 4]
