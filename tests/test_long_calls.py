"""Long calls as the rest of a process sees them: a daemon thread inside one
when the interpreter exits, other threads waiting for their turn, Ctrl-C,
and the garbage collector looking at what a failing call was building.
Everything that could crash or hang runs in a child interpreter."""

import os

import pytest

from support import run_child, run_script

# Inputs whose calls take long enough, each a statement that binds `call`.
LONG = {
    "edit_distance of long texts": """
        from velkor import fusion
        a, b = "ab" * 200_000, "ba" * 200_000
        call = lambda: fusion.edit_distance(a, b)
    """,
    "edit_distance of long int lists": """
        from velkor import fusion
        a, b = list(range(300_000)), list(range(1, 300_001))
        call = lambda: fusion.edit_distance(a, b)
    """,
    "edit_distance item by item": """
        from velkor import fusion
        class Item:
            def __init__(self, v):
                self.v = v
            def __eq__(self, other):
                return self.v == other.v
        a, b = [Item(i % 7) for i in range(2000)], [Item(i % 5) for i in range(2000)]
        call = lambda: fusion.edit_distance(a, b)
    """,
    "decode of a long array": """
        import array
        from velkor.charset import Tokenizer
        tok, indices = Tokenizer("AB"), array.array("q", [1]) * 10_000_000
        call = lambda: tok.decode(indices)
    """,
    "can_encode of a long text": """
        from velkor.charset import Tokenizer
        tok, text = Tokenizer("AB"), "A" * 15_000_000
        call = lambda: tok.can_encode(text)
    """,
    "beam_search of a long crop": """
        import array, math
        from velkor.charset import Tokenizer
        tok = Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")
        lp = memoryview(array.array("d", [-math.log(36)] * (400 * 36))).cast("B").cast("d", (400, 36))
        call = lambda: tok.beam_search(lp, beam_width=200)
    """,
    # Batches on threads of our own: the calling thread takes the GIL back
    # every few milliseconds while they run.
    "beam_search_batch on worker threads": """
        import array, math
        from velkor.charset import Tokenizer
        tok = Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")
        lp = array.array("d", [-math.log(36)] * (64 * 40 * 36))
        lp = memoryview(lp).cast("B").cast("d", (64, 40, 36))
        call = lambda: tok.beam_search_batch(lp, beam_width=200, workers=4)
    """,
    "decode_ctc_batch on worker threads": """
        import numpy as np
        from velkor.charset import Tokenizer
        tok = Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")
        row = np.zeros(4000, np.int64)
        row[::400] = 7
        idx = np.broadcast_to(row, (16384, 4000))  # one row's memory
        call = lambda: tok.decode_ctc_batch(idx, workers=4)
    """,
    "decode_batch on worker threads": """
        import numpy as np
        from velkor.charset import Tokenizer
        tok = Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")
        row = np.zeros(4000, np.int64)
        row[::400] = 7
        idx = np.broadcast_to(row, (16384, 4000))  # one row's memory
        call = lambda: tok.decode_batch(idx, workers=4)
    """,
    "fuse_candidates calling back into Python": """
        from velkor import fusion
        fusion._spec_ok = lambda category, text, registry=None: False
        views = [[("A%07d" % i, -i / 10) for i in range(2000)] for _ in range(3)]
        call = lambda: fusion.fuse_candidates(views, "any", None, False)
    """,
    "pair_fragments": """
        from types import SimpleNamespace as F
        from velkor import merge
        frags = [F(category="owner_code", text="X", box=(i, 0, i + 9, 9)) for i in range(3000)]
        frags += [F(category="serial", text="Y", box=(i, 20, i + 9, 29)) for i in range(3000)]
        call = lambda: merge.pair_fragments(frags)
    """,
}

EXIT = """
    import threading, time
{setup}
    def work():
        while True:
            call()
    for _ in range(2):
        threading.Thread(target=work, daemon=True).start()
    time.sleep(0.5)
"""


def indented(code):
    import textwrap
    return textwrap.indent(textwrap.dedent(code), "    ")


@pytest.mark.parametrize("case", list(LONG))
def test_exit_with_daemon_threads_inside_long_calls(case, tmp_path):
    # The interpreter ends such threads when they next ask for the GIL; they
    # must not take the process down with them.
    r = run_script(EXIT.format(setup=indented(LONG[case])), tmp_path=tmp_path)
    assert r.returncode == 0, r.stderr[-2000:]
    assert "terminate" not in r.stderr


EXIT_IN_CALLBACK = """
    import threading, time
    import _testcapi
    _testcapi.run_in_subinterp("pass")  # 3.11 and 3.12 answer PyGILState_Check with 1 since
    from velkor.charset import Tokenizer

    class Value:
        def __del__(self):
            [str(i) for i in range(10)]  # runs Python code: needs the GIL

    class Stoi(dict):
        def __getitem__(self, key):
            time.sleep(0)  # the GIL let go: the thread may be ended here
            return Value()

    tok = Tokenizer("AB")
    tok.stoi = Stoi()  # the list being built owns the only reference to each Value
    def work():
        while True:
            tok.encode("A" * 100_000)
    for _ in range(4):
        threading.Thread(target=work, daemon=True).start()
    time.sleep(0.5)
"""


def test_exit_with_daemon_threads_in_callbacks_after_a_subinterpreter(tmp_path):
    # Unwound at exit inside the callback, the thread must leave the objects
    # only it owns: freeing them without the GIL would run their __del__.
    pytest.importorskip("_testcapi")
    r = run_script(EXIT_IN_CALLBACK, tmp_path=tmp_path)
    assert r.returncode == 0, r.stderr[-2000:]


TURNS = """
    import gc, json
    from support import interrupted_while_ticking
    # Built with the collector off and then left out of its counts: a
    # free-threaded build's collector walks every object each time, and the
    # millions of objects built here would take it a minute (3.13t).
    gc.disable()
{setup}
    gc.freeze()
    gc.enable()
    def calls():
        while True:
            call()
    print(json.dumps(interrupted_while_ticking(calls)))
"""

# Calls that read Python objects for seconds at these sizes, holding the GIL.
HOLDING = {
    "pair_fragments of 10,000 + 10,000": """
        from types import SimpleNamespace as F
        from velkor import merge
        frags = [F(category="owner_code", text="X", box=(i, 0, i + 9, 9)) for i in range(10_000)]
        frags += [F(category="serial", text="Y", box=(i, 20, i + 9, 29)) for i in range(10_000)]
        call = lambda: merge.pair_fragments(frags)
    """,
    "fuse_candidates summing 2 x 1,500,000": """
        from velkor import fusion
        views = [[("A%07d" % i, -i * 1e-7) for i in range(1_500_000)] for _ in range(2)]
        call = lambda: fusion.fuse_candidates(views, "container_no", None, False)
    """,
    "fuse reading and merging 3 x 1,000,000": """
        from velkor import fusion
        view = [("MSKU%06d%d" % (i, i % 10), -i * 1e-6) for i in range(1_000_000)]
        call = lambda: fusion.fuse([view, view, view], "container_no")
    """,
    "fuse_candidates voting over 30,000,000 positions": """
        from velkor import fusion
        views = [[("A" * 30_000_000, -0.1)], [("B" * 30_000_000, -0.2)]]
        call = lambda: fusion.fuse_candidates(views, "container_no", None, False)
    """,
}


@pytest.mark.parametrize("case", list(HOLDING))
def test_long_loops_let_others_run_and_answer_sigint(case, tmp_path):
    report = run_child(TURNS.format(setup=indented(HOLDING[case])), tmp_path=tmp_path,
                       timeout=120)
    assert report["interrupted"]
    # Sent after 0.3 s; answered within a few milliseconds of work (the bound
    # leaves room for a loaded machine, not for waiting out a call).
    assert report["elapsed"] < 1.5
    # Not measured under the sanitizer, whose own pauses are not ours.  The
    # bound leaves room for CI's suites side by side on a loaded machine; a
    # call that held the GIL throughout would leave a gap of a whole call
    # (over half a second for the vote).
    if not os.environ.get("VELKOR_SANITIZED"):
        assert report["longest_gap"] < 0.3


AT_THE_RECURSION_LIMIT = """
    import json, sys
{setup}
    def at_depth(n, arg):
        return at_depth(n - 1, arg) if n else call(arg)

    sys.setrecursionlimit(200)
    # The deepest point from which the call on a small input still succeeds
    # (the same code throughout: 3.11 counts a builtin's call only until
    # the call site is specialised).
    depth = 0
    while True:
        try:
            at_depth(depth + 1, small)
        except RecursionError:
            break
        depth += 1
    try:
        at_depth(depth, large)
        print(json.dumps("ok"))
    except RecursionError as e:
        print(json.dumps(repr(e)))
"""

# Each binds `call`, which runs for milliseconds on `large`, and `small`.
AT_LIMIT = {
    "decode of an iterator": """
        from velkor.charset import Tokenizer
        tok, large = Tokenizer("AB"), [1, 2] * 1_000_000
        small = large[:10]
        call = lambda indices: tok.decode(iter(indices))
    """,
    "pair_fragments": """
        from types import SimpleNamespace as F
        from velkor import merge
        large = [F(category=c, text="X", box=(i, y, i + 9, y + 9))
                 for c, y in [("owner_code", 0), ("serial", 20)] for i in range(1000)]
        small = large[999:1001]
        call = merge.pair_fragments
    """,
}


@pytest.mark.parametrize("case", list(AT_LIMIT))
def test_long_loops_at_the_recursion_limit_finish_as_short_ones(case, tmp_path):
    # Their checkpoint is a call of a Python function, with a frame of its own.
    assert run_child(AT_THE_RECURSION_LIMIT.format(setup=indented(AT_LIMIT[case])),
                     tmp_path=tmp_path) == "ok"


CHANGED_BY_A_HANDLER = """
    import json, signal
    from velkor.charset import Tokenizer
    tok = Tokenizer("AB")
    n = 20_000_000
    calls = {{
        "encode": (lambda: tok.encode("A" * n), lambda: tok.stoi.__setitem__("A", 99), 1, 99),
        "decode": (lambda: tok.decode([1] * n), lambda: tok.itos.__setitem__(1, "Z"), "A", "Z"),
    }}
    call, change, old, new = calls["{name}"]
    signal.signal(signal.SIGALRM, lambda *a: change())
    signal.setitimer(signal.ITIMER_REAL, 0.01)
    out = list(call())
    cut = out.index(new) if new in out else len(out)
    print(json.dumps([cut < len(out), out[:cut] == [old] * cut, out[cut:] == [new] * (n - cut)]))
"""


@pytest.mark.parametrize("name", ["encode", "decode"])
def test_a_dictionary_changed_during_a_long_call_serves_the_rest(name, tmp_path):
    # As the interpreter's loop over the items would: the old values up to
    # the change, the new ones after it.
    assert run_child(CHANGED_BY_A_HANDLER.format(name=name), tmp_path=tmp_path) == [True] * 3


GC_DURING_ERROR = """
    import gc, sys
    from velkor.charset import Tokenizer
    n = int(sys.argv[1])
    tok, text = Tokenizer("AB"), "A" * (n - 1) + "?"
    grabbed = []

    def grab(phase, info):
        # What a debugger or a memory profiler does: look at every list.
        if phase == "start":
            grabbed.extend(o[-1] for o in gc.get_objects() if type(o) is list and len(o) == n)

    class C:
        pass

    gc.callbacks.append(grab)
    hold = [(i,) for i in range(5000)]  # no 1-tuple left to reuse: the error's allocates
    failures = 0
    for _ in range(5):
        gc.set_threshold(1)
        gc.collect()
        c = C()  # one tracked allocation: the error's tuple is the second
        try:
            tok.encode(text)
        except KeyError:
            failures += 1
        gc.set_threshold(700)
    print(failures)
"""


@pytest.mark.parametrize("n", [1000, 70_000])
def test_collector_never_sees_a_failing_encode_half_built(n, tmp_path):
    r = run_script(GC_DURING_ERROR, n, tmp_path=tmp_path)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == ["5"]
