"""A real CTC model's output through from_labels and beam_search, against the
plain statement in tests/reference.py.  Outside the suite: it needs torch,
transformers, espeak-ng and the model (facebook/wav2vec2-base-960h, from
the Hugging Face hub), and takes minutes.

    # with torch and transformers (any Python they install on):
    python benchmarks/check_wav2vec2.py make DIR
    # with velkor importable:
    python benchmarks/check_wav2vec2.py compare DIR

`make` synthesises each sentence with espeak-ng, runs the model and saves
its logits (DIR/NN.npy) and the vocabulary (DIR/vocab.json); `compare`
searches them at beam widths 8, 16 and 32 with velkor (from_logits=True, as
a user passes the model's output) and with the statement, and prints every
disagreement and what agreed."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile

SENTENCES = [
    "the container was loaded at the north gate", "please check the seal number",
    "the truck left the terminal at noon", "a crane lifted the box onto the ship",
    "hello world", "the quick brown fox jumps over the lazy dog",
    "every camera read the same number", "one view read nothing at all",
    "the driver waited at the lane", "reefer containers need power",
    "the yard is full today", "send the capture for review",
    "the owner code has four letters", "the serial has six digits and a check digit",
    "rain made the pictures dark", "the gate opens at six in the morning",
    "a forklift moved the empty boxes", "the ship sails on friday",
    "customs inspected two containers", "the label was painted in white",
    "the vessel arrived from busan", "tally clerks count every box",
    "the berth was busy all night", "stack the boxes four high",
    "the lashing bars were checked", "weigh the loaded container",
    "the booking number was wrong", "a tank container holds liquids",
    "open top boxes carry machines", "the port works around the clock",
    "the wind stopped the cranes", "the pilot boarded the ship",
    "load the chilled cargo first", "the manifest lists every box",
    "the straddle carrier turned left", "a damaged door was reported",
    "the terminal tractor broke down", "two views agreed on the number",
    "the number failed the check digit", "the capture was accepted",
]


def make(out: str) -> None:
    import numpy as np
    import soundfile
    import torch
    from transformers import Wav2Vec2ForCTC, Wav2Vec2Processor

    name = "facebook/wav2vec2-base-960h"
    processor = Wav2Vec2Processor.from_pretrained(name)
    model = Wav2Vec2ForCTC.from_pretrained(name).eval()
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(processor.tokenizer.get_vocab(), f)
    for i, text in enumerate(SENTENCES):
        with tempfile.NamedTemporaryFile(suffix=".wav") as wav:
            subprocess.run(["espeak-ng", "-s", "140", "-w", wav.name, text], check=True)
            audio, rate = soundfile.read(wav.name, dtype="float32")
        # To the model's 16 kHz, linearly: enough for a check of the search.
        n = int(len(audio) * 16000 / rate)
        audio = np.interp(np.linspace(0, len(audio) - 1, n), np.arange(len(audio)), audio)
        inputs = processor(audio.astype(np.float32), sampling_rate=16000, return_tensors="pt")
        with torch.no_grad():
            logits = model(inputs.input_values).logits[0]
        np.save(os.path.join(out, f"{i:02d}.npy"), logits.numpy())
        print(i, logits.shape[0], "frames:", processor.batch_decode(logits.argmax(-1)[None])[0])


def compare(out: str) -> None:
    import time

    import numpy as np

    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(os.path.dirname(here), "tests"))
    import reference
    from velkor.charset import Tokenizer

    with open(os.path.join(out, "vocab.json"), encoding="utf-8") as f:
        vocab = json.load(f)
    labels = [""] * len(vocab)
    for token, k in vocab.items():
        labels[k] = " " if token == "|" else "" if token.startswith("<") else token
    tok = Tokenizer.from_labels(labels, blank=vocab["<pad>"])
    files = sorted(p for p in os.listdir(out) if p.endswith(".npy"))
    lists = same = 0
    ours = plain = 0.0
    for p in files:
        logits = np.load(os.path.join(out, p))
        for width in (8, 16, 32):
            t0 = time.perf_counter()
            got = tok.beam_search(logits, width, from_logits=True)
            t1 = time.perf_counter()
            want = reference.ctc_beam_search(labels, logits.astype(np.float64).tolist(), width,
                                             blank=tok.blank, from_logits=True)
            t2 = time.perf_counter()
            ours += t1 - t0
            plain += t2 - t1
            lists += 1
            if got == want:
                same += 1
            else:
                print(f"{p} width {width}: differs\n  velkor {got[:3]}\n  plain  {want[:3]}")
        print(p, logits.shape[0], "frames:", repr(got[0][0]) if got else [])
    print(f"{same} of {lists} candidate lists equal to the statement's, texts and scores; "
          f"the statement took {plain / ours:.0f}x velkor's time")


if __name__ == "__main__":
    {"make": make, "compare": compare}[sys.argv[1]](sys.argv[2])
