"""edit_distance kernels against the two-row table: band and block
boundaries, every storage width, the bounded kernel behind the consensus
gate, the sequences that take the fast paths, and long calls (memory, the
GIL, signals, lengths that lie)."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
from fractions import Fraction

import pytest

import reference
from velkor import fusion
from support import sigint_raises

two_row = reference.edit_distance

ALPHABETS = {
    "dna": "ACGT",
    "latin": "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
    "latin-1": "a\xe9\xff\x00",
    "hangul": "".join(chr(0xAC00 + i) for i in range(40)),
    "astral": "a\U0001F6A2\U0001F6A3\U0010FFFF",
    "surrogates": "\ud800\udfffa\udc00",
    "mixed": "a\xe9\u0100\uffff\U00010000",
}


def mutate(rng, s, edits, alphabet):
    s = list(s)
    for _ in range(edits):
        i = rng.randrange(len(s) + 1)
        op = rng.randrange(3)
        if op == 0:
            s.insert(i, rng.choice(alphabet))
        elif op == 1 and i < len(s):
            del s[i]
        elif i < len(s):
            s[i] = rng.choice(alphabet)
    return "".join(s)


def pairs(seed, count):
    """Lengths around 64 * k and edit counts around the band widths the
    kernels try, unrelated texts among them."""
    rng = random.Random(seed)
    for _ in range(count):
        name = rng.choice(sorted(ALPHABETS))
        alphabet = ALPHABETS[name]
        n = max(1, 64 * rng.randrange(1, 6) + rng.randrange(-2, 3))
        a = "".join(rng.choice(alphabet) for _ in range(n))
        if rng.random() < 0.2:
            b = "".join(rng.choice(alphabet) for _ in range(rng.randrange(1, n + 70)))
        else:
            b = mutate(rng, a, rng.choice([1, 2, 31, 32, 63, 64, 65, 96, 128, 129, n // 2]), alphabet)
        yield a, b


@pytest.mark.parametrize("seed", range(6))
def test_equals_the_two_row_table_across_band_and_block_boundaries(seed):
    for a, b in pairs(seed, 25):
        d = two_row(a, b)
        assert fusion.edit_distance(a, b) == d, (a, b)
        assert fusion.edit_distance(b, a) == d, (a, b)


def consensus_within(a, b, limit):
    # An exact ratio makes the gate's limit exactly `limit`.
    return fusion.has_consensus([[(a, 0.0)], [(b, 0.0)]], Fraction(limit, len(a)))


@pytest.mark.parametrize("seed", range(4))
def test_the_bounded_kernel_is_min_of_distance_and_limit_plus_one(seed):
    rng = random.Random(100 + seed)
    for a, b in pairs(100 + seed, 20):
        d = two_row(a, b)
        for limit in {1, max(1, d - 1), max(1, d), d + 1, rng.randrange(1, 2 * d + 3)}:
            assert consensus_within(a, b, limit) == (d <= limit), (a, b, limit)


def test_the_gate_of_fuse_candidates_over_long_views():
    rng = random.Random(7)
    a = "".join(rng.choice("ACGT") for _ in range(3000))
    near, far = mutate(rng, a, 40, "ACGT"), "".join(rng.choice("ACGT") for _ in range(3000))
    assert fusion.has_consensus([[(a, 0.0)], [(near, 0.0)]], 0.05)
    assert not fusion.has_consensus([[(a, 0.0)], [(far, 0.0)]], 0.05)
    assert fusion.fuse_candidates([[(a, -0.1)], [(far, -0.2)]], None, max_ratio=0.05)[3] == "no_consensus"


def known_far(m, replaced, extra, seed):
    """Texts whose distance is known without the table: `a` has m distinct
    characters, `b` replaces some of them (the first and last among them)
    and appends others with characters `a` lacks, so nothing longer than the
    kept characters is common and the distance is replaced + extra."""
    rng = random.Random(seed)
    a = [chr(c) for c in range(33, 127)] + [chr(0x20000 + i) for i in range(m - 94)]
    rng.shuffle(a)
    positions = {0, m - 1} | set(rng.sample(range(1, m - 1), replaced - 2))
    fresh = iter(chr(0x30000 + i) for i in range(replaced + extra))
    b = [next(fresh) if i in positions else c for i, c in enumerate(a)]
    b += [next(fresh) for _ in range(extra)]
    return "".join(a), "".join(b), replaced + extra


# Wide patterns too rich for dense rows over the whole pattern take stripes
# of 4,096 rows: lengths at and around stripe edges, and either side of the
# point where the dense rows stop fitting (about 11,600 distinct characters
# at or above 256).
@pytest.mark.parametrize("m,replaced,extra", [
    (11_500, 9_000, 0), (11_700, 9_000, 3), (12_287, 6_000, 1), (12_288, 11_000, 0),
    (12_289, 8_000, 64), (16_384, 12_000, 4_097),
])
def test_long_rich_wide_texts_far_apart(m, replaced, extra):
    a, b, d = known_far(m, replaced, extra, seed=m)
    assert fusion.edit_distance(a, b) == d
    assert fusion.edit_distance(b, a) == d
    for limit in (d - 1, d):
        assert consensus_within(a, b, limit) == (d <= limit)


class PlainSub(str):
    pass


class OwnIter(str):
    def __iter__(self):
        return iter(str(self)[::-1])


class OwnLen(str):
    def __len__(self):
        return 1


@pytest.mark.parametrize("a,b", [
    (PlainSub("kitten"), "sitting"),
    ("abcdef" * 30, PlainSub("abdcef" * 30)),
    (OwnIter("abc"), "cba"),                         # its own iteration decides
    (OwnLen("abc"), "a"),                            # its own length decides
    ([1, 2, 3, 4] * 40, (1, 3, 4, 2) * 40),
    ([1, "1", 2 ** 70, -5] * 20, [2 ** 70, 1, -5, "1"] * 20),
    (["AB", "C", "é", "가"], ["AB", "D", "가"]),
    ([True, 2], [1, 2]),                             # True == 1: the generic path
    ([1.0, 2], [1, 2]),
    ([1, 2], "ab"),
    ([], (1,)),
])
def test_other_sequences_follow_python_equality(a, b):
    def outcome(f, x, y):
        try:
            return f(x, y)
        except Exception as e:
            return type(e)

    assert outcome(fusion.edit_distance, a, b) == outcome(two_row, a, b)
    assert outcome(fusion.edit_distance, b, a) == outcome(two_row, b, a)


def test_numpy_str_is_compared_by_code_points():
    np = pytest.importorskip("numpy")
    a = np.str_("UACU8365635" * 900)
    b = np.str_("UACU8361635" * 900)
    t0 = time.perf_counter()
    assert fusion.edit_distance(a, b) == 900
    assert time.perf_counter() - t0 < 0.5


def test_long_int_lists_take_the_kernels():
    rng = random.Random(3)
    a = [rng.randrange(10 ** 6) for _ in range(50_000)]
    b = list(a)
    b[10], b[40_000] = -1, -2
    text_a, text_b = "".join(map(chr, (x + 1 for x in a))), "".join(chr(x + 1) if x >= 0 else "\0" for x in b)
    assert fusion.edit_distance(a, b) == fusion.edit_distance(text_a, text_b) == 2


def run_child(code):
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_memory_of_long_wide_texts_stays_linear():
    out = run_child("""
        import random
        from velkor import fusion

        def hwm():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) * 1024

        rng = random.Random(1)
        a = "".join(chr(0xAC00 + rng.randrange(11172)) for _ in range(100_002))
        b = a[:500] + "x" + a[501:70_000] + a[70_001:]
        before = hwm()
        d = fusion.edit_distance(a, b)
        gate = fusion.has_consensus([[(a, 0.0)], [(b, 0.0)]])
        print(d, gate, hwm() - before)
    """)
    d, gate, grown = out.split()
    assert (d, gate) == ("2", "True")
    assert int(grown) < 64 << 20


def unrelated(n, seed=0):
    rng = random.Random(seed)
    alphabet = "".join(chr(c) for c in range(33, 127))
    return ("".join(rng.choice(alphabet) for _ in range(n)),
            "".join(rng.choice(alphabet) for _ in range(n)))


def long_lists(kind, n):
    """Lists whose items alone take a while to map to ids."""
    return [kind(i) for i in range(n)], [kind(i + n) for i in range(n)]


LONG_CALLS = [
    pytest.param(lambda: unrelated(300_000), id="str"),
    pytest.param(lambda: [[float(x) for x in range(8000)], [float(-x) for x in range(8000)]],
                 id="generic"),
    pytest.param(lambda: long_lists(str, 1_000_000), id="str-list"),
    pytest.param(lambda: long_lists(int, 3_000_000), id="int-list"),
]


@pytest.mark.parametrize("args", LONG_CALLS)
def test_sigint_interrupts_a_long_call_promptly(args):
    # The generic path holds the GIL throughout, so the signal comes from
    # another process rather than from a thread of this one.
    a, b = args()
    with sigint_raises():
        killer = subprocess.Popen(["sh", "-c", f"sleep 0.2; kill -INT {os.getpid()}"])
        start = time.perf_counter()
        returned = False
        try:
            with pytest.raises(KeyboardInterrupt):
                fusion.edit_distance(a, b)
                returned = True
                time.sleep(2)  # takes the signal when the call was not interrupted
            elapsed = time.perf_counter() - start
        finally:
            killer.wait()
    assert not returned
    assert elapsed < 0.45
    # Nothing is left behind: the next call works.
    assert fusion.edit_distance("kitten", "sitting") == 3


@pytest.mark.parametrize("args", [
    pytest.param(lambda: unrelated(120_000, seed=1), id="str"),
    pytest.param(lambda: [[float(x) for x in range(4000)], [float(-x) for x in range(4000)]],
                 id="generic"),
    pytest.param(lambda: long_lists(str, 300_000), id="str-list"),
])
def test_other_threads_run_during_a_long_call(args):
    a, b = args()
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    time.sleep(0.01)
    start = time.perf_counter()
    fusion.edit_distance(a, b)
    end = time.perf_counter()
    stop.set()
    t.join()
    during = [x for x in ticks if start <= x <= end]
    assert end - start < 0.05 or len(during) > 5


class Liar:
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __iter__(self):
        return iter("ab")


@pytest.mark.parametrize("n,exc", [(2 ** 60 - 1, MemoryError), (2 ** 62, MemoryError),
                                   (sys.maxsize, MemoryError), (2 ** 63, OverflowError)])
def test_lengths_that_lie_fail_as_the_interpreter_would(n, exc):
    with pytest.raises(exc):
        fusion.edit_distance("x", Liar(n))
