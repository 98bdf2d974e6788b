"""Rendered gate captures read by a real pretrained recogniser.

Renders seeded gate captures (four or five camera views of one container
each) with Pillow, reads every view with a pretrained text recogniser from
the model hub, and writes the views' candidate lists and the truth to a small
JSON file that the test suite and evaluation/report.py read.  The recogniser
runs here only: the suite never loads a model.

    python -m venv .venv-eval
    .venv-eval/bin/pip install torch==2.13.0 transformers pillow numpy
    .venv-eval/bin/python evaluation/gate_captures.py [--out tests/data/fusion/trocr_gate.json]

Several seconds a view on a CPU; --processes (4) workers of --threads (2)
torch threads each share the views.  The same seed renders the same images;
what the model reads depends on its weights and on torch.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import sys
import time

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

MODEL = "microsoft/trocr-base-printed"
SEED = 31

# How hard the views are.  "gate": about what fixed gate cameras give (the
# best single view right in about two captures of three); "hard": smaller,
# blurrier and noisier views with more conditions stacked on each.
PROFILES = {
    "gate": {"small_px": (24, 34), "blur": (1.2, 2.4), "noise": (15, 35),
             "conditions": [3, 4, 2, 1]},
    "hard": {"small_px": (14, 22), "blur": (1.8, 3.2), "noise": (25, 45),
             "conditions": [2, 4, 3, 1]},
}
PROFILE = PROFILES["gate"]

FONTS = [
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
]

OWNERS = ["MSKU", "TGHU", "TEMU", "GLDU", "CMAU", "HLXU", "SEGU", "TCNU", "FSCU", "BMOU",
          "TRHU", "OOLU", "CSQU", "MRKU", "EITU", "UACU", "BEAU", "TLLU", "DFSU", "CAIU"]

# Container sides: (paint, lettering)
SIDES = [((176, 36, 30), (245, 245, 240)), ((24, 64, 128), (250, 250, 250)),
         ((40, 110, 60), (245, 245, 235)), ((210, 210, 205), (20, 20, 20)),
         ((120, 72, 40), (240, 240, 230)), ((230, 150, 30), (15, 15, 15)),
         ((90, 90, 95), (250, 250, 250)), ((20, 20, 22), (235, 235, 235))]

_LETTER = {}
_v = 10
for _c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ":
    if _v % 11 == 0:
        _v += 1
    _LETTER[_c] = _v
    _v += 1


def check_digit(first10: str) -> int:
    total = sum((_LETTER[c] if c.isalpha() else int(c)) << i for i, c in enumerate(first10))
    return total % 11 % 10


def number(owner: str, serial: int) -> str:
    s = f"{owner}{serial:06d}"
    return s + str(check_digit(s))


def edits(a: str, b: str) -> int:
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


# ---- rendering -------------------------------------------------------------------


def render_plate(rng: random.Random, painted: str, side, second_text: str | None) -> Image.Image:
    """The number as painted on a container side: owner code and serial, the
    check digit in its box, on corrugated paint; optionally a second text
    (size-type code, a weight) beside or below."""
    paint, ink = side
    font_path = rng.choice(FONTS)
    size = rng.randint(56, 72)
    font = ImageFont.truetype(font_path, size)
    main = f"{painted[:4]} {painted[4:10]}"
    spacing = rng.choice([" ", "  "])
    d0 = ImageDraw.Draw(Image.new("RGB", (10, 10)))
    w_main = d0.textlength(main + spacing, font=font)
    w_cd = d0.textlength(painted[10], font=font)
    pad = int(size * 0.18)
    extra_w, extra_h = 0, 0
    small = None
    if second_text:
        small = ImageFont.truetype(rng.choice(FONTS), int(size * rng.uniform(0.55, 0.8)))
        where = rng.choice(["right", "below"])
        tw = d0.textlength(second_text, font=small)
        if where == "right":
            extra_w = int(tw + size * 0.8)
        else:
            extra_h = int(size * 0.95)
    W = int(w_main + w_cd + 2 * pad + size * 0.8 + extra_w)
    H = int(size * 1.6 + extra_h)
    img = Image.new("RGB", (W, H), paint)
    d = ImageDraw.Draw(img)
    # corrugation
    step = rng.randint(14, 26)
    for x in range(0, W, step):
        shade = tuple(max(0, min(255, c + rng.randint(-18, -6))) for c in paint)
        d.rectangle([x, 0, x + step // 3, H], fill=shade)
    x0, y0 = int(size * 0.4), int(size * 0.25)
    d.text((x0, y0), main + spacing, font=font, fill=ink)
    cx = x0 + w_main
    d.text((cx, y0), painted[10], font=font, fill=ink)
    bbox = d.textbbox((cx, y0), painted[10], font=font)
    d.rectangle([bbox[0] - pad, bbox[1] - pad, bbox[2] + pad, bbox[3] + pad], outline=ink,
                width=max(2, size // 14))
    if second_text:
        if extra_w:
            d.text((int(cx + w_cd + size * 0.8), y0 + size * 0.2), second_text, font=small, fill=ink)
        else:
            d.text((x0, int(size * 1.45)), second_text, font=small, fill=ink)
    return img


def blank_panel(rng: random.Random, side) -> Image.Image:
    """A crop of a container side with no lettering in it (a detector's
    false positive, a view of the roof or of a door bar)."""
    paint, ink = side
    W, H = rng.randint(520, 800), rng.randint(90, 130)
    img = Image.new("RGB", (W, H), paint)
    d = ImageDraw.Draw(img)
    step = rng.randint(14, 26)
    for x in range(0, W, step):
        shade = tuple(max(0, min(255, c + rng.randint(-30, -8))) for c in paint)
        d.rectangle([x, 0, x + step // 3, H], fill=shade)
    for _ in range(rng.randint(3, 12)):  # rust and dirt
        x, y = rng.randint(0, W), rng.randint(0, H)
        r = rng.randint(3, 18)
        d.ellipse([x - r, y - r, x + r, y + r], fill=(rng.randint(80, 140), rng.randint(40, 70), 30))
    if rng.random() < 0.5:  # a door bar
        x = rng.randint(0, W - 40)
        d.rectangle([x, 0, x + rng.randint(15, 35), H], fill=(160, 160, 160))
    return img


def perspective(img: Image.Image, rng: random.Random, amount: float) -> Image.Image:
    W, H = img.size
    dx, dy = W * amount, H * amount
    quad = [rng.uniform(0, dx), rng.uniform(0, dy),
            rng.uniform(0, dx), H - rng.uniform(0, dy),
            W - rng.uniform(0, dx), H - rng.uniform(0, dy),
            W - rng.uniform(0, dx), rng.uniform(0, dy)]
    return img.transform((W, H), Image.Transform.QUAD, quad, Image.Resampling.BICUBIC)


def degrade(img: Image.Image, rng: random.Random, nrng: np.random.Generator,
            conditions: list[str]) -> Image.Image:
    W, H = img.size
    if "occlusion" in conditions:
        # a lashing bar or a sticker over one character
        d = ImageDraw.Draw(img)
        x = rng.randint(int(W * 0.12), int(W * 0.75))
        d.rectangle([x, 0, x + rng.randint(H // 4, H // 2), H],
                    fill=(rng.randint(0, 90),) * 3)
    if "glare" in conditions:
        arr = np.asarray(img).astype(np.float32)
        cx, cy = rng.uniform(0.2, 0.8) * W, rng.uniform(0.2, 0.8) * H
        r = rng.uniform(0.15, 0.35) * W
        yy, xx = np.mgrid[0:H, 0:W]
        g = np.exp(-(((xx - cx) ** 2 + ((yy - cy) * 2) ** 2) / (2 * r * r)))[..., None]
        arr = arr + g * 255 * rng.uniform(0.7, 1.1)
        img = Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))
    if "rotation" in conditions:
        img = img.rotate(rng.uniform(-9, 9), Image.Resampling.BICUBIC, expand=True,
                         fillcolor=tuple(int(c) for c in np.asarray(img)[0, 0]))
    if "perspective" in conditions:
        img = perspective(img, rng, rng.uniform(0.08, 0.2))
    if "small" in conditions:
        W, H = img.size
        h = rng.randint(*PROFILE["small_px"])
        img = img.resize((max(8, int(W * h / H)), h), Image.Resampling.BILINEAR)
    if "blur" in conditions:
        img = img.filter(ImageFilter.GaussianBlur(rng.uniform(*PROFILE["blur"])))
    if "contrast" in conditions:
        arr = np.asarray(img).astype(np.float32)
        m = arr.mean()
        arr = m + (arr - m) * rng.uniform(0.15, 0.3)
        img = Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))
    if "night" in conditions:
        arr = np.asarray(img).astype(np.float32) * rng.uniform(0.12, 0.25)
        arr[..., 2] *= 1.2
        arr += nrng.normal(0, 7, arr.shape)
        img = Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))
    if "noise" in conditions:
        arr = np.asarray(img).astype(np.float32)
        arr += nrng.normal(0, rng.uniform(*PROFILE["noise"]), arr.shape)
        img = Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))
    if "unreadable_blur" in conditions:
        img = img.filter(ImageFilter.GaussianBlur(rng.uniform(9, 14)))
    return img


READABLE_CONDITIONS = ["small", "rotation", "perspective", "blur", "noise", "contrast",
                       "occlusion", "night", "glare"]


def view_conditions(rng: random.Random) -> list[str]:
    k = rng.choices([0, 1, 2, 3], weights=PROFILE["conditions"])[0]
    return sorted(rng.sample(READABLE_CONDITIONS, k))


def second_text(rng: random.Random) -> str | None:
    if rng.random() < 0.2:
        return rng.choice(["45G1", "22G1", "42G1", "MAX.GR 32500 KG", "TARE 3750 KG", "L5G1"])
    return None


def plan(seed: int = SEED):
    """The captures: (id, kind, truth, other, views), each view a dict of
    what it shows and how it was degraded.  Deterministic in the seed."""
    rng = random.Random(seed)
    kinds = (["valid"] * 62 + ["bad_check"] * 10 + ["mixed_neighbour"] * 6
             + ["mixed_unrelated"] * 6)
    rng.shuffle(kinds)
    captures = []
    used = set()
    for i, kind in enumerate(kinds):
        while True:
            owner = rng.choice(OWNERS)
            serial = rng.randint(0, 999999)
            truth = number(owner, serial)
            if truth not in used:
                used.add(truth)
                break
        painted = truth
        if kind == "bad_check":
            wrong = (int(truth[10]) + rng.randint(1, 9)) % 10
            painted = truth[:10] + str(wrong)
        other = None
        if kind == "mixed_neighbour":
            while True:
                other = number(owner, (serial + rng.choice([1, 2, 3, -1, -2, 10, 20])) % 1000000)
                if other != truth and 1 <= edits(other, truth) <= 2:
                    break
        elif kind == "mixed_unrelated":
            other = number(rng.choice([o for o in OWNERS if o != owner]), rng.randint(0, 999999))
        n_views = rng.choice([4, 5, 5])
        side = rng.choice(SIDES)
        views = []
        odd = rng.randrange(n_views) if other else None
        n_unreadable = rng.choices([0, 1, 2], weights=[6, 3, 1])[0]
        unreadable = set(rng.sample([v for v in range(n_views) if v != odd], n_unreadable))
        for v in range(n_views):
            shows = other if v == odd else painted
            if v in unreadable:
                how = rng.choice(["blank_panel", "unreadable_blur", "unreadable_blur_night"])
                conds = {"blank_panel": ["blank_panel"], "unreadable_blur": ["unreadable_blur"],
                         "unreadable_blur_night": ["unreadable_blur", "night"]}[how]
                views.append({"shows": None if how == "blank_panel" else shows,
                              "conditions": conds, "unreadable": True,
                              "seed": rng.randrange(1 << 30), "second_text": None})
            else:
                views.append({"shows": shows, "conditions": view_conditions(rng),
                              "unreadable": False, "seed": rng.randrange(1 << 30),
                              "second_text": second_text(rng)})
        captures.append({"id": f"g{i:03d}", "kind": kind, "truth": truth, "painted": painted,
                         "other": other, "side": SIDES.index(side), "views": views})
    return captures


def render_view(capture: dict, view: dict) -> Image.Image:
    rng = random.Random(view["seed"])
    nrng = np.random.default_rng(view["seed"])
    side = SIDES[capture["side"]]
    if "blank_panel" in view["conditions"]:
        img = blank_panel(rng, side)
    else:
        img = render_plate(rng, view["shows"], side, view["second_text"])
    return degrade(img, rng, nrng, [c for c in view["conditions"] if c != "blank_panel"])


# ---- reading -----------------------------------------------------------------------

_model = None


def _load(threads: int):
    global _model
    import torch
    from transformers import TrOCRProcessor, VisionEncoderDecoderModel

    torch.set_num_threads(threads)
    processor = TrOCRProcessor.from_pretrained(MODEL)
    model = VisionEncoderDecoderModel.from_pretrained(MODEL)
    model.eval()
    _model = (processor, model, torch)


def read_view(args):
    """Five beams of one view: [text, summed log p, length-normalised log p]."""
    global PROFILE
    capture, v, threads, profile = args
    PROFILE = PROFILES[profile]
    if _model is None:
        _load(threads)
    processor, model, torch = _model
    img = render_view(capture, capture["views"][v])
    pixel_values = processor(images=img.convert("RGB"), return_tensors="pt").pixel_values
    with torch.no_grad():
        out = model.generate(pixel_values, num_beams=5, num_return_sequences=5,
                             output_scores=True, return_dict_in_generate=True,
                             max_new_tokens=32, early_stopping=True)
        steps = model.compute_transition_scores(out.sequences, out.scores, out.beam_indices,
                                                normalize_logits=False)
    texts = processor.batch_decode(out.sequences, skip_special_tokens=True)
    cands = []
    for k, text in enumerate(texts):
        row = steps[k]
        # Generated tokens after the decoder's start token; padding scores 0.
        n = int((out.sequences[k, 1:] != model.generation_config.pad_token_id).sum())
        summed = float(row[:n].sum()) if n else float(row.sum())
        normalised = float(out.sequences_scores[k])
        cands.append([text, round(summed, 4), round(normalised, 4)])
    return capture["id"], v, cands


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "tests",
                                                  "data", "fusion", "trocr_gate.json"))
    ap.add_argument("--processes", type=int, default=4)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--images", help="also save every view as a PNG in this folder")
    ap.add_argument("--limit", type=int, help="only the first N captures")
    ap.add_argument("--profile", choices=sorted(PROFILES), default="gate")
    args = ap.parse_args(argv)
    global PROFILE
    PROFILE = PROFILES[args.profile]

    captures = plan()
    if args.limit:
        captures = captures[:args.limit]
    if args.images:
        os.makedirs(args.images, exist_ok=True)
        for c in captures:
            for v in range(len(c["views"])):
                render_view(c, c["views"][v]).save(os.path.join(args.images, f"{c['id']}-{v}.png"))
    jobs = [(c, v, args.threads, args.profile) for c in captures for v in range(len(c["views"]))]
    results = {}
    t0 = time.time()
    if args.processes > 1:
        import multiprocessing as mp

        with mp.get_context("spawn").Pool(args.processes) as pool:
            for k, (cid, v, cands) in enumerate(pool.imap_unordered(read_view, jobs, chunksize=2)):
                results[cid, v] = cands
                if k % 20 == 0:
                    print(f"{k + 1}/{len(jobs)} views, {time.time() - t0:.0f} s", file=sys.stderr)
    else:
        for k, job in enumerate(jobs):
            cid, v, cands = read_view(job)
            results[cid, v] = cands
    import transformers
    import torch

    data = {
        "model": MODEL,
        "generator": "evaluation/gate_captures.py",
        "seed": SEED,
        "profile": args.profile,
        "reading": "5 beams, 5 returned; candidates [text as decoded, summed natural-log "
                   "probability, length-normalised beam score]",
        "versions": {"transformers": transformers.__version__, "torch": torch.__version__},
        "captures": [],
    }
    for c in captures:
        views = []
        for v, view in enumerate(c["views"]):
            views.append({"shows": view["shows"], "conditions": view["conditions"]
                          + (["second_text"] if view["second_text"] else []),
                          "candidates": results[c["id"], v]})
        data["captures"].append({k: c[k] for k in ("id", "kind", "truth", "painted", "other")}
                                | {"views": views})
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(data, f, indent=None, separators=(",", ":"))
        f.write("\n")
    print(f"{len(jobs)} views of {len(captures)} captures in {time.time() - t0:.0f} s -> {args.out}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
