"""The modules' rules written out in plain Python.

The tests hold the native modules against these, the fuzz targets compare
them with the modules on well-formed inputs (a different result or exception
type is a finding), and the benchmarks time them as the baseline a Python
formulation would give."""

from __future__ import annotations

import math
import os
import re

from velkor import iso6346


def edit_distance(a, b):
    if a == b:
        return 0
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (1 if ca != cb else 0)))
        prev = cur
    return prev[-1]


def spec_ok(category, text, registry=None):
    if category == "container_no":
        if not iso6346.is_valid(text):
            return False
        return registry.is_registered(text[:4]) if registry else True
    if category == "iso_type":
        return iso6346.is_valid_size_type(text)
    if category == "owner_code":
        return iso6346.is_valid_owner_code(text, registry)
    if category == "serial":
        return iso6346.RE_SERIAL.fullmatch(text) is not None
    return len(text) > 0


def has_consensus(views, max_ratio=0.3):
    tops = [v[0][0] for v in views if v is not None and len(v)]
    if len(tops) < 2:
        return True
    limit = max(1, int(len(tops[0]) * max_ratio))
    for t in tops[1:]:
        if edit_distance(tops[0], t) > limit:
            return False
    return True


def _best_view(nonempty):
    best = nonempty[0]
    for v in nonempty[1:]:
        if float(v[0][1]) > float(best[0][1]):
            best = v
    return best


def fuse_candidates(views, category, registry=None, require_consensus=True, max_ratio=0.3):
    nonempty = [v for v in views if v is not None and len(v)]
    if not nonempty:
        return "", 0.0, False, "empty"
    if len(nonempty) == 1:
        for text, lp in nonempty[0]:
            if spec_ok(category, text, registry):
                return text, math.exp(min(lp, 0.0)), True, "single_view"
        text, lp = nonempty[0][0]
        return text, math.exp(min(lp, 0.0)), False, "single_view"
    if require_consensus and not has_consensus(views, max_ratio):
        text, lp = _best_view(nonempty)[0]
        return text, math.exp(min(lp, 0.0)), spec_ok(category, text, registry), "no_consensus"
    score: dict = {}
    seen_in: dict = {}
    for v in nonempty:
        best = float(v[0][1])
        for text, lp in v:
            score[text] = score.get(text, 0.0) + (lp - best)
            seen_in[text] = seen_in.get(text, 0) + 1
    n_views = len(nonempty)
    ranked = sorted(score.items(), key=lambda kv: -(kv[1] - 3.0 * (n_views - seen_in[kv[0]])))
    for text, s in ranked:
        if spec_ok(category, text, registry):
            return text, min(math.exp(s / max(seen_in[text], 1)), 1.0), True, "candidate_sum"
    lengths: dict = {}
    for v in nonempty:
        n = len(v[0][0])
        lengths[n] = lengths.get(n, 0) + 1
    L = max(lengths, key=lambda n: lengths[n])
    if L == 0:
        text, lp = _best_view(nonempty)[0]
        return text, math.exp(min(lp, 0.0)), spec_ok(category, text, registry), "fallback"
    votes = [dict() for _ in range(L)]
    for v in nonempty:
        text, lp = v[0]
        if len(text) != L:
            continue
        w = math.exp(min(lp, 0.0))
        for i, ch in enumerate(text):
            votes[i][ch] = votes[i].get(ch, 0.0) + w
    chars, shares = [], []
    for table in votes:
        ch = max(table, key=lambda c: table[c])
        total = sum(table.values())
        chars.append(ch)
        shares.append(table[ch] / total if total else None)
    voted = "".join(chars)
    # A position whose weights sum to zero has no defined share: the
    # confidence is then only checked to be a float.
    conf = None if None in shares else sum(shares) / L
    return voted, conf, spec_ok(category, voted, registry), "positional_vote"


# ---- fuse ---------------------------------------------------------------------

_DROPPED = set("-./[](){}|_'\",:;")
_DIGIT_FOR = {"O": "0", "D": "0", "Q": "0", "I": "1", "L": "1", "J": "1", "Z": "2", "S": "5",
              "G": "6", "B": "8", "T": "7", "A": "4"}
_DIGIT_ALSO = {"Z": "7", "B": "3"}
_LETTER_FOR = {"0": "O", "1": "I", "2": "Z", "5": "S", "6": "G", "8": "B", "4": "A", "7": "T"}
_EDGES = set("1ILJ")


def _ascii_letter(c):
    return "A" <= c <= "Z"


def _ascii_digit(c):
    return "0" <= c <= "9"


def _shaped(t, letters, digits, max_letters=3, max_total=3):
    if len(t) != letters + digits:
        return None
    out, changed_letters, changed = [], 0, 0
    for i, c in enumerate(t):
        want_digit = i >= letters
        if (_ascii_digit(c) if want_digit else _ascii_letter(c)):
            out.append(c)
            continue
        m = (_DIGIT_FOR if want_digit else _LETTER_FOR).get(c)
        if m is None:
            return None
        out.append(m)
        changed += 1
        changed_letters += not want_digit
        if not want_digit and changed_letters > max_letters:
            return None
    return "".join(out) if changed <= max_total else None


def _drop_box_edges(t):
    if len(t) > 11 and t[10] in _EDGES and _ascii_digit(t[11]):
        t = t[:10] + t[11:]
    if len(t) == 12 and t[11] in _EDGES:
        t = t[:11]
    return t


def _arbitrate(read, mapped):
    at = [i for i in range(4, 11) if read[i] in _DIGIT_ALSO][:3]
    if not at or is_valid(mapped):
        return mapped
    found = []
    for mask in range(1, 1 << len(at)):
        t = list(mapped)
        for j, i in enumerate(at):
            if mask >> j & 1:
                t[i] = _DIGIT_ALSO[read[i]]
        if is_valid("".join(t)):
            found.append("".join(t))
    return found[0] if len(found) == 1 else mapped


def fuse_clean(category, text):
    """(cleaned text, plausible) of one candidate's text."""
    if text is None:
        return "", False
    if category not in ("container_no", "iso_type", "owner_code", "serial"):
        t = text.strip()
        return t, bool(t)
    t = "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in text
                if c not in _DROPPED and not c.isspace() and c not in "\x1c\x1d\x1e\x1f")
    if category == "container_no":
        read = _drop_box_edges(t)
        whole = _shaped(read, 4, 7)
        if whole is not None:
            return _arbitrate(read, whole), True
        if len(t) > 11:
            for start in range(len(t) - 10):
                part = _drop_box_edges(t[start:start + 12])[:11]
                got = _shaped(part, 4, 7, 0, 1)
                if got is not None:
                    return _arbitrate(part, got), True
        return t, False
    if category == "owner_code":
        got = _shaped(t, 4, 0)
    elif category == "serial":
        got = _shaped(t, 0, 7) or _shaped(t, 0, 6)
    else:
        got = t if len(t) == 4 and all(_ascii_letter(c) or _ascii_digit(c) for c in t) else None
    return (got, True) if got is not None else (t, False)


FUSED_FIELDS = ("text", "confidence", "conforms", "mode", "views", "read", "support", "first",
                "dissent", "unreadable")


def fuse(views, category, registry=None, *, max_ratio=0.3):
    """(text, confidence, conforms, mode, views, read, support, first,
    dissent, unreadable), as fusion.Fused holds them."""
    ratio = float(max_ratio)
    if not math.isfinite(ratio):
        raise ValueError("max_ratio must be a finite number")
    views = list(views)
    lists, readable, unreadable = [], [], []
    # Distinct texts in order of first appearance, as the views list them:
    # ties go to the earliest.
    seen = {}
    for v, view in enumerate(views):
        merged = {}
        for text, score in view or ():
            t, plausible = fuse_clean(category, text)
            score = float(score)
            if math.isnan(score) or score == -math.inf or not t:
                continue
            seen.setdefault(t, len(seen))
            if t in merged:
                lp, was = merged[t]
                merged[t] = (_log_add(lp, score), was or plausible)
            else:
                merged[t] = (score, plausible)
        entries = sorted(merged.items(), key=lambda kv: -kv[1][0])
        if entries:
            top = entries[0][1][0]
            entries = [(t, (1.0 if lp == top else 0.0) if math.isinf(top) else math.exp(lp - top), p)
                       for t, (lp, p) in entries]
        lists.append(entries)
        (readable if any(p for _, _, p in entries) else unreadable).append(v)
    n = len(views)
    if not readable:
        return "", 0.0, False, "empty", n, 0, 0, 0, (), tuple(unreadable)
    ok_cache = {}

    def ok(t):
        if t not in ok_cache:
            ok_cache[t] = bool(spec_ok(category, t, registry))
        return ok_cache[t]

    def top_plausible(v):
        return next((t, w) for t, w, p in lists[v] if p)

    def counts(t, among):
        support = sum(any(x == t for x, _, _ in lists[v]) for v in among)
        first = sum(bool(lists[v]) and lists[v][0][0] == t for v in among)
        return support, first

    def result(t, conf, conforms, mode, dissent=()):
        return (t, conf, conforms, mode, n, len(readable), *counts(t, readable),
                tuple(dissent), tuple(unreadable))

    if len(readable) == 1:
        v = readable[0]
        for t, w, p in lists[v]:
            if p and ok(t):
                return result(t, w, True, "single_view")
        t, w = top_plausible(v)
        return result(t, w, False, "single_view")

    total, listed = {}, {}
    for v in readable:
        for t, w, p in lists[v]:
            if p:
                total[t] = total.get(t, 0.0) + w
                listed[t] = listed.get(t, 0) + 1
    order = sorted(total, key=seen.__getitem__)
    anchor = order[0]
    for t in order[1:]:
        if total[t] > total[anchor]:
            anchor = t
    limit = max(1, int(len(anchor) * ratio)) if len(anchor) * ratio >= 1 else 1
    anchor_ok = ok(anchor)
    dissent, agreeing = [], []
    for v in readable:
        top, _ = top_plausible(v)
        if top == anchor:
            agreeing.append(v)
            continue
        top_ok = ok(top)
        lists_anchor = any(t == anchor and p for t, _, p in lists[v])
        if top_ok and anchor_ok:
            d = True
        elif lists_anchor:
            d = False
        elif top_ok and listed[top] <= 1:
            d = True
        else:
            d = edit_distance(top, anchor) > limit
        (dissent if d else agreeing).append(v)
    if 2 * len(agreeing) <= len(readable):
        return result(anchor, total[anchor] / len(readable), ok(anchor), "no_consensus", dissent)
    fused = {}
    for v in agreeing:
        for t, w, p in lists[v]:
            if p:
                fused[t] = fused.get(t, 0.0) + w
    for t in sorted((t for t in order if t in fused), key=lambda t: -fused[t]):
        if t != anchor and edit_distance(t, anchor) > limit:
            continue
        if ok(t):
            return result(t, fused[t] / len(readable), True, "candidate_sum", dissent)
    tops = [top_plausible(v) for v in agreeing]
    lengths = {}
    for t, _ in tops:
        lengths[len(t)] = lengths.get(len(t), 0) + 1
    length = max(lengths, key=lambda k: (lengths[k], -list(lengths).index(k)))
    if length == 0:
        return result(anchor, total[anchor] / len(readable), ok(anchor), "fallback", dissent)
    chars, shares = [], 0.0
    for i in range(length):
        tally = {}
        for t, w in tops:
            if len(t) == length:
                tally[t[i]] = tally.get(t[i], 0.0) + w
        best = max(tally, key=lambda c: (tally[c], -list(tally).index(c)))
        chars.append(best)
        shares += tally[best]
    voted = "".join(chars)
    conf = shares / length / len(readable)
    return (voted, conf, ok(voted), "positional_vote", n, len(readable),
            *counts(voted, readable), tuple(dissent), tuple(unreadable))


def _log_add(a, b):
    if a == -math.inf:
        return b
    if b == -math.inf:
        return a
    m = max(a, b)
    if math.isinf(m):
        return m
    return m + math.log1p(math.exp(-abs(a - b)))


def group_key(file_name):
    stem = os.path.splitext(os.path.basename(file_name))[0]
    m = re.match(r"([^-]+-[^-]+)", stem)
    return m.group(1) if m else stem


# ---- merge

def merge_owner_serial(owner, serial, MergeResult, rules=iso6346):
    owner = rules.normalize(owner)
    serial = rules.normalize(serial)
    if len(owner) == 4 and len(serial) == 7:
        candidate = owner + serial
        if not isinstance(candidate, str):
            raise TypeError(type(candidate).__name__)
        if rules.is_valid(candidate):
            return MergeResult(candidate, True, "joined", owner, serial)
        fixed, _ = rules.repair(candidate)
        if fixed:
            return MergeResult(fixed, True, "joined", owner, serial)
        return MergeResult(candidate, False, "failed", owner, serial)
    if len(owner) == 4 and len(serial) == 6:
        try:
            cd = rules.compute_check_digit(owner + serial)
        except ValueError:
            return MergeResult(None, False, "failed", owner, serial)
        return MergeResult(owner + serial + str(cd), True, "computed_check_digit", owner, serial)
    return MergeResult(None, False, "failed", owner, serial)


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


def order_fragment(owner, serial):
    b = owner.box
    vertical = b[2] - b[0] < b[3] - b[1]
    key = (lambda f: f.box[1]) if vertical else (lambda f: f.box[0])
    return tuple(sorted([owner, serial], key=key))


# ---- charset

WHITESPACE = ("\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004"
              "\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")


def decode(itos, indices, collapse, blank=0):
    """The tokenizer's decoding rules, element by element: int() of each
    index, with collapse the CTC rule (a repeat of the previous index is
    dropped), then the blank dropped and the rest looked up in itos."""
    out = []
    prev = object()  # equals no integer
    for x in indices:
        k = int(x)
        if collapse:
            if k != prev and k != blank:
                out.append(itos[k])
            prev = k
        elif k != blank:
            out.append(itos[k])
    return "".join(out)



def logaddexp(a, b):
    m = max(a, b)
    if m == -math.inf:
        return -math.inf
    return m + math.log1p(math.exp(-abs(a - b)))


LOG_PROB_SLACK = 0.01  # above 0 by more than this: no log-probability


def log_softmax(row):
    """Raw scores to log-probabilities, in float64, summed in class order."""
    m = max(row)
    if m == -math.inf:
        return [-math.inf] * len(row)
    s = 0.0
    for x in row:
        s += math.exp(x - m)
    lse = m + math.log(s)
    return [x - lse for x in row]


def _total(b, n):
    p = b
    for v in n.values():
        p = logaddexp(p, v)
    return p


def ctc_beam_search(labels, log_probs, beam_width=10, top_k=None, *, blank=0,
                    from_logits=False, offsets=False, keep_empty=False):
    """The CTC prefix beam search as stated.

    `log_probs` holds one row a frame; class k emits the text labels[k]
    (any str; labels[blank] is not read).  The blank and every class whose
    label is "" are silent.  A path (one class a frame) spells the labels
    of its classes once runs of one class are collapsed (equal class
    indices, not equal texts) and the silent classes dropped; a silent
    class between two equal classes separates them, as the blank does.  So
    a path through a silent class spells what the same path with the blank
    in its place spells, and the silent classes count as one: their
    probability at a frame is the blank's and the others' added in class
    order.

    A prefix is the text emitted so far.  Every path that spells it adds
    into it, whatever its label sequence: with the labels "a", "ab" and "b",
    the sequences a,b and ab both spell "ab" and both add into the one
    prefix "ab".  A prefix carries b, the probability of its paths that
    end silent, and n[k] for each class k that some of its paths end in,
    in order of first contribution; its total is b and the n's added in
    that order.  Whether the next frame's class k repeats is a question of
    n[k]: a path that ends in k and takes k again stays in the prefix.

    Returns [(text, log p), ...] best first ([(text, log p, frames), ...]
    with `offsets`: the frame at which each label of the text was taken,
    the frame at which a prefix that was not yet a beam became one by that
    label, from its first contributor).  The empty text is no reading: it is
    left out, and where it is the best text the result is [] (keep_empty
    keeps it where it stands).  A value above LOG_PROB_SLACK raises
    ValueError (from_logits: each row goes through log_softmax first); a
    total that reaches +inf (or NaN) raises OverflowError."""
    ninf = -math.inf
    beams = [("", 0.0, {}, ())]  # text, b, {class: n}, frames of its labels
    for f, frame in enumerate(log_probs):
        frame = [float(x) for x in frame]
        for k, x in enumerate(frame):
            if not x < math.inf:
                raise ValueError(f"frame {f}, class {k} is {x}")
            if not from_logits and x > LOG_PROB_SLACK:
                raise ValueError(f"frame {f}, class {k} is {x}, above 0")
        if from_logits:
            frame = log_softmax(frame)
        classes = range(len(frame))
        silent_classes = [blank] + [k for k in classes if k != blank and labels[k] == ""]
        silent = frame[silent_classes[0]]
        for k in silent_classes[1:]:
            silent = logaddexp(silent, frame[k])
        sounding = [k for k in classes if k not in silent_classes]
        beam_frames = {t: frames for t, _, _, frames in beams}
        table = {}  # text -> [b, {class: n}, frames], in order of first contribution

        def entry(text, frames):
            if text not in table:
                table[text] = [ninf, {}, frames]
            return table[text]

        for t, b, n, frames in beams:
            p = _total(b, n)
            e = entry(t, frames)
            e[0] = logaddexp(e[0], p + silent)
            for k in sounding:
                c = labels[k]
                lk = frame[k]
                if k in n:
                    e = entry(t, frames)
                    e[1][k] = logaddexp(e[1].get(k, ninf), n[k] + lk)
                    base = b
                    for j, v in n.items():
                        if j != k:
                            base = logaddexp(base, v)
                else:
                    base = p
                e = entry(t + c, beam_frames.get(t + c, frames + (f,)))
                e[1][k] = logaddexp(e[1].get(k, ninf), base + lk)
        ranked = []
        for t, (b, n, frames) in table.items():
            p = _total(b, n)
            if not p < math.inf:
                raise OverflowError("a total reached +inf")
            if p != ninf:
                ranked.append((p, t, b, n, frames))
        ranked.sort(key=lambda e: -e[0])
        beams = [(t, b, n, frames) for _, t, b, n, frames in ranked[:beam_width]]
    found = []
    for i, (t, b, n, frames) in enumerate(beams):
        if t == "" and not keep_empty:
            if i == 0:
                break
            continue
        found.append((t, _total(b, n), list(frames)) if offsets else (t, _total(b, n)))
    return found[:beam_width if top_k is None else top_k]


def charset_file_text(data: bytes) -> str:
    text = data.decode("utf-8")
    lines = re.split(r"\r\n|\r|\n", text)
    return "".join(t for t in (line.strip(WHITESPACE) for line in lines) if t)


class Tokenizer:
    def __init__(self, charset):
        self.charset = "".join(dict.fromkeys(charset))
        self.stoi = {c: i + 1 for i, c in enumerate(self.charset)}
        self.itos = {i: c for c, i in self.stoi.items()}

    def encode(self, text):
        return [self.stoi[c] for c in text]

    def can_encode(self, text):
        return all(c in self.stoi for c in text)

    def decode(self, indices):
        out = []
        for x in indices:
            k = int(x)
            if k != 0:
                out.append(self.itos[k])
        return "".join(out)

    def decode_ctc(self, indices):
        out = []
        prev = None
        for x in indices:
            k = int(x)
            if k != prev and k != 0:
                out.append(self.itos[k])
            prev = k
        return "".join(out)


# ---- exif

def degrees(dms, ref):
    try:
        d, m, s = (float(x) for x in dms)
    except (TypeError, ValueError):
        return None
    deg = d + m / 60.0 + s / 3600.0
    # The module reads a reference letter delivered as raw bytes as that
    # letter (its own tests hold it to that).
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
        if not (-90 <= lat and lat <= 90 and -180 <= lon and lon <= 180):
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


# ---- iso6346

def check_digit(ten):
    values = {}
    v = 10
    for c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ":
        if v % 11 == 0:
            v += 1
        values[c] = v
        v += 1
    total = 0
    for i, c in enumerate(ten):
        if "0" <= c <= "9":
            n = ord(c) - 48
        else:
            n = values[c]
        total += n << i
    return total % 11 % 10


def is_valid(text):
    if not isinstance(text, str) or len(text) != 11:
        return False
    if not all("A" <= c <= "Z" for c in text[:4]) or text[3] not in "UJZ":
        return False
    if not all("0" <= c <= "9" for c in text[4:]):
        return False
    return check_digit(text[:10]) == ord(text[10]) - 48
