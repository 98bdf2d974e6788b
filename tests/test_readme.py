"""Every snippet in README.md runs and prints what the README shows, and the
commands it names are there."""

import doctest
import os
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
TEXT = README.read_text(encoding="utf-8")


def sections():
    """The pycon blocks of each README section (a heading and what follows),
    with their line numbers: a section reads as one session, so its blocks
    share their names."""
    found = {}
    heading = "top"
    for m in re.finditer(r"^(#{2,3}) ([^\n]*)$|^```pycon\n(.*?)^```", TEXT, re.M | re.S):
        if m.group(1):
            heading = m.group(2)
            continue
        line = TEXT.count("\n", 0, m.start()) + 2
        found.setdefault(heading, []).append((m.group(3), line))
    return [pytest.param(blocks, id=heading) for heading, blocks in found.items()]


@pytest.mark.parametrize("blocks", sections())
def test_snippets_print_what_the_readme_shows(blocks, monkeypatch):
    if any("from PIL" in source for source, _ in blocks):
        pytest.importorskip("PIL")
    monkeypatch.chdir(ROOT)  # the snippets read files under examples/data
    names = {}
    for source, line in blocks:
        test = doctest.DocTestParser().get_doctest(source, names, f"README.md:{line}",
                                                   str(README), line - 1)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        report = []
        result = runner.run(test, out=report.append, clear_globs=False)
        assert result.attempted and not result.failed, "".join(report)
        names = test.globs  # the test ran on a copy


def test_every_module_has_a_usage_snippet():
    code = "".join(source for p in sections() for source, _ in p.values[0])
    for module in ("fusion", "merge", "charset", "exif", "topics", "iso6346"):
        assert re.search(rf"from velkor(\.{module} import| import {module}\b)", code), module


def test_the_commands_it_names_exist():
    # Indented shell lines that start with one of the project's own scripts.
    commands = re.findall(r"^ {4}((?:tools|benchmarks|fuzz|examples)/[\w./-]+)", TEXT, re.M)
    assert "tools/example" in commands and "tools/test" in commands
    for command in commands:
        path = ROOT / command
        assert path.is_file(), command
        if path.suffix != ".py":
            assert os.access(path, os.X_OK), f"{command} is not executable"
