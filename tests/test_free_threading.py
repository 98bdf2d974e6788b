"""Many threads at once, with the GIL off where the interpreter is built
without it: readers sharing tokenizers and fusion inputs while other threads
change the very lists and dicts being read.  Each reader's result must be
one that some order of the reader's call and the writers' changes could
give, and nothing may crash or raise what such an order would not."""

import queue
import subprocess
import sys
import sysconfig
import threading
import time

import pytest

from velkor import fusion, merge
from velkor.charset import Tokenizer

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

SET = "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"


@pytest.mark.skipif(not FREE_THREADED, reason="a build with the GIL")
def test_importing_every_module_leaves_the_gil_off():
    code = ("import sys\n"
            "import velkor.charset, velkor.exif, velkor.fusion, velkor.iso6346, velkor.merge,"
            " velkor.topics\n"
            "print(sys._is_gil_enabled())\n")
    env = {k: v for k, v in __import__("os").environ.items() if k != "PYTHON_GIL"}
    r = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True,
                       text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False"]
    assert r.stderr == ""


def run_threads(readers, writers, seconds=1.0):
    """Runs every reader and writer in threads of their own until `seconds`
    have passed; readers return a list of failures.  Returns them all."""
    stop = threading.Event()
    failures: list[str] = []
    start = threading.Barrier(len(readers) + len(writers))

    def read(fn):
        start.wait()
        while not stop.is_set():
            failures.extend(fn())

    def write(fn):
        start.wait()
        while not stop.is_set():
            fn()

    threads = [threading.Thread(target=read, args=(f,)) for f in readers]
    threads += [threading.Thread(target=write, args=(f,)) for f in writers]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return failures


def test_tokenizers_shared_while_their_lists_and_dicts_change():
    np = pytest.importorskip("numpy")
    tok = Tokenizer(SET)
    frames = [29, 29, 0, 15, 23, 23, 30, 0, 4, 2, 2, 1, 9, 3, 6, 0, 3] * 40
    full = tok.decode_ctc(frames)
    shared = list(frames)       # cleared and refilled by a writer
    array = np.array(frames, dtype=np.int64)
    text = full * 3

    def refill():
        shared.clear()
        shared.extend(frames)

    def touch_dicts():
        # Equal contents, each a change the tables must notice.
        tok.itos[29] = tok.itos[29]
        tok.stoi["T"] = tok.stoi["T"]
        tok.itos = dict(tok.itos)

    def read():
        bad = []
        for _ in range(20):
            got = tok.decode_ctc(shared)
            # Iterating a list that is being cleared stops early: a prefix.
            if not full.startswith(got):
                bad.append(f"decode_ctc of a changing list gave {got[:40]!r}")
            if tok.decode_ctc(array) != full:
                bad.append("decode_ctc of an array")
            if tok.decode(frames) != tok.decode(array):
                bad.append("decode")
            if tok.encode(text) != [tok.stoi[c] for c in text] or not tok.can_encode(text):
                bad.append("encode")
        return bad

    failures = run_threads([read] * 16, [refill, touch_dicts])
    assert not failures, failures[:5]


def test_fusion_inputs_shared_while_they_change():
    views = [[("MSKU2666542", -0.08), ("MSKU2666S42", -2.90)],
             [("MSKU2666S42", -0.62), ("MSKU2666542", -0.81)],
             None,
             [("M5KU2666542", -0.55), ("MSKU2666542", -1.10)]]
    want = fusion.fuse_candidates(views, "container_no")
    # A fifth view that comes and goes, and candidates replaced by equals.
    extra = [("MSKU2666542", -0.3)]
    with_extra = fusion.fuse_candidates(views + [extra], "container_no")
    changing = [list(v) if v else v for v in views]

    class F:
        def __init__(self, category, box):
            self.category, self.text, self.box = category, "", box

    fragments = [F("owner_code", [0, 0, 10, 10]), F("serial", [0, 20, 10, 30]),
                 F("owner_code", [100, 0, 110, 10]), F("serial", [100, 20, 110, 30])]
    pairs = [(a, b) for a, b in merge.pair_fragments(fragments)]

    def come_and_go():
        changing.append(extra)
        changing.pop()

    def replace_equals():
        for v in changing:
            if v:
                v[0] = tuple(v[0])
        for f in fragments:
            f.box[:] = list(f.box)

    fused = {fusion.fuse(views, "container_no"), fusion.fuse(views + [extra], "container_no")}

    def read():
        bad = []
        for _ in range(50):
            got = fusion.fuse_candidates(changing, "container_no")
            if got != want and got != with_extra:
                bad.append(f"fuse_candidates gave {got!r}")
            # fuse reads every view once, at the start: it fuses the views
            # as they stood with the fifth or without it.
            got = fusion.fuse(changing, "container_no")
            if got not in fused:
                bad.append(f"fuse gave {got!r}")
            if not fusion.has_consensus(changing):
                bad.append("has_consensus")
            if fusion.edit_distance(changing[0][0][0], changing[1][0][0]) != 1:
                bad.append("edit_distance")
            if merge.pair_fragments(fragments) != pairs:
                bad.append("pair_fragments")
        return bad

    failures = run_threads([read] * 16, [come_and_go, replace_equals])
    assert not failures, failures[:5]


# ---------------------------------------------------------------------------
# Each thread keeps the tables it uses; what it keeps must follow the
# dictionaries whatever thread changes them, and go when the thread does.


@pytest.mark.parametrize("change", [
    lambda t: (t.stoi.__setitem__("A", 5), t.itos.__setitem__(1, "Q")),
    lambda t: (setattr(t, "stoi", {**t.stoi, "A": 5}), setattr(t, "itos", {**t.itos, 1: "Q"})),
    lambda t: (t.stoi.clear(), t.stoi.update({"A": 5, "B": 2}),
               t.itos.clear(), t.itos.update({1: "Q", 2: "B"})),
], ids=["item", "rebound", "refilled"])
def test_a_thread_sees_changes_another_made_to_the_tables_it_keeps(change):
    t = Tokenizer("AB")
    jobs, answers = queue.Queue(), queue.Queue()

    def results():
        return t.encode("AB"), t.decode_ctc([1, 1, 2]), t.decode(bytes([1])), t.can_encode("A")

    def worker():
        while jobs.get():
            answers.put(results())

    th = threading.Thread(target=worker)
    th.start()
    try:
        before = ([1, 2], "AB", "A", True)
        assert results() == before
        jobs.put(True)
        assert answers.get(timeout=30) == before
        change(t)
        after = ([5, 2], "QB", "Q", True)
        jobs.put(True)
        assert answers.get(timeout=30) == after
        assert results() == after
    finally:
        jobs.put(False)
        th.join()


def test_tables_a_thread_kept_go_with_it():
    t = Tokenizer("AB")
    value = int("1" * 30)  # an object of its own, counted by every table that holds it
    t.stoi["A"] = value
    t.encode("AB")     # one table holds it now
    held = sys.getrefcount(value)
    for _ in range(20):
        th = threading.Thread(target=t.encode, args=("AB",))
        th.start()
        th.join()
    t.stoi["B"] = 3    # every table made so far is stale
    t.encode("B")      # and the cache's own is replaced
    assert sys.getrefcount(value) == held
    assert t.encode("AB") == [value, 3]
