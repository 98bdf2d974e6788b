"""One gate capture through the velkor post-processing core, as a report.

    python examples/gate_capture.py [FOLDER]
    python -m velkor example [FOLDER]

FOLDER (default: the sample capture, examples/data in a checkout; an
installed package carries the same files as velkor/sample) holds:

    charset.txt      the recogniser's character set, one character a line
    gate/            gate camera images, <capture>-OCR-<position>-<n>.jpg
    frames.json      image name -> the recogniser's per-frame class indices
    candidates.json  image name -> beam-search candidates [[text, log p], ...]
    fragments.json   image name -> owner-code and serial blocks with boxes
    logprobs.json    image name -> the recogniser's per-frame log-probabilities
                     [[log p of the blank, of class 1, ...], ...]
    phone/           phone photographs, located from their EXIF GPS block

The JSON files and phone/ may be missing; their steps then report nothing.
Pillow is needed only to open the phone photographs."""

from __future__ import annotations

import array
import json
import math
import pathlib
import sys
from types import SimpleNamespace
from typing import Final

from velkor import charset, exif, fusion, merge

CATEGORY: Final = "container_no"
IMAGE_SUFFIXES = (".jpg", ".jpeg")

MODES = {
    "candidate_sum": "candidate scores summed across views",
    "positional_vote": "character-by-character vote of the views",
    "single_view": "only one view read anything",
    "no_consensus": "the views read different containers",
    "fallback": "no view gave a usable vote",
    "empty": "no view read a whole number",
}
MERGES = {
    "joined": "joined",
    "computed_check_digit": "check digit computed",
    "failed": "refused",
}


class BadData(Exception):
    pass


def load_json(folder: pathlib.Path, name: str) -> dict:
    path = folder / name
    if not path.exists():
        return {}
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        raise BadData(f"{path}: {e}") from None
    if not isinstance(data, dict):
        raise BadData(f"{path}: expected an object keyed by image name")
    return data


def position(name: str) -> str:
    """The camera position in a gate image name (AH, AS, LB, LF, RF)."""
    parts = pathlib.Path(name).stem.split("-")
    return parts[3] if len(parts) > 3 else "?"


def line(*cells: tuple[str, int]) -> str:
    return "   " + "".join(f"{text:<{width}}" for text, width in cells).rstrip()


def against(reading: str, number: str) -> str:
    if not reading or not number:
        return ""
    d = fusion.edit_distance(reading, number)
    if d == 0:
        return "same"
    return f"{d} character{'s' if d > 1 else ''} differ{'s' if d == 1 else ''}"


class Report:
    def __init__(self, folder: pathlib.Path) -> None:
        self.folder = folder
        self.accepted: list[str] = []
        self.refused: list[str] = []
        self.review: list[str] = []

    def run(self) -> None:
        folder = self.folder
        tokenizer = charset.Tokenizer.from_dataset(str(folder))
        frames = load_json(folder, "frames.json")
        candidates = load_json(folder, "candidates.json")
        fragments = load_json(folder, "fragments.json")

        print("velkor gate capture report")
        print(f"   data      {folder}")
        print(f"   charset   {len(tokenizer)} characters and the CTC blank "
              f"({tokenizer.num_classes} classes)")

        captures, ignored = self.group(folder / "gate")
        print()
        print("1  Gate images by capture (fusion.group_key)")
        for key, names in captures.items():
            views = " ".join(position(n) for n in names)
            print(line((key, 16), (f"{len(names)} view{'s' if len(names) > 1 else ''}", 10),
                       (views, 0)))
        for name in ignored:
            print(line(("ignored", 16), (f"{name} (not a JPEG image)", 0)))
        if not captures:
            print("   no gate images")

        print()
        print("2  Each capture: frames decoded, views fused, two blocks merged")
        for n, (key, names) in enumerate(captures.items(), 1):
            print()
            print(f"2.{n} Capture {key}")
            self.capture(key, names, tokenizer, frames, candidates, fragments)

        print()
        print("3  Phone photographs (exif.location)")
        self.phone(folder / "phone")

        print()
        print("4  From log-probabilities to candidate lists (Tokenizer.beam_search_batch)")
        self.search(tokenizer, load_json(folder, "logprobs.json"))

        print()
        print("Summary")
        for label, items in (("accepted", self.accepted), ("refused", self.refused),
                             ("review", self.review)):
            for i, item in enumerate(items or ["none"]):
                print(line((label if i == 0 else "", 12), (item, 0)))

    def group(self, gate: pathlib.Path) -> tuple[dict[str, list[str]], list[str]]:
        captures: dict[str, list[str]] = {}
        ignored: list[str] = []
        files = sorted(p.name for p in gate.iterdir() if p.is_file()) if gate.is_dir() else []
        for name in files:
            if not name.lower().endswith(IMAGE_SUFFIXES):
                ignored.append(name)
                continue
            captures.setdefault(fusion.group_key(name), []).append(name)
        return captures, ignored

    def capture(self, key, names, tokenizer, frames, candidates, fragments) -> None:
        views = []
        readings = []
        for name in names:
            beam = candidates.get(name)
            try:
                view = [(str(t), float(lp)) for t, lp in beam] if beam is not None else None
            except (TypeError, ValueError):
                raise BadData(f"candidates.json: {name}: expected [[text, log p], ...]") from None
            views.append(view)
            readings.append((name, self.decode(tokenizer, frames.get(name)), view))

        number, confidence, conforms, mode = fusion.fuse_candidates(views, CATEGORY)
        refused = mode == "no_consensus"
        # A refused group is compared the way the gate compares it: every view
        # against the first view that read anything.
        firsts = [v[0][0] for v in views if v]
        reference = firsts[0] if refused else number

        print(line(("view", 6), ("CTC reading", 14), ("beam best", 14), ("p", 6),
                   ("against the " + ("first view" if refused else "fused number"), 0)))
        for name, ctc, view in readings:
            if name in fragments and not view:
                print(line((position(name), 6), ("two blocks: see below", 0)))
                continue
            best, p = (view[0][0], f"{math.exp(min(view[0][1], 0.0)):.2f}") if view else ("", "")
            print(line((position(name), 6), (ctc or "(nothing)", 14),
                       (best or "(nothing)", 14), (p, 6), (against(best, reference), 0)))

        if refused:
            print(line(("fused", 14), ("(refused)", 0)))
            print(line(("mode", 14), (f"{mode}: {MODES[mode]}", 0)))
            print(line(("best view", 14), (f"{number}, p {confidence:.2f}, "
                                           f"{'conforms' if conforms else 'does not conform'}", 0)))
        else:
            print(line(("fused", 14), (number or "(none)", 0)))
            if mode != "empty":
                print(line(("confidence", 14), (f"{confidence:.2f}", 0)))
            print(line(("mode", 14), (f"{mode}: {MODES.get(mode, mode)}", 0)))
            if mode != "empty":
                print(line(("ISO 6346", 14), ("conforms" if conforms else "does not conform", 0)))

        merged = self.merge_blocks(key, names, fragments)

        if refused:
            verdict = ("REFUSED: the views read different containers ("
                       + ", ".join(dict.fromkeys(firsts)) + ")")
            self.refused.append(f"{key}: views read different containers; check each view")
        elif mode == "empty" and merged:
            numbers = sorted(set(merged))
            verdict = "ACCEPTED " + ", ".join(numbers) + " (from the two blocks)"
            self.accepted.extend(f"{n} ({key}, two blocks)" for n in numbers)
        elif mode == "empty":
            verdict = "NOTHING READ: check the cameras"
            self.review.append(f"{key}: nothing read")
        elif conforms:
            verdict = f"ACCEPTED {number}"
            self.accepted.append(f"{number} ({key})")
        else:
            verdict = f"REVIEW: {number} does not pass the ISO 6346 check"
            self.review.append(f"{key}: {number} fails the ISO 6346 check")
        print(f"   => {verdict}")

    @staticmethod
    def decode(tokenizer, indices) -> str:
        if indices is None:
            return ""
        try:
            return tokenizer.decode_ctc(indices)
        except (KeyError, TypeError, ValueError, OverflowError):
            return "(bad frames)"

    def merge_blocks(self, key, names, fragments) -> list[str]:
        """Pairs and merges the owner-code and serial blocks of each image;
        returns the numbers that the rules accepted."""
        accepted = []
        header = False
        for name in names:
            try:
                blocks = [SimpleNamespace(category=f["category"], text=f["text"], box=f["box"])
                          for f in fragments.get(name, [])]
            except (KeyError, TypeError):
                raise BadData(f"fragments.json: {name}: expected category, text and box") from None
            for owner, serial in merge.pair_fragments(blocks):
                first, second = merge.order_fragment(owner, serial)
                result = merge.merge_owner_serial(owner.text, serial.text)
                if not header:
                    print(line(("two blocks", 14), ("view", 6), ("blocks", 18), ("number", 14),
                               ("how", 0)))
                    header = True
                print(line(("", 14), (position(name), 6), (f"{first.text} / {second.text}", 18),
                           (result.number or "(none)", 14), (MERGES.get(result.how, result.how), 0)))
                if result.ok and result.number is not None:
                    accepted.append(result.number)
                else:
                    what = result.number or f"{owner.text} + {serial.text}"
                    self.review.append(f"{key} {position(name)}: {what} refused by the "
                                       "ISO 6346 check")
        return accepted

    def search(self, tokenizer, log_probs: dict) -> None:
        """Candidate lists made from the recogniser's log-probabilities, one
        batch a capture, then fused as in step 2."""
        captures: dict[str, list[str]] = {}
        for name in sorted(log_probs):
            captures.setdefault(fusion.group_key(name), []).append(name)
        if not captures:
            print("   no log-probabilities")
            return
        for key, names in captures.items():
            batch, lengths = log_prob_batch([log_probs[n] for n in names],
                                            tokenizer.num_classes, key)
            # One list a view, the best three of a beam of ten; every
            # processor takes a share of the views.
            lists = tokenizer.beam_search_batch(batch, lengths, beam_width=10, top_k=3,
                                                workers=-1)
            print(line(("capture", 10), (f"{key}: {len(names)} views, up to "
                                         f"{max(lengths)} frames", 0)))
            print(line(("view", 6), ("frames", 8), ("candidates, p", 0)))
            views = []
            for name, n, found in zip(names, lengths, lists):
                # A view whose likeliest reading is nothing read nothing.
                view = found if found and found[0][0] else None
                views.append(view)
                shown = ", ".join(f"{t} {math.exp(p):.2f}" for t, p in view) if view else ""
                print(line((position(name), 6), (str(n), 8), (shown or "(nothing)", 0)))
            number, confidence, conforms, mode = fusion.fuse_candidates(views, CATEGORY)
            print(line(("fused", 14), (f"{number or '(none)'}, confidence {confidence:.2f}, "
                                       f"{mode}", 0)))

    def phone(self, folder: pathlib.Path) -> None:
        photos = sorted(p for p in folder.iterdir()
                        if p.suffix.lower() in IMAGE_SUFFIXES) if folder.is_dir() else []
        if not photos:
            print("   no phone photographs")
            return
        try:
            from PIL import Image
        except ImportError:
            print(f"   skipped {len(photos)} photograph{'s' if len(photos) > 1 else ''}: "
                  "Pillow is not installed (pip install pillow)")
            return
        width = max(len(p.name) for p in photos) + 2
        for path in photos:
            try:
                with Image.open(path) as im:
                    where = exif.location(im)
            except OSError as e:
                print(line((path.name, width), (f"cannot open: {e}", 0)))
                continue
            if where is None:
                print(line((path.name, width), ("no location recorded", 0)))
                continue
            text = f"lat {where['lat']:.6f}  lon {where['lon']:.6f}"
            if "alt" in where:
                text += f"  alt {where['alt']:.1f} m"
            if "accuracy_m" in where:
                text += f"  +/-{where['accuracy_m']:.1f} m"
            print(line((path.name, width), (text, 0)))
        print("   A position tells which site, not which container.")


def log_prob_batch(views: list, classes: int, key: str) -> tuple[memoryview[float], list[int]]:
    """The views' rows as one float64 buffer of shape (views, frames,
    classes), shorter views padded (the search stops at each view's length),
    and the lengths.  numpy's arrays do as well: np.array(padded, np.float32)."""
    try:
        lengths = [len(rows) for rows in views]
        frames = max(lengths)
        flat = array.array("d")
        for rows in views:
            for row in rows:
                if len(row) != classes:
                    raise ValueError
                flat.extend(float(x) for x in row)
            flat.extend([0.0] * ((frames - len(rows)) * classes))
    except (TypeError, ValueError):
        raise BadData(f"logprobs.json: {key}: expected {classes} log-probabilities a frame, "
                      "frames a view") from None
    return memoryview(flat).cast("B").cast("d", (len(views), frames, classes)), lengths


def report(folder: pathlib.Path, prog: str = "gate_capture") -> int:
    """Prints the report on FOLDER; 0, or 2 with one line on stderr when
    the folder is not a capture."""
    if not (folder / "charset.txt").is_file():
        print(f"{prog}: {folder} has no charset.txt", file=sys.stderr)
        return 2
    try:
        Report(folder).run()
    except BadData as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return 2
    return 0


def main(argv: list[str]) -> int:
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__)
        return 0
    if len(argv) > 1:
        print("usage: " + __doc__.splitlines()[2].strip(), file=sys.stderr)
        return 2
    folder = pathlib.Path(argv[0]) if argv else pathlib.Path(__file__).resolve().parent / "data"
    return report(folder)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
