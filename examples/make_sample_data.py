"""Writes the sample gate capture in examples/data/ (needs Pillow):

    python examples/make_sample_data.py [FOLDER]

The files are committed; run this only to change them.  What the recogniser
and the detector said about each image is invented here, the way those
stages would report it: per-frame class indices (0 the CTC blank, the rest
over charset.txt), a beam-search candidate list with log probabilities, and
owner-code and serial fragments with boxes for numbers painted as two
blocks.  For the first capture the recogniser's per-frame log-probabilities
are written too, from which the example makes candidate lists itself."""

from __future__ import annotations

import json
import math
import pathlib
import random
import sys

from PIL import Image, ImageDraw, ImageFont
from PIL.TiffImagePlugin import IFDRational

CHARSET = "0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ"  # no Q: owner codes never need it

# file name -> (what is painted on the container, beam-search candidates)
VIEWS: dict[str, tuple[str, list[tuple[str, float]]]] = {
    # One container, five cameras; two side views misread a character that
    # the others see, and the rear camera (LB) is blinded by backlight.
    "1-122700001-OCR-AH-A01.jpg": ("MSKU2666542", [("MSKU2666542", -0.08), ("MSKU2666S42", -2.90)]),
    "1-122700001-OCR-AS-A01.jpg": ("MSKU2666542", [("MSKU2666S42", -0.62), ("MSKU2666542", -0.81)]),
    "1-122700001-OCR-LB-A01.jpg": ("", []),
    "1-122700001-OCR-LF-A01.jpg": ("MSKU2666542", [("MSKU2666542", -0.15)]),
    "1-122700001-OCR-RF-A01.jpg": ("MSKU2666542", [("M5KU2666542", -0.55), ("MSKU2666542", -1.10),
                                                   ("MSKU2886542", -2.50)]),
    # Two trucks in the lane: the overhead camera reads one container, the
    # side cameras the other.
    "1-122700002-OCR-AH-A01.jpg": ("GLDU2298153", [("GLDU2298153", -0.12)]),
    "1-122700002-OCR-LF-A01.jpg": ("EITU0316625", [("EITU0316625", -0.09), ("EITU0316825", -2.20)]),
    "1-122700002-OCR-RF-A01.jpg": ("EITU0316625", [("EITU0316625", -0.20)]),
    # Every camera smears a different character: no candidate passes the
    # check digit, the position-by-position vote does.
    "1-122700003-OCR-AH-A01.jpg": ("TEMU3108252", [("TEMU31O8252", -0.30), ("TEMU31O8232", -1.90)]),
    "1-122700003-OCR-AS-A01.jpg": ("TEMU3108252", [("TEMU3108Z52", -0.45)]),
    "1-122700003-OCR-LF-A01.jpg": ("TEMU3108252", [("TFMU3108252", -0.25), ("TFMU3I08252", -2.00)]),
    "1-122700003-OCR-RF-A01.jpg": ("TEMU3108252", [("TEMU3108258", -0.40)]),
    # The owner code and the serial are painted as two stacked blocks; the
    # detector found the blocks, not a whole number.
    "1-122700004-OCR-LF-A01.jpg": ("TGHU\n759933", []),
    "1-122700004-OCR-RF-A01.jpg": ("TGHU\n7599330", []),
}

FRAGMENTS = {
    # The left camera also catches the next container in the row; its serial
    # is a misread that no rule can mend.  The size-type block is not part of
    # the number.
    "1-122700004-OCR-LF-A01.jpg": [
        {"category": "owner_code", "text": "TEMU", "box": [300, 20, 380, 46]},
        {"category": "owner_code", "text": "TGHU", "box": [30, 18, 110, 44]},
        {"category": "serial", "text": "759933", "box": [30, 52, 140, 78]},
        {"category": "iso_type", "text": "45G1", "box": [30, 86, 80, 104]},
        {"category": "serial", "text": "9999999", "box": [300, 54, 420, 80]},
    ],
    "1-122700004-OCR-RF-A01.jpg": [
        {"category": "serial", "text": "7599330", "box": [40, 54, 150, 80]},
        {"category": "owner_code", "text": "TGHU", "box": [40, 20, 118, 46]},
    ],
}


def ctc_frames(text: str, rng: random.Random) -> list[int]:
    """A greedy CTC path that decodes to `text`: each character held for a
    few frames, blanks between some of them and always between repeats."""
    frames = [0] * rng.randint(1, 3)
    prev = None
    for ch in text:
        k = CHARSET.index(ch) + 1
        if k == prev or rng.random() < 0.5:
            frames += [0] * rng.randint(1, 2)
        frames += [k] * rng.randint(1, 3)
        prev = k
    return frames + [0] * rng.randint(1, 3)


# Characters a camera may take for one another, and how sure it is of the
# painted one where it hesitates.
LOOK_ALIKES = {"S": "5", "5": "S", "6": "8", "8": "6", "0": "O", "O": "0"}


def log_probs(text: str, doubt: set[int], rng: random.Random) -> list[list[float]]:
    """Per-frame natural-log probabilities over the blank and CHARSET whose
    likeliest path spells `text`: each character held for one to three
    frames, blanks between; at the positions in `doubt` (held for one frame)
    the look-alike character takes a third to a half of the mass.  Rounded to three decimals."""
    classes = len(CHARSET) + 1
    path: list[tuple[int, int]] = [(0, -1)] * rng.randint(1, 2)  # (class, position)
    prev = None
    for i, ch in enumerate(text):
        k = CHARSET.index(ch) + 1
        if k == prev or rng.random() < 0.5:
            path += [(0, -1)] * rng.randint(1, 2)
        path += [(k, i)] * (1 if i in doubt else rng.randint(1, 3))
        prev = k
    path += [(0, -1)] * rng.randint(1, 2)
    rows = []
    for k, i in path:
        p = [0.0002 + 0.0004 * rng.random() for _ in range(classes)]
        p[k] += 0.97
        if i in doubt:
            p[CHARSET.index(LOOK_ALIKES[text[i]]) + 1] += 0.5 + 0.4 * rng.random()
        total = sum(p)
        rows.append([round(math.log(x / total), 3) for x in p])
    return rows


# The first capture as its recogniser saw it: the side views hesitate over
# the S (and RF over a 6 as well); the rear view saw only blanks.
LOG_PROB_VIEWS = {
    "1-122700001-OCR-AH-A01.jpg": ("MSKU2666542", set()),
    "1-122700001-OCR-AS-A01.jpg": ("MSKU2666542", {1}),
    "1-122700001-OCR-LB-A01.jpg": ("", set()),
    "1-122700001-OCR-LF-A01.jpg": ("MSKU2666542", set()),
    "1-122700001-OCR-RF-A01.jpg": ("MSKU2666542", {1, 6}),
}


def gate_image(path: pathlib.Path, painted: str, dim: bool) -> None:
    im = Image.new("RGB", (240, 96), (40, 80, 120) if not dim else (20, 24, 30))
    draw = ImageDraw.Draw(im)
    font = ImageFont.load_default(26)
    draw.multiline_text((14, 12), painted, fill=(235, 235, 235) if not dim else (60, 60, 60),
                        font=font, spacing=4)
    im.save(path, quality=60)


def phone_image(path: pathlib.Path, with_gps: bool) -> None:
    im = Image.new("RGB", (160, 120), (120, 96, 70))
    ImageDraw.Draw(im).rectangle((20, 30, 140, 100), fill=(160, 40, 30))
    exif = Image.Exif()
    exif[0x010F] = "Example phone"  # Make
    if with_gps:
        r = IFDRational
        gps = exif.get_ifd(0x8825)
        gps[0] = b"\x02\x02\x00\x00"  # GPSVersionID
        gps[1] = "N"
        gps[2] = (r(35), r(4), r(3621, 100))
        gps[3] = "E"
        gps[4] = (r(128), r(49), r(4753, 100))
        gps[5] = b"\x00"  # above sea level
        gps[6] = r(124, 10)
        gps[31] = r(4)  # horizontal positioning error, metres
    im.save(path, exif=exif, quality=60)


def main(out: pathlib.Path) -> None:
    rng = random.Random(1227)
    gate = out / "gate"
    phone = out / "phone"
    gate.mkdir(parents=True, exist_ok=True)
    phone.mkdir(parents=True, exist_ok=True)
    (out / "charset.txt").write_text("".join(c + "\n" for c in CHARSET), encoding="utf-8")
    frames, candidates = {}, {}
    for name, (painted, beam) in VIEWS.items():
        gate_image(gate / name, painted, dim=not painted)
        if "\n" in painted:
            continue  # two-block views: the detector's fragments stand in for a reading
        frames[name] = ctc_frames(beam[0][0] if beam else "", rng)
        candidates[name] = [[t, lp] for t, lp in beam]
    (gate / "Thumbs.db").write_bytes(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(56))
    phone_image(phone / "IMG_20240611_081502.jpg", with_gps=True)
    phone_image(phone / "IMG_20240611_081544.jpg", with_gps=False)

    def dump(name: str, obj: object) -> None:
        lines = ",\n".join(f"  {json.dumps(k)}: {json.dumps(v)}" for k, v in obj.items())
        (out / name).write_text("{\n" + lines + "\n}\n", encoding="utf-8")

    dump("frames.json", frames)
    dump("candidates.json", candidates)
    dump("fragments.json", FRAGMENTS)
    lp_rng = random.Random(2412)
    dump("logprobs.json", {name: log_probs(text, doubt, lp_rng)
                           for name, (text, doubt) in LOG_PROB_VIEWS.items()})


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "data")
