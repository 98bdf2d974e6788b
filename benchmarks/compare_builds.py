"""The ratios of two builds side by side: the same short calls timed against
two build trees of the package in one interleaved run.

    python benchmarks/compare_builds.py BEFORE/pkg AFTER/pkg [options]

Each build is imported in a worker process of its own (PYTHONPATH set to
that build's package directory alone, so each module finds its own sibling
modules), and the parent has the workers time one batch of a workload in
turn, round after round, so that the machine's drifts fall on both alike.
The batch size is calibrated once, on the first build, and used by both.
Reported per workload: the median time of a call under each build and the
ratio of the medians, second build over first (> 1: the second is slower).
With --repeat N the whole run is made N times and each ratio is reported as
the median of the N runs with their range, which says what is noise.

Ratios within about 5% on calls of 100 to 200 ns are not yet a finding:
two builds of the same source that differ only in where the compiler put
their functions (-falign-functions=64) moved such ratios by that much either
way.  Whether a build does more work shows in the instructions it executes,
which do not depend on the machine's load:

    PYTHONPATH=BUILD/pkg valgrind --tool=callgrind --collect-atstart=no \
        '--toggle-collect=capi::detail::function_vectorcall*' python ...

counts what runs inside our functions' calls.

Only calls cheap enough for the call protocol to matter belong here; the
long workloads stay in the bench_*.py modules."""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time


# ---- the workloads, built inside a worker ---------------------------------------

def _workloads():
    """name -> callable taking no arguments, over the imported build."""
    import random

    # The benchmarks' own fixtures, over this worker's build.
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path[1:1] = [here, os.path.join(os.path.dirname(here), "tests")]
    from bench_exif import Photo
    from bench_merge import _image
    from velkor import charset, exif, fusion, merge, topics

    w = {}
    w["edit_distance 4 chars"] = lambda: fusion.edit_distance("22G1", "45G1")
    w["edit_distance 11 chars"] = lambda: fusion.edit_distance("UACU8365635", "UACU8361635")
    w["edit_distance 4 chars by keyword"] = lambda: fusion.edit_distance(a="22G1", b="45G1")

    for label, o, s in (("joined", "TEMU", "3108252"), ("check digit", "TEMU", "310825"),
                        ("invalid join", "TEMU", "9999999"), ("lengths", "TEM", "310825")):
        w[f"merge_owner_serial {label}"] = lambda o=o, s=s: merge.merge_owner_serial(o, s)

    one, four = _image(1), _image(4)
    w["pair_fragments 1+1"] = lambda: merge.pair_fragments(one)
    w["pair_fragments 4+4"] = lambda: merge.pair_fragments(four)
    o, s = one[:2]
    w["order_fragment"] = lambda: merge.order_fragment(s, o)

    w["_spec_ok container_no"] = lambda: fusion._spec_ok("container_no", "TEMU3108252")
    w["_spec_ok iso_type"] = lambda: fusion._spec_ok("iso_type", "22G1", None)
    w["_spec_ok owner_code"] = lambda: fusion._spec_ok("owner_code", "TEMU")
    w["_spec_ok serial"] = lambda: fusion._spec_ok("serial", "3108252")
    rng = random.Random(6346)
    true = "TEMU3108252"
    look = {"0": "O", "1": "I", "2": "Z", "3": "8", "5": "S", "8": "B", "U": "V", "M": "N",
            "E": "F", "T": "I"}

    def misread(text, k):
        chars = list(text)
        for i in rng.sample(range(len(chars)), k):
            chars[i] = look.get(chars[i], "X")
        return "".join(chars)

    five = []
    for _ in range(5):
        texts = [misread(true, rng.choice((1, 1, 2)))]
        texts.append(true if rng.random() < 0.8 else misread(true, 1))
        while len(texts) < 10:
            t = misread(true, rng.choice((1, 2, 3)))
            if t not in texts:
                texts.append(t)
        lps = sorted((-rng.uniform(0.01, 4.0) for _ in texts), reverse=True)
        five.append(list(zip(texts, lps)))
    consensus = [v[:1] for v in five]
    w["has_consensus 5 views"] = lambda: fusion.has_consensus(consensus)
    w["fuse_candidates 5x10 stage 1"] = lambda: fusion.fuse_candidates(five, "container_no")
    single = [five[0][:3], None]
    w["fuse_candidates 1 view x 3 container_no"] = (
        lambda: fusion.fuse_candidates(single, "container_no"))
    owners = [[(t[:4], lp) for t, lp in v] for v in five]
    w["fuse_candidates 5x10 stage 1 owner_code"] = (
        lambda: fusion.fuse_candidates(owners, "owner_code"))
    w["fuse_candidates 5x10 vote iso_type"] = (
        lambda: fusion.fuse_candidates(five, "iso_type", None, False))
    # fuse, whose max_ratio is a typed parameter: given and left to its default.
    w["fuse 5x10 container_no"] = lambda: fusion.fuse(five, "container_no")
    w["fuse 1 view x 3 container_no max_ratio=0.3"] = (
        lambda: fusion.fuse(single, "container_no", max_ratio=0.3))
    w["group_key 1 name"] = lambda: fusion.group_key("/srv/gate/lane1/3-123456789-OCR-AH-A01.jpg")

    tok = charset.Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")
    frames = []
    for k in tok.encode("TEMU3108252"):
        frames += [k, k, 0]
    frames = frames[:40]
    w["Tokenizer.encode 11 chars"] = lambda: tok.encode("TEMU3108252")
    w["Tokenizer.decode_ctc 33 frames"] = lambda: tok.decode_ctc(frames)
    w["Tokenizer.decode 33 frames"] = lambda: tok.decode(frames)
    # The calls with typed parameters (beam_width, top_k, workers), on the
    # common crop: 40 frames of 36 classes at width 10.
    import array
    import math
    crop = array.array("d", [-math.log(36)] * (40 * 36))
    crop = memoryview(crop).cast("B").cast("d", (40, 36))
    w["Tokenizer.beam_search 40x36 width 10"] = lambda: tok.beam_search(crop, 10)
    w["Tokenizer.beam_search 40x36 top_k=3"] = lambda: tok.beam_search(crop, 10, top_k=3)
    rows = memoryview(array.array("q", frames * 4)).cast("B").cast("q", (4, len(frames)))
    w["Tokenizer.decode_ctc_batch 4x33"] = lambda: tok.decode_ctc_batch(rows, workers=2)
    from velkor import iso6346
    w["iso6346.normalize 11 chars"] = lambda: iso6346.normalize("TEMU3108252")
    try:
        import numpy as np
    except ImportError:
        np = None
    if np is not None:
        from bench_beam import recogniser_crops
        sharp = recogniser_crops(np, np.random.default_rng(24), 1)[0]
        w["Tokenizer.beam_search 40x36 width 10, recogniser-like"] = lambda: tok.beam_search(sharp, 10)
        fdecode = np.array(frames, np.int64)
        w["Tokenizer.decode_ctc 33 frames int64"] = lambda: tok.decode_ctc(fdecode)

    photo = Photo({1: "N", 2: (53.0, 22.0, 58.25), 3: "W", 4: (1.0, 27.0, 24.04),
                   5: b"\x00", 6: 72.36649214659685, 31: 165.0})
    w["exif.location plain dict"] = lambda: exif.location(photo)

    w["topics.names()"] = lambda: topics.names()
    w["topics.text(name)"] = lambda: topics.text("webhook")
    w["topics.text(name, 'ko')"] = lambda: topics.text("trigger", "ko")
    w["topics.text(name, lang=) kw"] = lambda: topics.text("trigger", lang="ko")
    w["topics.summary(name, 'ko')"] = lambda: topics.summary("settings", "ko")
    return w


def _worker() -> None:
    """Answers lines of JSON on stdin: ["calibrate", name, target] -> number,
    ["time", name, number] -> seconds per call, ["names"] -> the names."""
    w = _workloads()
    out = sys.stdout
    for line in sys.stdin:
        cmd = json.loads(line)
        ans: object
        if cmd[0] == "names":
            ans = list(w)
        elif cmd[0] == "calibrate":
            fn, target, number = w[cmd[1]], cmd[2], 1
            while True:
                t0 = time.perf_counter()
                for _ in range(number):
                    fn()
                if time.perf_counter() - t0 >= target or number >= 1 << 22:
                    break
                number *= 2
            ans = number
        else:
            fn, number = w[cmd[1]], cmd[2]
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            ans = (time.perf_counter() - t0) / number
        out.write(json.dumps(ans) + "\n")
        out.flush()


# ---- the parent --------------------------------------------------------------------

class Worker:
    # The script whose --worker mode answers; a benchmark with workloads of
    # its own names itself here.
    script = __file__

    def __init__(self, pkg: str, cpu: int | None):
        env = dict(os.environ, PYTHONPATH=os.path.abspath(pkg), PYTHONHASHSEED="0")
        argv = [sys.executable, os.path.abspath(self.script), "--worker"]
        if cpu is not None:
            argv = ["taskset", "-c", str(cpu)] + argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True, cwd="/")

    def ask(self, *cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("worker died")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def run_once(a: Worker, b: Worker, names, rounds: int, target: float):
    """name -> (median a, median b, ratio b/a)."""
    result = {}
    for name in names:
        number = a.ask("calibrate", name, target)
        b.ask("calibrate", name, target)  # warms the second build alike
        sa, sb = [], []
        for r in range(rounds):
            # Alternate who goes first, so neither always follows the other.
            if r % 2:
                sb.append(b.ask("time", name, number))
                sa.append(a.ask("time", name, number))
            else:
                sa.append(a.ask("time", name, number))
                sb.append(b.ask("time", name, number))
        ma, mb = statistics.median(sa), statistics.median(sb)
        result[name] = (ma, mb, mb / ma)
    return result


def main(argv=None) -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("first", help="the first build's package directory (BUILD/pkg)")
    p.add_argument("second", help="the second build's package directory")
    p.add_argument("--rounds", type=int, default=21)
    p.add_argument("--target", type=float, default=0.01, help="seconds a batch")
    p.add_argument("--repeat", type=int, default=1, help="whole runs, for the spread")
    p.add_argument("--cpu", type=int, default=None, help="pin both workers to this CPU")
    p.add_argument("--only", default=None, help="workloads whose name contains this")
    args = p.parse_args(argv)

    runs = []
    for _ in range(args.repeat):
        # Fresh workers each run: a process's own layout (where its heap and
        # the module landed) biases it by a few per cent for its lifetime,
        # and only new processes show that as spread rather than as a ratio.
        a, b = Worker(args.first, args.cpu), Worker(args.second, args.cpu)
        try:
            names = a.ask("names")
            if args.only:
                names = [n for n in names if args.only in n]
            runs.append(run_once(a, b, names, args.rounds, args.target))
        finally:
            a.close()
            b.close()
    width = max(len(n) for n in names)
    print(f"second / first: {args.second} / {args.first}")
    print(f"{'workload':<{width}}  {'first ns':>9}  {'second ns':>9}  ratio  (runs: min..max)")
    for name in names:
        ratios = [r[name][2] for r in runs]
        ta = statistics.median(r[name][0] for r in runs) * 1e9
        tb = statistics.median(r[name][1] for r in runs) * 1e9
        spread = f"{min(ratios):.3f}..{max(ratios):.3f}" if len(runs) > 1 else ""
        print(f"{name:<{width}}  {ta:9.1f}  {tb:9.1f}  {statistics.median(ratios):.3f}  {spread}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        _worker()
    else:
        main()
