"""The rules written out in plain Python.

The tests hold the native modules against these, and the benchmarks time them
as the baseline a Python formulation would give."""


def edit_distance(a, b):
    if a == b:
        return 0
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def degrees(dms, ref):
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
        lat = degrees(gps.get(2), gps.get(1, "N"))
        lon = degrees(gps.get(4), gps.get(3, "E"))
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


def center(box):
    return ((box[0] + box[2]) / 2, (box[1] + box[3]) / 2)


def pair_fragments(fragments, center=center):
    owners = [f for f in fragments if f.category == "owner_code"]
    serials = [f for f in fragments if f.category == "serial"]
    if not owners or not serials:
        return []
    pairs, used = [], set()
    for o in owners:
        ocx, ocy = center(o.box)
        best, best_d = None, float("inf")
        for i, s in enumerate(serials):
            if i in used:
                continue
            scx, scy = center(s.box)
            d = (ocx - scx) ** 2 + (ocy - scy) ** 2
            if d < best_d:
                best, best_d = i, d
        if best is not None:
            used.add(best)
            pairs.append((o, serials[best]))
    return pairs


def order_fragment(first, second):
    b = first.box
    vertical = b[2] - b[0] < b[3] - b[1]
    key = (lambda f: f.box[1]) if vertical else (lambda f: f.box[0])
    return tuple(sorted([first, second], key=key))
