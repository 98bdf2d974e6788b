"""location against the same rules written in plain Python.

Most of the time of a first call goes to Pillow parsing the EXIF block, which
both contenders share; a second call on the same image finds Pillow's parsed
directories cached, and a plain dict shows the function's own cost.  No
library on PyPI answers this question from a Pillow image, so there is no
native peer: the EXIF parsers there do Pillow's part, not this one."""

from __future__ import annotations

import io
import pathlib

from harness import compare
from velkor import exif

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "exif"


def _degrees(dms, ref):
    try:
        d, m, s = (float(x) for x in dms)
    except (TypeError, ValueError):
        return None
    deg = d + m / 60.0 + s / 3600.0
    if isinstance(ref, (bytes, bytearray)):
        ref = ref.decode("ascii", "replace").rstrip("\0")
    return -deg if str(ref).upper() in ("S", "W") else deg


def location(image):
    try:
        ex = image.getexif()
        if not ex:
            return None
        gps = ex.get_ifd(34853)
        if not gps:
            return None
        lat = _degrees(gps.get(2), gps.get(1, "N"))
        lon = _degrees(gps.get(4), gps.get(3, "E"))
        if lat is None or lon is None:
            return None
        if not (-90 <= lat <= 90 and -180 <= lon <= 180):
            return None
        out = {"lat": round(lat, 6), "lon": round(lon, 6)}
        alt = gps.get(6)
        if alt is not None:
            try:
                metres = float(alt)
                ref = gps.get(5)
                out["alt"] = round(-metres if ref == 1 or ref == b"\x01" else metres, 1)
            except (TypeError, ValueError):
                pass
        err = gps.get(31)
        if err is not None:
            try:
                out["accuracy_m"] = round(float(err), 1)
            except (TypeError, ValueError):
                pass
        return out
    except Exception:
        return None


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
