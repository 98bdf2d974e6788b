"""names, text and summary against the same three functions written in
Python over the module's own tables.  There is no peer library: the work is
one dictionary lookup, so this shows the call overhead of the native
function type against a Python function."""

from __future__ import annotations

from harness import compare
from velkor import topics


def py_names():
    return sorted(topics.TOPICS)


def py_text(name, lang="en"):
    pair = topics.TOPICS.get(name)
    if pair is None:
        return None
    return pair[1] if lang == "ko" else pair[0]


def py_summary(name, lang="en"):
    pair = topics.SUMMARY.get(name, ("", ""))
    return pair[1] if lang == "ko" else pair[0]


def run():
    cases = [
        ("names()", lambda: topics.names(), lambda: py_names()),
        ("text(name)", lambda: topics.text("webhook"), lambda: py_text("webhook")),
        ("text(name, 'ko')", lambda: topics.text("trigger", "ko"),
         lambda: py_text("trigger", "ko")),
        ("text(name, lang=...) by keyword", lambda: topics.text("trigger", lang="ko"),
         lambda: py_text("trigger", lang="ko")),
        ("text of no topic", lambda: topics.text("Trigger"), lambda: py_text("Trigger")),
        ("summary(name, 'ko')", lambda: topics.summary("settings", "ko"),
         lambda: py_summary("settings", "ko")),
        ("summary of no topic", lambda: topics.summary("nothing"),
         lambda: py_summary("nothing")),
    ]
    rows = []
    for name, ours, python in cases:
        assert ours() == python(), name
        rows += compare(name, {"velkor": ours, "python": python})
    return rows
