"""Every allocation of every module import and of one call of every public
function, failed in turn: each gives its ordinary result or MemoryError,
never a crash, SystemError or a half-built module, and everything still
works afterwards.  The sweep itself is oom_sweep.py, run in child processes
(one per case, many at once) because a fault may kill the process.
"""

from __future__ import annotations

import json
import os
import re
import signal
import socket
import subprocess
import sys
import sysconfig
import threading
import time

import pytest

pytest.importorskip("_testcapi")
import _testcapi  # noqa: E402

if not hasattr(_testcapi, "set_nomemory"):  # pragma: no cover
    pytest.skip("this interpreter's _testcapi cannot fail allocations", allow_module_level=True)

if os.environ.get("VELKOR_SANITIZED"):  # pragma: no cover
    pytest.skip("the sanitizer build allocates through its own runtime", allow_module_level=True)

HERE = os.path.dirname(os.path.abspath(__file__))
SWEEP = os.path.join(HERE, "oom_sweep.py")
MODULES = ("charset", "exif", "fusion", "iso6346", "merge", "topics")

# Outcomes that are the interpreter's own faults, by the text of the report.
# Each was reproduced without any of our modules loaded.
INTERPRETER = [
    # The import system's module lock: _thread raises RuntimeError, not
    # MemoryError, when it cannot allocate a lock (importlib._bootstrap,
    # _ModuleLock.__init__).
    re.compile(r"^import:\w+ \d+ RuntimeError: can't allocate lock"),
    # The evaluation loop loses the exception it is unwinding when the frame
    # object for the traceback cannot be allocated, and reports its own
    # SystemError: `len(5)`, `int("x")` and `{}[[]]` called from a lambda do
    # the same (3.11 to 3.13).  A native function that returned NULL without
    # an exception is reported differently ("returned NULL without setting
    # an exception").
    re.compile(r"^[\w :-]+ \d+ SystemError: error return without exception set"),
    # io's buffered reader raises RuntimeError when it cannot allocate its
    # lock (open() in Tokenizer.from_file).
    re.compile(r"^[\w :-]+ \d+ RuntimeError: can't allocate read lock"),
    # pickle reports any failed import of the function's module (here: a
    # MemoryError it drops) as PicklingError.
    re.compile(r"^[\w :-]+ \d+ PicklingError: Can't pickle .*: import of module .* failed"),
]

# Python functions of the tests and the standard library (a registry that
# raises, os.path.basename) lose their exception the same way when called
# from native code; the interpreter's check of the call then names them.
LOST = re.compile(r"SystemError: <function ([\w.<>]+) at 0x[0-9a-f]+> returned NULL without")

# Crashes that are the interpreter's.  Under failed allocations a Python
# function called from native code can corrupt the evaluation loop's frame
# memory, and the process crashes later, often inside the standard
# library's Python code: the sweep goes on in a new process from the next
# point.  A crash anywhere else counts as ours unless a control below, using
# the standard library alone, crashes the same way on this interpreter.
# The import system's frames do not count: an extension module's exec
# crashing runs under them.
INTERPRETER_CRASH = re.compile(
    r'most recent call first\):\n  File "(<frozen (?!importlib)[\w.]+>|'
    + re.escape(os.path.dirname(os.__file__)) + r'[/\\](?!importlib)[^"]+)"')

_SWEEP_PRELUDE = """
import _testcapi, gc, sys
gc.disable()
def sweep(fn, points, prepare=lambda: None):
    for n in range(points):
        prepare()
        _testcapi.set_nomemory(n, n + 1)
        try:
            fn()
        except BaseException:
            pass
        finally:
            _testcapi.remove_mem_hooks()
        fn()
        if n % 64 == 0:
            gc.collect()
def fail_each(fn, points):
    # As sweep() does, without its checking call in between: 3.13.15t's heap
    # shows the damage later, in the allocations of allocate_lists().  (Not
    # one helper for both: a frame more in sweep() and 3.13.0 no longer
    # crashes in the generator control.)
    for n in range(points):
        _testcapi.set_nomemory(n, n + 1)
        try:
            fn()
        except BaseException:
            pass
        finally:
            _testcapi.remove_mem_hooks()
def allocate_lists(count=100_000):
    keep = []
    for i in range(count):
        keep.append([None] * 4)
        if i % 1000 == 0:
            keep = keep[-100:]
"""

CONTROLS = {
    # Importing an extension module of the standard library afresh (3.13.0
    # crashes in _json's and _bisect's).
    "import": """
import importlib, importlib._bootstrap as b
def prepare():
    b._module_locks.clear(); b._blocking_on.clear(); sys.modules.pop("_json", None)
sweep(lambda: importlib.import_module("_json"), 700, prepare)
""",
    # dataclasses.dataclass() called from native code, as MergeResult is made.
    "import:merge": """
import dataclasses, operator
def make():
    ns = {"__module__": "__main__", "__qualname__": "R",
          "__annotations__": {"a": "int", "b": "str"}, "b": ""}
    return operator.call(dataclasses.dataclass, type("R", (object,), ns), frozen=True)
sweep(make, 6000)
""",
    # The same for fusion's Fused, whose ten fields give dataclass() more to
    # compile: 3.12's compiler is left with a dictionary it failed to make
    # and crashes on the next dataclass it compiles.
    "import:fusion": """
import dataclasses, operator
def make():
    ns = {"__module__": "__main__", "__qualname__": "R",
          "__annotations__": {k: "int" for k in "abcdefghij"}}
    return operator.call(dataclasses.dataclass, type("R", (object,), ns), frozen=True)
sweep(make, 9000)
""",
    # A dataclass called with an argument missing, as MergeResult(number) is:
    # 3.13.15t's heap breaks (a later allocation crashes, here that of the
    # lists after the sweep, or the process never exits), 3.13.0's and the
    # other builds' does not.
    "MergeResult arguments": """
import dataclasses
@dataclasses.dataclass(frozen=True)
class R:
    number: "str | None"
    ok: bool
    how: str
    owner: str
    serial: str
fail_each(lambda: R("TEMU3108252"), 20)
allocate_lists()
""",
    # Pickling a function of an extension module by reference, as the case
    # of that name does with ours: the same for 3.13.15t's heap.
    "pickle": """
import math, pickle
fail_each(lambda: pickle.loads(pickle.dumps(math.sqrt)), 40)
allocate_lists()
""",
    # One list repetition whose first allocation fails, then lists made as
    # usual: 3.13.15t crashes in mimalloc (its heap is broken), other builds
    # run on.  Where this crashes, no crash or hang under failed
    # allocations can be told apart from the interpreter's own, and only the
    # outcomes of the sweeps are judged.
    "heap": """
[None] * 4
fail_each(lambda: [None] * 4, 1)
allocate_lists(200_000)
""",
    # A generator consumed by native code.
    "decode generator": """
L = [29, 29, 0, 29, 15, 15, 0]
sweep(lambda: bytes(x for x in L), 100)
""",
}


def control_crashes(name: str) -> bool:
    """Whether the control for a crash class crashes this interpreter (run
    once, when a crash of that class first needs judging)."""
    with _controls_lock:
        return _control(name)


def _control(name: str) -> bool:
    if name not in _controls:
        # A control that never ends has broken the interpreter as surely as
        # one that crashes (3.13.15t's heap does either).
        script = _SWEEP_PRELUDE + CONTROLS[name] + '\nimport os; os.write(1, b"end\\n")\n'
        cmd = [sys.executable, "-c", script]
        proc = run_to_its_end(cmd, lambda: subprocess.Popen(
            cmd, env={**os.environ, "PYTHONHASHSEED": "0"}, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, errors="replace"), timeout=120)
        _controls[name] = proc.returncode is None or proc.returncode < 0
    return _controls[name]


_controls: dict[str, bool] = {}
_controls_lock = threading.Lock()


# Controls of one crash class: whether the ten-field control crashes 3.12.1
# depends on how its script is laid out in memory (as a file it crashes,
# under another environment's sys.path as `-c` it may not), while the
# two-field one crashes wherever either does; both make a dataclass from
# native code, which is the class.
SAME_CLASS = {"import:fusion": ("import:merge",)}


def crash_is_interpreters(what: str, case: str, trace: str) -> bool:
    if INTERPRETER_CRASH.search(trace):
        return True
    keys = (case, *SAME_CLASS.get(case, ()), what, "heap")
    return any(key in CONTROLS and control_crashes(key) for key in keys)


def our_functions() -> set[str]:
    import velkor
    from velkor import charset, exif, fusion, iso6346, merge, topics  # noqa: F401

    names = set()
    for m in (charset, exif, fusion, iso6346, merge, topics):
        for value in list(vars(m).values()) + list(vars(charset.Tokenizer).values()):
            value = getattr(value, "__func__", getattr(value, "fget", value))
            if type(value).__name__ == "function" and type(value).__module__ != "builtins":
                names.add(value.__qualname__)
    return names


OURS = our_functions()


# An exception other than MemoryError raised by the standard library's own
# Python code while allocations fail: dataclasses.dataclass() gives
# SystemError, SyntaxError (its generated source comes out garbled) and
# TypeError this way with no module of ours loaded.
STDLIB = re.compile(r"^[\w :-]+ \d+ (?:broken afterwards: )?\w+: .*? \[in (<frozen [\w.]+>|"
                    + re.escape(os.path.dirname(os.__file__)) + r"[/\\][^\]]+)\]$")


def interpreters_own(report: str) -> bool:
    if any(p.search(report) for p in INTERPRETER):
        return True
    first = report.split(" <- ")[0]
    # The message must not name us; the standard library's own path may
    # (an interpreter kept under ~/.cache/velkor/pythons).
    if STDLIB.search(first) and "velkor" not in first.rsplit(" [in ", 1)[0]:
        return True
    lost = LOST.search(report)
    return bool(lost) and lost.group(1) not in OURS


RESTARTS = 100
# A child that has printed its last line ("end") but is still there this
# long after is stuck in the interpreter's shutdown: 3.13t's mimalloc, its
# heap broken by an earlier failed allocation, can loop for ever clearing
# the main thread's heaps (see below).  An ordinary exit takes a fraction
# of a second, a few on a loaded machine.
EXIT_GRACE = 5
# A sweep child that has written no line for this long is stuck inside one
# point, where a point takes milliseconds (a few seconds on a loaded
# machine): 3.13.15t, its heap broken by the points before, can loop for
# ever resizing an OrderedDict in fusion's import.  It is judged as a crash
# there, and the sweep goes on from the next point.
STALL = 30


def sweep_env() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHONFAULTHANDLER"] = "1"
    env["PYTHONHASHSEED"] = "0"  # the same allocations, point by point, in every run
    # numpy's BLAS threads would make the forking process a threaded one;
    # no case multiplies matrices.
    env["OPENBLAS_NUM_THREADS"] = "1"
    return env


def child(*args: str) -> subprocess.CompletedProcess:
    """oom_sweep.py with args, in a process of its own forked by the sweep
    server where it serves, run as run_to_its_end runs it."""
    cmd = [sys.executable, SWEEP, *args]
    server = Forker.shared()
    if server is None:
        return run_to_its_end(cmd, lambda: subprocess.Popen(
            cmd, env=sweep_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, errors="replace"), timeout=300, stall=STALL)
    return run_to_its_end(cmd, lambda: server.start(list(args)), timeout=300, stall=STALL)


def kill_by_pidfd(pidfd: int) -> None:
    try:
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
    except ProcessLookupError:
        pass  # it has ended, and the server has reaped it


class Forked:
    """A child of the sweep server, seen as subprocess.Popen sees its own:
    stdout, stderr, wait(timeout) and kill().  Known by its request and a
    pidfd, never by its pid alone: once the server has reaped it, that pid
    may be any new process's."""

    def __init__(self, server):
        self.server = server
        self.pid = self.pidfd = self.status = self.stdout = self.stderr = None
        self.started = threading.Event()
        self.ended = threading.Event()

    def wait(self, timeout=None):
        if not self.ended.wait(timeout):
            raise subprocess.TimeoutExpired(self.pid, timeout)
        if self.status is None:
            raise AssertionError(f"the sweep server ended (status {self.server.proc.wait(60)})"
                                 f" before child {self.pid} did")
        return self.status

    def kill(self):
        with self.server.lock:
            if self.pidfd is not None:
                kill_by_pidfd(self.pidfd)

    def close_pidfd(self):
        # With the server's lock: no kill() signals a closed (or reused) fd.
        with self.server.lock:
            if self.pidfd is not None:
                os.close(self.pidfd)
                self.pidfd = None


class Forker:
    """oom_sweep.py --serve: it has imported everything once and forks a
    child per case (its docstring has the protocol).  An interpreter's
    start and those imports are most of a child's time on the many cases
    of a few points; the child is still a process of its own, forked from
    the same state every time, and ends through the interpreter's exit."""

    _shared: Forker | None = None
    _lock = threading.Lock()

    @classmethod
    def shared(cls) -> Forker | None:
        # Not with the GIL off: there a forked child's heap is not a new
        # process's, and sweeps that end cleanly in new processes give other
        # answers after a few failed points (3.13.15t, "beam_search_batch
        # ragged offsets" from point 41 on).
        if FREE_THREADED or not (hasattr(os, "pidfd_open") and hasattr(socket, "send_fds")):
            return None
        with cls._lock:
            if cls._shared is None:
                cls._shared = cls()
            return cls._shared

    @classmethod
    def stop_shared(cls) -> None:
        with cls._lock:
            if cls._shared is not None:
                cls._shared.stop()
                cls._shared = None

    def __init__(self):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.proc = subprocess.Popen(
            [sys.executable, SWEEP, "--serve", str(theirs.fileno())], env=sweep_env(),
            pass_fds=[theirs.fileno()], stdin=subprocess.DEVNULL)
        theirs.close()
        self.sock = ours
        self.send_lock = threading.Lock()
        self.lock = threading.Lock()  # the table and its children's pidfds
        self.next_id = 0
        self.children: dict[int, Forked] = {}  # by request id, until they end
        self.gone = False
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        try:
            self.take_answers()
        finally:
            # The server has gone (or this thread failed), and nothing it
            # started will be reported: its children would otherwise run on,
            # unwatched, to their own end, and the cases wait for ever.
            with self.lock:
                self.gone = True
                for child in self.children.values():
                    if child.pidfd is not None:
                        kill_by_pidfd(child.pidfd)
                left, self.children = list(self.children.values()), {}
            for child in left:
                child.close_pidfd()
                child.started.set()
                child.ended.set()

    def take_answers(self):
        while True:
            msg, fds, _, _ = socket.recv_fds(self.sock, 1 << 16, 1)
            if not msg:
                return
            m = json.loads(msg)
            with self.lock:
                child = self.children[m["id"]]
                if "pid" in m:
                    # The child's end cannot come before this: the server
                    # answers the fork first.
                    child.pid, child.pidfd = m["pid"], fds[0]
                    child.started.set()
                    continue
                del self.children[m["id"]]
            child.close_pidfd()
            child.status = m["status"]
            child.ended.set()

    def start(self, args: list[str]) -> Forked:
        child = Forked(self)
        out_r, out_w = os.pipe()
        err_r, err_w = os.pipe()
        sent = False
        try:
            # (Not under self.lock: the reader needs that to take the
            # answers, while a send may wait for the server to read.)
            with self.send_lock:
                with self.lock:
                    rid = self.next_id
                    self.next_id += 1
                    if not self.gone:
                        self.children[rid] = child
                        sent = True
                if sent:
                    try:
                        socket.send_fds(self.sock, [json.dumps({"id": rid, "args": args})
                                                    .encode()], [out_w, err_w])
                    except OSError:
                        sent = False
                        with self.lock:
                            self.children.pop(rid, None)
                            self.gone = True
        finally:
            os.close(out_w)
            os.close(err_w)
        if sent:
            child.started.wait()
        if child.pid is None:
            os.close(out_r)
            os.close(err_r)
            raise AssertionError(f"the sweep server ended (status {self.proc.wait(60)})")
        child.stdout = open(out_r, encoding="utf-8", errors="replace")
        child.stderr = open(err_r, encoding="utf-8", errors="replace")
        return child

    def stop(self):
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server has gone already
        self.proc.wait(60)
        self.reader.join()
        self.sock.close()


def run_to_its_end(cmd: list[str], start, timeout: float,
                   stall: float | None = None) -> subprocess.CompletedProcess:
    """Runs cmd through start() (a Popen or a Forked), whose last line is
    "end"; returncode None when it was killed: stuck before its end after
    `timeout` (or `stall` seconds after its latest line), or after its end
    for EXIT_GRACE."""
    proc = start()
    out: list[str] = []
    err: list[str] = []
    over = threading.Event()  # "end" printed, or stdout closed
    last_line: list[float] = []  # when the latest line came

    def read_out():
        for line in proc.stdout:
            out.append(line)
            last_line[:] = [time.monotonic()]
            if line == "end\n":
                over.set()
        over.set()

    readers = [threading.Thread(target=read_out),
               threading.Thread(target=lambda: err.append(proc.stderr.read()))]
    for r in readers:
        r.start()
    started = time.monotonic()
    while not over.wait(1.0 if stall else timeout):
        now = time.monotonic()
        # (Only once it has started: 3.13t's start, which yields the core
        # at every lock it finds taken, can take a minute on a busy one.)
        if now - started >= timeout or (stall and last_line and now - last_line[0] >= stall):
            break
    returncode = None
    try:
        left = timeout - (time.monotonic() - started)
        returncode = proc.wait(max(0.0, min(EXIT_GRACE, left)) if over.is_set() else 0)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    for r in readers:
        r.join()
    proc.stdout.close()
    proc.stderr.close()
    return subprocess.CompletedProcess(cmd, returncode, "".join(out), "".join(err))


def harmed_by_earlier_points(module: str, what: str, case: str, report: str) -> bool:
    """Whether a wrong outcome is the interpreter's heap, broken by the
    failed allocations before it in the same process: where one failed
    allocation can break it (the heap control), the point alone in a new
    process gives an allowed outcome.  (3.13.15t: beam_search_batch gives
    another answer after point 11 when points 0 to 10 failed before it in
    that process, and the right one after point 11 alone.)"""
    if not control_crashes("heap"):
        return False
    point = report[len(case) + 1:].split(" ", 1)[0]
    alone = child(module, what, case, point, str(int(point) + 1))
    # (Its shutdown may still hang or crash on such a heap, as after a sweep.)
    return (alone.stdout.rstrip().endswith("end")
            and not any(line.startswith("bad ") for line in alone.stdout.splitlines()))


def run_case(module: str, what: str, case: str):
    """Sweeps one case in a process of its own, to its end, going on in a
    new process after the interpreter's own crashes.  Returns (points,
    [faults])."""
    faults: list[str] = []
    first = 0
    for _ in range(RESTARTS):
        proc = child(module, what, case, str(first))
        last = None
        points = 0
        for line in proc.stdout.splitlines():
            kind, _, rest = line.partition(" ")
            if kind == "try":
                last = int(rest.rsplit(" ", 1)[1])
            elif (kind == "bad" and not interpreters_own(rest)
                  and not harmed_by_earlier_points(module, what, case, rest)):
                faults.append(rest[:2000])
            elif kind == "done":
                points = int(rest.rsplit(" ", 1)[1])
        ended = proc.stdout.rstrip().endswith("end")
        if proc.returncode == 0 and ended:
            return points, faults
        if last is None:
            raise AssertionError(f"{module} {case}: the sweep did not start\n{proc.stderr}")
        # A process that never ends is judged as one that crashed.
        how = "never ended" if proc.returncode is None else f"crashed ({proc.returncode})"
        if not crash_is_interpreters(what, case, proc.stderr):
            faults.append(f"{case} {last}: {how}\n{proc.stderr[-3000:]}")
        if ended:
            return points, faults
        first = last + 1
    raise AssertionError(f"{module} {case}: more than {RESTARTS} crashes")


# After some sweeps a free-threaded interpreter never exits: mimalloc
# loops in _mi_page_free_collect as the main thread's heaps are cleared at
# shutdown ("encode missing", "beam_search", "keyword-only" and others on
# 3.13.15t).  3.13.15t does the same with none of our modules loaded, after
# one list repetition whose first allocation failed:
#     import _testcapi; [None] * 4; _testcapi.set_nomemory(0, 1)
#     try: [None] * 4
#     except MemoryError: pass
#     _testcapi.remove_mem_hooks()
# (encode's first allocation is the list it fills; MergeResult(number) does
# it as the dataclass of the "MergeResult arguments" control does.)  child()
# ends such a process EXIT_GRACE seconds after its last line, and it is
# judged as one that crashed there.
# Cases that start worker threads: once one failed allocation has broken
# 3.13.15t's heap (the heap control above), their threads' next allocations
# go wrong with it, and their later ordinary run may give another answer.
# Run alone, "beam_search_batch workers" crashes that interpreter at its third
# point; with the GIL on every build and on 3.12 in full they sweep clean.
FREE_THREADED_SKIPS = {("charset", "beam_search_batch workers"),
                       ("charset", "decode_batch workers")}
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# The import of merge makes its record class with dataclasses.dataclass(),
# some 4,500 allocations of the standard library's own: half a minute of
# sweeping, left to CI (.ci/run sets VELKOR_OOM_FULL=1).
SLOW = {"import:merge"}
FULL = bool(os.environ.get("VELKOR_OOM_FULL"))


@pytest.fixture(scope="module")
def sweeps():
    """Every case of every module at once, each in its own process:
    {(module, kind): ({case: points}, [faults])}."""
    from concurrent.futures import ThreadPoolExecutor

    try:
        jobs = []
        for m in MODULES:
            for what in ("import", "calls"):
                listing = child(m, what)
                assert listing.returncode == 0, listing.stderr
                jobs += [(m, what, line[5:]) for line in listing.stdout.splitlines()
                         if line.startswith("case ") and (FULL or line[5:] not in SLOW)
                         and not (FREE_THREADED and (m, line[5:]) in FREE_THREADED_SKIPS)]
        # The cores this process may use (taskset, a container's share), not
        # the machine's: more children than that only wait on each other.
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        pool = ThreadPoolExecutor(max(4, min(16, cores or 4)))
        try:
            outcomes = list(pool.map(lambda j: run_case(*j), jobs))
        finally:
            # Interrupted (Ctrl-C), the cases not started never start, and
            # stopping the server ends the children of those running: the
            # sweep would otherwise run to its end first.
            pool.shutdown(wait=False, cancel_futures=True)
    finally:
        Forker.stop_shared()
    results: dict = {}
    for (m, what, case), (points, faults) in zip(jobs, outcomes):
        entry = results.setdefault((m, what), ({}, []))
        entry[0][case] = points
        entry[1].extend(faults)
    if os.environ.get("VELKOR_OOM_REPORT"):
        with open(os.environ["VELKOR_OOM_REPORT"], "w", encoding="utf-8") as f:
            f.write(f"controls that crash: {sorted(k for k, v in _controls.items() if v)}\n")
            for (m, what), (points, faults) in sorted(results.items()):
                f.write(f"{m} {what}: {sum(points.values())} points in {len(points)} cases, "
                        f"{len(faults)} faults\n")
    return results


@pytest.mark.parametrize("what", ["import", "calls"])
@pytest.mark.parametrize("module", MODULES)
def test_every_failed_allocation_gives_memory_error(sweeps, module, what):
    if (module, what) not in sweeps:
        pytest.skip("set VELKOR_OOM_FULL=1 to sweep this one too")
    points, faults = sweeps[module, what]
    assert points, "nothing was swept"
    assert not faults, "\n\n".join(faults[:5])
    # A sweep that ended at its first point never reached the code under test.
    assert sum(points.values()) > len(points), points


# ------------------------------------------------------------ huge lengths

class Huge(str):
    """A text that claims the largest length there is."""

    def __len__(self):
        return sys.maxsize


def test_a_charset_of_the_largest_length_counts_its_classes():
    from velkor import charset

    tok = charset.Tokenizer("AB")
    tok.charset = Huge("AB")
    assert len(tok) == sys.maxsize
    assert tok.num_classes == sys.maxsize + 1


@pytest.mark.parametrize("owner,serial", [(Huge("TEMU"), "3108252"), ("TEMU", Huge("310825"))])
def test_merge_measures_parts_of_any_length(monkeypatch, owner, serial):
    from velkor import merge

    class Rules:
        normalize = staticmethod(lambda x: x)

    monkeypatch.setattr(merge, "iso6346", Rules)
    result = merge.merge_owner_serial(owner, serial)
    assert (result.ok, result.how, result.number) == (False, "failed", None)
