"""The tokenizer against an adversarial caller: index memory rewritten while
it is decoded, calls long enough to need interrupting, and lengths no
memory could hold.  Whatever could crash runs in a child interpreter."""

import os

import pytest

np = pytest.importorskip("numpy")

from velkor.charset import Tokenizer  # noqa: E402
from support import run_child  # noqa: E402

SET = "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"


# Far outside every table: read twice, one of them would index unmapped memory.
BAD = {"int32": [2**30, -(2**30), 2**31 - 1],
       "int64": [2**36, -(2**40), 2**62],
       "float64": [2.0**40, -(2.0**33)]}

DECODE_WHILE_WRITTEN = """
    import json, sys, time
    import numpy as np
    from velkor.charset import Tokenizer

    def frames(dtype, n):
        ok = np.resize(np.array([5, 0, 7, 7, 0], dtype=dtype), n)
        bad = np.resize(np.array(BAD, dtype=dtype), n)
        return ok, bad

    def decode_for(seconds, buf, tok, report):
        # Every text is made of the set's characters; every error names an
        # index outside the table.  (Not necessarily one of the values
        # written: a writer may store an element in parts, and then the one
        # read sees a mix of two writes.)
        allowed = set(tok.charset)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for f in (tok.decode, tok.decode_ctc):
                try:
                    assert set(f(buf)) <= allowed
                    report["texts"] += 1
                except KeyError as e:
                    assert not 0 <= e.args[0] < tok.num_classes, e.args
                    report["errors"] += 1
"""

THREAD_RACE = DECODE_WHILE_WRITTEN + """
    import threading
    dtype, seconds = sys.argv[1], float(sys.argv[2])
    # The writer needs the GIL between copies: hand it over often.
    sys.setswitchinterval(1e-5)
    # At this length the decode also gives up the GIL.
    n = int(sys.argv[3])
    report = {"texts": 0, "errors": 0}
    digits_letters = "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"
    # An ASCII set (the kernel's dense path) and a wider one.
    for charset in (digits_letters, "\u00e9\uac00" + digits_letters):
        tok = Tokenizer(charset)
        ok, bad = frames(dtype, n)
        buf = ok.copy()
        stop = threading.Event()

        def writer():
            while not stop.is_set():
                np.copyto(buf, bad)  # gives up the GIL
                np.copyto(buf, ok)

        t = threading.Thread(target=writer)
        t.start()
        try:
            decode_for(seconds / 2, buf, tok, report)
        finally:
            stop.set()
            t.join()
    print(json.dumps(report))
"""


@pytest.mark.parametrize("dtype", ["int32", "int64", "float64"])
def test_buffer_rewritten_by_a_thread_while_decoded(dtype, tmp_path):
    script = THREAD_RACE.replace("BAD", repr(BAD[dtype]))
    report = run_child(script, dtype, 2.0, 1 << 16, tmp_path=tmp_path)
    # The writer was seen at work.
    assert report["errors"] > 0


SHARED_MEMORY_RACE = DECODE_WHILE_WRITTEN + """
    import multiprocessing as mp
    import os
    from multiprocessing import shared_memory

    def writer(name, dtype, n, parent, started, stop):
        shm = shared_memory.SharedMemory(name=name)
        buf = np.ndarray((n,), dtype=dtype, buffer=shm.buf)
        ok, bad = frames(dtype, n)
        started.set()
        # Also ends when the decoding process has died.
        while not stop.is_set() and os.getppid() == parent:
            buf[:] = bad
            buf[:] = ok
        del buf
        shm.close()

    if __name__ == "__main__":
        dtype, seconds = sys.argv[1], float(sys.argv[2])
        n = 4096
        ctx = mp.get_context("spawn")
        shm = shared_memory.SharedMemory(create=True, size=n * np.dtype(dtype).itemsize)
        try:
            buf = np.ndarray((n,), dtype=dtype, buffer=shm.buf)
            buf[:] = frames(dtype, n)[0]
            started, stop = ctx.Event(), ctx.Event()
            p = ctx.Process(target=writer,
                            args=(shm.name, dtype, n, os.getpid(), started, stop))
            p.start()
            try:
                assert started.wait(30)
                report = {"texts": 0, "errors": 0}
                decode_for(seconds, buf, Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"), report)
            finally:
                stop.set()
                p.join()
            del buf
        finally:
            shm.close()
            shm.unlink()
        print(json.dumps(report))
"""


@pytest.mark.parametrize("dtype", ["int32", "int64"])
def test_shared_memory_rewritten_by_another_process_while_decoded(dtype, tmp_path):
    script = SHARED_MEMORY_RACE.replace("BAD", repr(BAD[dtype]))
    report = run_child(script, dtype, 1.5, tmp_path=tmp_path)
    assert report["errors"] > 0


INTERRUPTED = """
    import itertools, json, sys
    import numpy as np
    from velkor.charset import Tokenizer
    from support import interrupted_while_ticking

    kind = sys.argv[1]
    tok = Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")
    if kind == "buffer":
        # 2**31 blanks in zero pages: seconds of decoding, little memory.
        indices = np.zeros(2**31, np.int8)
    else:
        indices = itertools.repeat(0, 10**12)
    print(json.dumps(interrupted_while_ticking(lambda: tok.decode_ctc(indices))))
"""


@pytest.mark.parametrize("kind", ["buffer", "iterator"])
def test_sigint_interrupts_a_long_decode(kind, tmp_path):
    report = run_child(INTERRUPTED, kind, tmp_path=tmp_path)
    assert report["interrupted"]
    # Sent after 0.3 s; answered within a few milliseconds (the bound leaves
    # room for a loaded machine, not for waiting out the call).
    assert report["elapsed"] < 1.2
    # Decoding a buffer holds no one else up (not measured under the
    # sanitizer, whose own pauses and slowness are not ours).
    if kind == "buffer" and not os.environ.get("VELKOR_SANITIZED"):
        assert report["ticks"] >= 20
        assert report["longest_gap"] < 0.15


def broadcast(value, dtype, n):
    """n items at one address, more than any memory could hold."""
    return np.lib.stride_tricks.as_strided(np.full(1, value, dtype), shape=(n,), strides=(0,))


HUGE = [
    # (dtype, length, value, method, text or exception)
    ("int8", 2**62, 5, "decode_ctc", "4"),
    ("bool", 2**62, True, "decode_ctc", "0"),
    ("uint8", 2**62, 0, "decode", ""),
    ("int64", 2**59, 29, "decode_ctc", "T"),
    (">f8", 2**59, 29.5, "decode_ctc", "T"),
    ("int8", 2**62, 5, "decode", MemoryError()),
    ("int64", 2**59, 29, "decode", MemoryError()),
    ("<i4", 2**60, 36, "decode_ctc", KeyError(36)),
]


@pytest.mark.parametrize("dtype, n, value, method, expected", HUGE)
def test_broadcast_of_huge_length(dtype, n, value, method, expected, tmp_path):
    """MemoryError or the right text, never a crash or a SystemError."""
    script = f"""
        import json
        import numpy as np
        from velkor.charset import Tokenizer
        a = np.lib.stride_tricks.as_strided(np.full(1, {value!r}, {dtype!r}), shape=({n},),
                                            strides=(0,))
        tok = Tokenizer({SET!r})
        try:
            out = ["text", tok.{method}(a)]
        except Exception as e:
            out = [type(e).__name__, [repr(x) for x in e.args]]
        # The module still works after a refused allocation.
        assert tok.decode_ctc(np.array([29, 29, 0, 15])) == "TE"
        print(json.dumps(out))
    """
    got = run_child(script, tmp_path=tmp_path)
    if isinstance(expected, str):
        assert got == ["text", expected]
    else:
        assert got == [type(expected).__name__, [repr(x) for x in expected.args]]


def test_broadcast_of_ordinary_length_decodes_every_item():
    tok = Tokenizer(SET)
    assert tok.decode(broadcast(29, "int32", 5)) == "TTTTT"
    assert tok.decode_ctc(broadcast(29, "int32", 5)) == "T"
    assert tok.decode(broadcast(0, "float32", 7)) == ""
    wide = Tokenizer("\uac00" + SET)
    assert wide.decode(broadcast(1, "uint16", 3)) == "\uac00" * 3
    with pytest.raises(KeyError) as e:
        tok.decode(broadcast(-1, "int64", 3))
    assert e.value.args == (-1,)
    with pytest.raises(ValueError):
        tok.decode(broadcast(float("nan"), "float64", 3))


@pytest.mark.parametrize("collapse", [False, True])
def test_long_inputs_match_short_ones(collapse):
    """Inputs long enough to give up the GIL and to look for signals decode,
    encode and fail as the same inputs in short pieces do."""
    tok = Tokenizer(SET)
    rng = np.random.default_rng(5)
    frames = rng.integers(0, len(SET) + 1, size=300_000)
    f = tok.decode_ctc if collapse else tok.decode
    pieces = [frames[i:i + 1000] for i in range(0, len(frames), 1000)]
    if collapse:
        # The CTC rule across piece boundaries: drop a piece's leading run
        # that continues the previous piece.
        keep = np.ones(len(frames), bool)
        keep[1:] = frames[1:] != frames[:-1]
        expected = "".join(tok.itos[k] for k in frames[keep] if k)
    else:
        expected = "".join(tok.decode(p) for p in pieces)
    for data in (frames, frames.astype(np.int32), frames.astype(np.float64), frames.tolist()):
        assert f(data) == expected
    text = expected
    assert tok.encode(text) == [tok.stoi[c] for c in text]
    assert tok.can_encode(text)
    bad = text[:200_000] + "Q" + text[200_000:]
    assert not tok.can_encode(bad)
    with pytest.raises(KeyError) as e:
        tok.encode(bad)
    assert e.value.args == ("Q",)
    broken = frames.copy()
    broken[250_000] = 99
    with pytest.raises(KeyError) as e:
        f(broken)
    assert e.value.args == (99,)


def test_tokenizer_from_a_very_large_character_set():
    chars = "".join(map(chr, range(0x20, 0xD800))) * 3
    tok = Tokenizer(chars)
    assert tok.charset == chars[: 0xD800 - 0x20]
    assert len(tok) == 0xD800 - 0x20
    assert tok.stoi["\ud7ff"] == len(tok)


BEAM_INTERRUPTED = """
    import json, os, signal, sys, threading, time
    import numpy as np
    from velkor.charset import Tokenizer

    what, workers = sys.argv[1], int(sys.argv[2])
    # Raised here however this process was started (SIGINT may be inherited
    # ignored; see support.sigint_raises).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    tok = Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")
    row = np.log(np.random.default_rng(0).dirichlet(np.full(36, 0.2), 64)).astype(np.float32)
    # Seconds of work at least, made before the clock starts.
    if what == "batch":
        lp = np.broadcast_to(np.resize(row, (100_000, 36)), (16, 100_000, 36))
    elif what == "crop":
        lp = np.resize(row, (1_000_000, 36))
    elif what.startswith("wide"):
        # Frames of a billion candidates each once the beam is full (labels
        # of one length: none begins another, the search of distinct texts).
        wide = np.log(np.random.default_rng(1).dirichlet(np.ones(20_000), 4))
        tok = Tokenizer.from_labels([""] + ["c%05d" % k for k in range(1, 20_000)])
        lp = wide if what == "wide" else np.stack([wide, wide])
    else:
        indices = np.zeros((2**16, 2**15), np.int8)
    sent = []

    def interrupt():
        time.sleep(0.3)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    start = time.monotonic()
    try:
        if what == "batch":
            tok.beam_search_batch(lp, beam_width=16, workers=workers)
        elif what == "crop":
            tok.beam_search(lp, 16)
        elif what == "wide":
            tok.beam_search(lp, 50_000)
        elif what == "wide batch":
            tok.beam_search_batch(lp, beam_width=50_000, workers=workers)
        else:
            tok.decode_ctc_batch(indices, workers=workers)
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    end = time.monotonic()
    print(json.dumps({"interrupted": interrupted, "latency": end - sent[0] if sent else None,
                      "elapsed": end - start}))
"""


@pytest.mark.parametrize("what,workers", [("batch", 4), ("batch", 1), ("crop", 1),
                                          ("wide", 1), ("wide batch", 2), ("decode", 4), ("decode", 100_000)])
def test_sigint_stops_the_workers(what, workers, tmp_path):
    # 100_000: far more threads asked for than there are processors, which
    # would starve the calling thread that answers the signal.
    report = run_child(BEAM_INTERRUPTED, what, workers, tmp_path=tmp_path)
    assert report["interrupted"]
    # Answered within milliseconds of the signal (the bound leaves room for
    # a loaded machine, not for finishing the work).
    if not os.environ.get("VELKOR_SANITIZED"):
        assert report["latency"] < 0.1


NO_MEMORY_IN_A_WORKER = """
    import json, resource, sys
    import numpy as np
    from velkor.charset import Tokenizer

    tok = Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")
    row = np.log(np.random.default_rng(0).dirichlet(np.full(36, 0.2), 64)).astype(np.float32)
    # Long crops make long texts: their prefix trees outgrow what is left.
    lp = np.broadcast_to(np.resize(row, (1_000_000, 36)), (4, 1_000_000, 36))
    small = np.ascontiguousarray(lp[:, :40])
    with open("/proc/self/status") as f:
        size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
    # Room for the threads' stacks, not for the trees.
    resource.setrlimit(resource.RLIMIT_AS, (size + (96 << 20), resource.RLIM_INFINITY))
    out = {}
    for workers in (1, 4):
        try:
            tok.beam_search_batch(lp, beam_width=16, workers=workers)
            out[workers] = "returned"
        except MemoryError:
            out[workers] = "MemoryError"
    # Still working afterwards.
    assert len(tok.beam_search_batch(small, workers=4)) == 4
    print(json.dumps(out))
"""


@pytest.mark.skipif(bool(os.environ.get("VELKOR_SANITIZED")),
                    reason="the sanitizer's shadow memory needs the address space")
def test_a_failed_allocation_in_a_worker_is_memory_error(tmp_path):
    assert run_child(NO_MEMORY_IN_A_WORKER, tmp_path=tmp_path) == {
        "1": "MemoryError", "4": "MemoryError"}
