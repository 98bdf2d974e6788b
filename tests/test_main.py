"""velkor.__version__ and `python -m velkor help`."""

import os
import pathlib
import subprocess
import sys
import tomllib

import pytest

import velkor
from velkor import topics
from velkor.__main__ import main

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_the_version_is_pyprojects():
    with open(ROOT / "pyproject.toml", "rb") as f:
        assert velkor.__version__ == tomllib.load(f)["project"]["version"]


@pytest.mark.parametrize("lang", ["en", "ko"])
def test_help_without_a_name_lists_the_topics_with_their_summaries(lang, capsys):
    argv = ["help"] + (["--lang", lang] if lang == "ko" else [])
    assert main(argv) == 0
    lines = capsys.readouterr().out.splitlines()
    assert [line.split()[0] for line in lines] == topics.names()
    for line, name in zip(lines, topics.names()):
        assert line.rstrip().endswith(topics.summary(name, lang))


@pytest.mark.parametrize("name", topics.names())
@pytest.mark.parametrize("lang", ["en", "ko"])
def test_help_prints_the_topic_whole(name, lang, capsys):
    assert main(["help", name, "--lang", lang]) == 0
    assert capsys.readouterr().out == topics.text(name, lang)


@pytest.mark.parametrize("argv", [["help", "Trigger"], ["help", "trigger", "--lang", "fr"], []])
def test_a_wrong_command_line_says_so_and_exits_2(argv, capsys):
    with pytest.raises(SystemExit) as e:
        main(argv)
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert "usage: python -m velkor" in err
    if argv[:2] == ["help", "Trigger"]:
        assert "settings, trigger, webhook" in err


def test_it_runs_as_a_module():
    # As a user runs it, in UTF-8 whatever the locale says.
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    r = subprocess.run([sys.executable, "-m", "velkor", "help", "webhook", "--lang", "ko"],
                       capture_output=True, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode("utf-8") == topics.text("webhook", "ko")
