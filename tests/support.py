"""Cross-cutting checks shared by the module test files: reference leaks,
many threads, subinterpreters, Ctrl-C, a recording stand-in for the rules
module."""

from __future__ import annotations

import contextlib
import gc
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def run_script(script: str, *args, tmp_path, timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs `script` as a file in a fresh interpreter that finds this build of
    the package, for whatever could crash or hang the test process."""
    import velkor

    path = tmp_path / "child.py"
    path.write_text(textwrap.dedent(script), encoding="utf-8")
    env = dict(os.environ)
    # This folder too: a child takes its helpers from this file.
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.dirname(velkor.__file__)), HERE, env.get("PYTHONPATH", "")])
    # A refused allocation must reach the code as a refusal, also in a
    # sanitizer run; leaks are the parent suite's business (numpy's own
    # import gives up a few objects that a child's leak check would report).
    env["ASAN_OPTIONS"] = ":".join(
        o for o in (env.get("ASAN_OPTIONS"), "allocator_may_return_null=1", "detect_leaks=0")
        if o)
    return subprocess.run([sys.executable, str(path), *map(str, args)], capture_output=True,
                          text=True, env=env, timeout=timeout)


def run_child(script: str, *args, tmp_path, timeout: float = 60):
    """run_script, which must succeed; the last line the child printed,
    parsed as JSON."""
    r = run_script(script, *args, tmp_path=tmp_path, timeout=timeout)
    assert r.returncode == 0, f"child ended with {r.returncode}:\n{r.stderr[-3000:]}"
    return json.loads(r.stdout.strip().splitlines()[-1])


def _blocks() -> int:
    gc.collect()
    return sys.getallocatedblocks()


def assert_no_leak(fn, *args, calls: int = 2000, expect: type[BaseException] | None = None,
                   **kwargs) -> None:
    """Call fn many times; the interpreter's allocated blocks must stay level.

    With `expect`, every call must raise that exception (an error path)."""

    def once():
        if expect is None:
            fn(*args, **kwargs)
        else:
            try:
                fn(*args, **kwargs)
            except expect:
                pass
            else:  # pragma: no cover - a test failure
                raise AssertionError(f"{fn!r} did not raise {expect.__name__}")

    for _ in range(200):  # warm caches, interned strings, free lists
        once()
    # A leak of one block per call grows every round by `calls`; the
    # interpreter's own caches (or a collection of someone else's garbage)
    # move one round now and then, so only growth in every round counts.
    growth = []
    for _ in range(3):
        before = _blocks()
        for _ in range(calls):
            once()
        growth.append(_blocks() - before)
        if growth[-1] < calls // 10:
            return
    raise AssertionError(f"blocks grew by {growth} over rounds of {calls} calls")


def same_from_threads(fn, cases, threads: int = 8, rounds: int = 50) -> None:
    """Every thread calling fn on every case sees what one thread saw."""
    expected = [fn(*c) for c in cases]
    failures: list[str] = []
    barrier = threading.Barrier(threads)

    def work():
        barrier.wait()
        for _ in range(rounds):
            for c, want in zip(cases, expected):
                got = fn(*c)
                if got != want:
                    failures.append(f"{c!r}: {got!r} != {want!r}")

    ts = [threading.Thread(target=work) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not failures, failures[:5]


def _interpreters():
    """The interpreter's low-level subinterpreter module, or a skip."""
    if sys.version_info < (3, 12):
        pytest.skip("per-interpreter GIL needs 3.12")
    try:
        import _xxsubinterpreters as interpreters  # 3.12
    except ImportError:  # pragma: no cover
        try:
            import _interpreters as interpreters  # 3.13+
        except ImportError:
            pytest.skip("no subinterpreter support")
    return interpreters


def run_in_subinterpreter(code: str) -> None:
    """Run code in a fresh subinterpreter with its own GIL (3.12+)."""
    interpreters = _interpreters()
    iid = interpreters.create()
    try:
        # The subinterpreter shares sys.path settings only through code.
        prelude = f"import sys; sys.path[:0] = {sys.path!r}\n"
        err = interpreters.run_string(iid, prelude + textwrap.dedent(code))
        if err is not None:  # 3.13 returns the error instead of raising
            raise AssertionError(f"subinterpreter failed: {err}")
    finally:
        interpreters.destroy(iid)


def subinterpreter_growth(code: str, cycles: int = 20) -> float:
    """Allocated blocks left behind per subinterpreter that ran code and was
    destroyed (3.12+: what an interpreter leaks at its end stays counted)."""
    interpreters = _interpreters()
    prelude = f"import sys; sys.path[:0] = {sys.path!r}\n"

    def cycle():
        iid = interpreters.create()
        try:
            err = interpreters.run_string(iid, prelude + code)
            if err is not None:
                raise AssertionError(f"subinterpreter failed: {err}")
        finally:
            interpreters.destroy(iid)

    for _ in range(3):
        cycle()
    before = _blocks()
    for _ in range(cycles):
        cycle()
    return (_blocks() - before) / cycles


# ------------------------------------------------------------------ Ctrl-C

@contextlib.contextmanager
def sigint_raises():
    """SIGINT raises KeyboardInterrupt in this process while inside, however
    the process was started.  One started with SIGINT ignored (a background
    job of a non-interactive shell, nohup, many schedulers) keeps it
    ignored: the interpreter then installs no handler of its own."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def interrupted_while_ticking(work, after: float = 0.3) -> dict:
    """Runs work() while another process sends this one SIGINT `after`
    seconds in and a thread of this one ticks every millisecond.  Returns
    whether work was interrupted, how long it ran, and the ticks seen and the
    longest gap between them meanwhile (how long work kept the thread from
    running).  For a child interpreter, whose SIGINT could hit the test."""
    ticks: list[float] = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    with sigint_raises():
        t = threading.Thread(target=ticker)
        t.start()
        killer = subprocess.Popen(["/bin/sh", "-c", f"sleep {after}; kill -INT {os.getpid()}"])
        start = time.monotonic()
        try:
            work()
            interrupted = False
        except KeyboardInterrupt:
            interrupted = True
        end = time.monotonic()
        stop.set()
        t.join()
        if not interrupted:
            # The signal is still to come: taken here, not by the caller.
            try:
                killer.wait()
                time.sleep(1)
            except KeyboardInterrupt:
                pass
        killer.wait()
    during = [x for x in ticks if start <= x <= end]
    gaps = [b - a for a, b in zip([start] + during, during + [end])]
    return {"interrupted": interrupted, "elapsed": end - start, "ticks": len(during),
            "longest_gap": max(gaps)}


# ---------------------------------------------- a stand-in for iso6346

class FakeIso:
    """Records every call and answers from `answers`: an exception is
    raised, a callable answers from the arguments, anything else is the
    answer.  RE_SERIAL.fullmatch answers as a function named "fullmatch"."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = answers
        self.RE_SERIAL = type("Pattern", (), {"fullmatch": staticmethod(self.fullmatch)})()

    def __getattr__(self, name):
        def fn(*args, **kwargs):
            assert not kwargs
            self.calls.append((name, *args))
            result = self.answers[name]
            if isinstance(result, BaseException):
                raise result
            return result(*args) if callable(result) else result
        return fn


def fake_iso6346(module, **defaults):
    """A fixture that puts a FakeIso in place of `module`'s iso6346:
    `fake(**answers)` installs one (answers over `defaults`) and returns it."""

    @pytest.fixture
    def fake(monkeypatch):
        def install(**answers):
            f = FakeIso(**{**defaults, **answers})
            monkeypatch.setattr(module, "iso6346", f)
            return f
        return install
    return fake
