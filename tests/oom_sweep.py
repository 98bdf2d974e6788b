"""Fails each allocation of an import or a call in turn and checks what follows.

Run by test_out_of_memory.py in a child process, one per module, because a
fault of the kind it looks for may take the process down:

    python oom_sweep.py MODULE import|calls            lists the cases
    python oom_sweep.py MODULE import|calls CASE [N [STOP]]
                                                   sweeps one, from N (to STOP)

For a case (the fresh import of velkor.MODULE, or one call from the table
of tests/calls.py) it sets `_testcapi.set_nomemory(n, n + 1)` for
n = 0, 1, 2, ... so that exactly the (n + 1)-th allocation fails, and requires the
case to succeed with its ordinary result or to raise MemoryError (or the
exception it raises anyway); after each attempt the module must still work.
The sweep of a case ends at the first n where failing every allocation from
the n-th on still gives the ordinary result: the case allocates no more.

    python oom_sweep.py --serve FD                 forks a child per request

With --serve it imports everything once and then, for each request on the
Unix socket FD ({"id": ID, "args": [the arguments above]}, with the child's
stdout and stderr as two file descriptors), forks a child that runs as the
command line would and ends through the interpreter's ordinary exit.  It
answers {"id": ID, "pid": PID} at once, with a pidfd of the child (which
signals it safely however late, where its pid may already be another
process's), and {"id": ID, "status": STATUS} (as subprocess's returncode)
when the child has ended.  Each case still gets a process of its own,
without paying for an interpreter's start and these imports every time
(most of a child's life on a case of a few points).

Output, one line each (written unbuffered, so that a crash leaves the last
attempt on record):

    try CASE N          before an attempt
    bad CASE N TEXT     an outcome that is neither of the allowed ones
    done CASE POINTS    the case's sweep ended after POINTS failure points
"""

from __future__ import annotations

import gc
import importlib
import os
import sys
import tempfile
import textwrap

import _testcapi

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# Everything the modules import, and what the checks use, is loaded before
# the first failure is injected: the sweep is about our code, not about the
# first import of the standard library.  The patterns the modules compile
# are compiled once here, so that their compile is a look-up in re's cache
# rather than a run of the regular-expression parser, whose own allocation
# faults are the interpreter's (sre_parse turns some into other errors).
import array  # noqa: E402,F401
import collections  # noqa: E402,F401
import dataclasses  # noqa: E402,F401
import inspect  # noqa: E402,F401
import math  # noqa: E402,F401
import pickle  # noqa: E402
import re  # noqa: E402
import types  # noqa: E402

import numpy  # noqa: E402,F401

import velkor  # noqa: E402
from velkor import charset, exif, fusion, iso6346, merge, topics  # noqa: E402,F401

re.compile("[0-9]{6,7}")
re.compile("([^-]+-[^-]+)")

import calls as rel  # noqa: E402

MODULES = ("charset", "exif", "fusion", "iso6346", "merge", "topics")
CAP = 100_000
WINDOW = 1000  # failure points of one case before the sweep gives up on it


def say(*parts) -> None:
    os.write(1, (" ".join(str(p) for p in parts) + "\n").encode("utf-8", "backslashreplace"))


BOX: list = [None, None]


def attempt(fn, n: int, stop: int) -> None:
    """fn() with allocations n + 1 to stop failing (set_nomemory counts
    allocations from 1 and fails those after `start`, up to `stop`);
    its result or exception lands in BOX."""
    BOX[0] = BOX[1] = None
    _testcapi.set_nomemory(n, stop)
    try:
        BOX[0] = fn()
    except BaseException as e:  # noqa: BLE001 - every outcome is judged below
        BOX[1] = e
    finally:
        _testcapi.remove_mem_hooks()


def describe(e: BaseException) -> str:
    # The exception and its chain only: walking a traceback made while
    # allocations failed is not safe on every interpreter (see
    # test_out_of_memory.py).
    parts = []
    while e is not None and len(parts) < 4:
        tb, where = e.__traceback__, "?"
        while tb is not None:
            where = tb.tb_frame.f_code.co_filename
            tb = tb.tb_next
        parts.append(f"{type(e).__name__}: {e} [in {where}]")
        e = e.__cause__ or e.__context__
    return " <- ".join(parts).replace("\n", " | ")


class Case:
    """What to run, how to compare its result, and what must hold after."""

    def __init__(self, name, run, expect=None, canon=lambda r: r, after=None,
                 also_ok=lambda r: False):
        self.name, self.run, self.expect, self.canon = name, run, expect, canon
        self.after, self.also_ok = after, also_ok
        self.prepare = lambda: None

    def judge(self, want) -> str | None:
        """None when BOX holds an allowed outcome, else what is wrong."""
        result, exc = BOX
        if exc is not None:
            if isinstance(exc, MemoryError) and type(exc) is MemoryError:
                return None
            if self.expect is not None and isinstance(exc, self.expect):
                return None
            return describe(exc)
        if self.expect is not None:
            return f"returned {result!r} instead of raising {self.expect.__name__}"
        got = self.canon(result)
        if got == want or self.also_ok(got):
            return None
        return f"returned {got!r} instead of {want!r}"

    def ordinary_outcome(self, want) -> bool:
        """Whether BOX holds what the case gives with nothing failing."""
        result, exc = BOX
        if self.expect is not None:
            return isinstance(exc, self.expect) and not isinstance(exc, MemoryError)
        return exc is None and self.canon(result) == want

    def ordinary(self):
        """The outcome with no failure injected."""
        self.prepare()
        try:
            r = self.run()
        except BaseException as e:  # noqa: BLE001
            if self.expect is None or not isinstance(e, self.expect):
                raise
            return None
        if self.expect is not None:
            raise AssertionError(f"{self.name}: did not raise {self.expect.__name__}")
        return self.canon(r)


def sweep(case: Case, first: int = 0, stop: int = CAP) -> None:
    want = case.ordinary()
    if case.after:
        case.after(None)
    n = first
    while n < stop:
        say("try", case.name, n)
        case.prepare()
        attempt(case.run, n, n + 1)
        unharmed = case.ordinary_outcome(want)
        wrong = case.judge(want)
        if wrong is None and case.after and BOX[1] is None:
            try:
                case.after(BOX[0])
            except BaseException as e:  # noqa: BLE001
                wrong = "broken afterwards: " + describe(e)
        if wrong is None:
            # Whatever happened, the next ordinary run gives what the first did.
            BOX[0] = BOX[1] = None
            try:
                again = case.ordinary()
            except BaseException as e:  # noqa: BLE001
                wrong = "broken afterwards: " + describe(e)
            else:
                if again != want:
                    wrong = f"afterwards {again!r} instead of {want!r}"
        if wrong is not None:
            say("bad", case.name, n, wrong)
        elif unharmed:
            # Did the call still allocate past this point?  (Not with every
            # later allocation failing: the interpreter cannot unwind an
            # exception then, and loops.)
            case.prepare()
            attempt(case.run, n, n + WINDOW)
            if case.ordinary_outcome(want):
                break
        n += 1
        if n % 64 == 0:
            # Dropped modules and their functions form cycles; freeing them
            # now and then runs their teardown too.
            gc.collect()
    say("done", case.name, n)


# ------------------------------------------------------------------ imports

def drop_velkor() -> None:
    # The import system's per-module locks are its own Python objects; an
    # allocation failing inside them (creating the lock, appending to its
    # count) leaves a lock that the next import of the same name waits on
    # forever.  Each attempt starts from new locks, as a new process would.
    importlib._bootstrap._module_locks.clear()
    importlib._bootstrap._blocking_on.clear()
    for key in [k for k in sys.modules if k.startswith("velkor.")]:
        del sys.modules[key]
        if hasattr(velkor, key[7:]):
            delattr(velkor, key[7:])


class Prefix:
    """A registry that knows exactly one owner code, asked by prefix."""

    def is_registered(self, prefix):
        return prefix == "TEMU"


def check_module(name: str, names: list[str]):
    use = textwrap.dedent(rel.USE[name])

    def after(mod):
        if mod is None:
            return
        assert sorted(vars(mod)) == names, sorted(set(names) ^ set(vars(mod)))
        exec(use, {"__name__": "oom_check"})
        if name == "fusion":
            assert mod._spec_ok("container_no", "TEMU3108252", Prefix()) is True
    return after


def import_case(name: str) -> Case:
    drop_velkor()
    mod = importlib.import_module("velkor." + name)
    names = sorted(vars(mod))
    case = Case(f"import:{name}", lambda: importlib.import_module("velkor." + name),
                canon=lambda m: m is not None, after=check_module(name, names))
    case.prepare = drop_velkor
    return case


# -------------------------------------------------------------------- calls

def module_of(fn, args) -> str:
    """The module a CALLS entry exercises."""
    for obj in (fn, getattr(fn, "__self__", None), *args):
        mod = getattr(obj, "__module__", None) or ""
        if isinstance(obj, charset.Tokenizer) or mod == "velkor.charset":
            return "charset"
        if mod.startswith("velkor."):
            return mod[7:]
    if fn is rel.fuse or fn is rel.fuse_views:
        return "fusion"
    return ""


def canon(r):
    if isinstance(r, charset.Tokenizer):
        return ("Tokenizer", r.charset, r.stoi, r.itos)
    return r


def call_cases(name: str) -> list[Case]:
    cases = []
    for cid, fn, args, expect in rel.CALLS:
        mod = module_of(fn, args)
        if not mod and cid.startswith(("decode", "beam", "from_labels")):
            mod = "charset"
        if not mod:
            raise AssertionError(f"which module does {cid!r} call?")
        if mod != name:
            continue
        # location turns every Exception, MemoryError too, into None.
        also = (lambda r: r is None) if fn is exif.location else (lambda r: False)
        cases.append(Case(cid, (lambda fn=fn, args=args: fn(*args)), expect, canon,
                          also_ok=also))
    cases += EXTRA.get(name, [])
    return cases


def extra_cases() -> dict[str, list[Case]]:
    root = tempfile.mkdtemp(prefix="velkor-oom-")
    with open(os.path.join(root, "charset.txt"), "w", encoding="utf-8") as f:
        f.write("A\nB\n\nC D\n")
    path = os.path.join(root, "charset.txt")
    tok = charset.Tokenizer
    fn = fusion.fuse_candidates
    short = types.SimpleNamespace(category="owner_code", box=(1, 2))
    return {
        "charset": [
            Case("from_file", lambda: tok.from_file(path), canon=canon),
            Case("from_dataset", lambda: tok.from_dataset(root), canon=canon),
            # Keyword-only parameters of the native function type.
            Case("keyword-only", lambda: rel.TOK.decode_ctc_batch([[1, 2]], workers=1)),
            Case("keyword-only as positional",
                 lambda: rel.TOK.decode_ctc_batch([[1]], None, 1), TypeError),
            Case("kwdefaults", lambda: tok.beam_search_batch.__kwdefaults__),
            Case("keyword-only signature", lambda: str(inspect.signature(tok.decode_batch))),
            Case("keyword-only text_signature", lambda: tok.beam_search_batch.__text_signature__),
        ],
        "fusion": [
            # The native function type's own protocol, shared by every module.
            Case("keywords", lambda: fusion.edit_distance(b="abd", a="abc")),
            Case("keyword unknown", lambda: fusion.edit_distance(a="x", c="y"), TypeError),
            Case("keyword twice", lambda: fusion.edit_distance("x", a="y"), TypeError),
            Case("too many", lambda: fusion.edit_distance("x", "y", "z"), TypeError),
            Case("missing", lambda: fn(), TypeError),
            Case("signature", lambda: str(inspect.signature(fn))),
            Case("text_signature", lambda: fn.__text_signature__),
            Case("annotations", lambda: fn.__annotations__),
            Case("repr", lambda: repr(fn)),
            Case("pickle", lambda: pickle.loads(pickle.dumps(fn)) is fn),
            Case("method", lambda: charset.Tokenizer("AB").encode("BA")),
        ],
        "merge": [
            # The errors that carry a note on what to pass: the note's own
            # allocations may fail too.
            Case("argument note", lambda: merge.merge_owner_serial(None, "3108252"), TypeError),
            Case("box note", lambda: merge._center((1, 2)), IndexError),
            Case("fragment box note", lambda: merge.pair_fragments(
                [short, types.SimpleNamespace(category="serial", box=(0, 0, 1, 1))]), IndexError),
            Case("order box note", lambda: merge.order_fragment(short, short), IndexError),
        ],
    }


def serve(fd: int) -> None:
    import json
    import selectors
    import signal
    import socket

    sock = socket.socket(fileno=fd)
    sel = selectors.DefaultSelector()
    sel.register(sock, selectors.EVENT_READ)
    children: dict[int, tuple[int, int]] = {}  # pidfd -> (pid, request id)
    while True:
        for key, _ in sel.select():
            if key.fileobj is not sock:
                pid, rid = children.pop(key.fd)
                sel.unregister(key.fd)
                os.close(key.fd)
                _, status = os.waitpid(pid, 0)
                sock.send(json.dumps({"id": rid,
                                      "status": os.waitstatus_to_exitcode(status)}).encode())
                continue
            msg, fds, _, _ = socket.recv_fds(sock, 1 << 16, 2)
            if not msg:
                # The harness has gone: nothing is left to judge what still runs.
                for pidfd, (pid, _) in children.items():
                    try:
                        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
                    except ProcessLookupError:
                        pass  # it has just ended
                    os.waitpid(pid, 0)
                return
            request = json.loads(msg)
            pid = os.fork()
            if pid == 0:
                sel.close()
                sock.close()
                for pidfd in children:
                    os.close(pidfd)
                os.dup2(fds[0], 1)
                os.dup2(fds[1], 2)
                for f in fds:
                    os.close(f)
                sys.argv[1:] = request["args"]
                # Out of the loop and through the interpreter's own exit, as
                # the command line's process would end.
                raise SystemExit(main())
            for f in fds:
                os.close(f)
            pidfd = os.pidfd_open(pid)
            children[pidfd] = (pid, request["id"])
            sel.register(pidfd, selectors.EVENT_READ)
            socket.send_fds(sock, [json.dumps({"id": request["id"], "pid": pid}).encode()],
                            [pidfd])


def main() -> None:
    global EXTRA
    name, what = sys.argv[1], sys.argv[2]
    EXTRA = extra_cases()
    cases = [import_case(name)] if what == "import" else call_cases(name)
    if len(sys.argv) == 3:
        for case in cases:
            say("case", case.name)
        say("end")
        return
    wanted = sys.argv[3]
    first, stop = (list(map(int, sys.argv[4:6])) + [0, CAP][len(sys.argv[4:6]):])[:2]
    gc.disable()
    for case in cases:
        if case.name == wanted:
            sweep(case, first, stop)
    say("end")


EXTRA: dict[str, list[Case]] = {}

if __name__ == "__main__":
    if sys.argv[1] == "--serve":
        serve(int(sys.argv[2]))
    else:
        main()
