"""location against the same rules written in plain Python.

Most of the time of a first call goes to Pillow parsing the EXIF block, which
both contenders share; a second call on the same image finds Pillow's parsed
directories cached, and a plain dict shows the function's own cost.  No
library on PyPI answers this question from a Pillow image, so there is no
native peer: the EXIF parsers there do Pillow's part, not this one."""

from __future__ import annotations

import io
import pathlib

import reference
from harness import compare
from velkor import exif

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "exif"


location = reference.location


class Photo:
    """The image interface over a plain dict, as a caller's own reader might
    offer it."""

    def __init__(self, gps):
        self.gps = gps

    def getexif(self):
        return self

    def get_ifd(self, tag):
        return self.gps


def run():
    from PIL import Image

    data = (DATA / "Apple.jpg").read_bytes()
    cached = Image.open(io.BytesIO(data))
    plain = Photo({1: "N", 2: (53.0, 22.0, 58.25), 3: "W", 4: (1.0, 27.0, 24.04),
                   5: b"\x00", 6: 72.36649214659685, 31: 165.0})
    for image in (cached, plain):
        assert exif.location(image) == location(image)

    def fresh(fn):
        return lambda: fn(Image.open(io.BytesIO(data)))

    rows = []
    rows += compare("Pillow image, EXIF already parsed and cached", {
        "velkor": lambda: exif.location(cached),
        "python": lambda: location(cached),
    })
    rows += compare("Pillow image opened and EXIF parsed on each call", {
        "velkor": fresh(exif.location),
        "python": fresh(location),
    })
    rows += compare("GPS directory as a plain dict of floats", {
        "velkor": lambda: exif.location(plain),
        "python": lambda: location(plain),
    })
    return rows
