"""The gate-capture example runs on its sample data, on a folder given as its
argument, and without Pillow; its report says what each step made of the
capture."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import velkor

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "examples" / "gate_capture.py"
DATA = ROOT / "examples" / "data"


PKG = pathlib.Path(velkor.__file__).resolve().parent


def run(*args, block_pillow=False, package=False):
    """The script of examples/, or with package the copy of it that the
    installed package runs as python -m velkor example."""
    # The example must import the velkor under test, whichever way this
    # process found it.
    path = os.pathsep.join(filter(None, [str(PKG.parent), os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, PYTHONPATH=path, PYTHONIOENCODING="utf-8")
    if block_pillow:
        code = ("import runpy, sys; sys.modules['PIL'] = None; sys.argv = sys.argv[1:]; "
                "runpy.run_path(sys.argv[0], run_name='__main__')")
        cmd = [sys.executable, "-c", code, str(SCRIPT), *args]
    elif package:
        cmd = [sys.executable, "-m", "velkor", "example", *args]
    else:
        cmd = [sys.executable, str(SCRIPT), *args]
    r = subprocess.run(cmd, capture_output=True, text=True, encoding="utf-8", env=env,
                       timeout=120)
    return r


def squeezed(report):
    return [" ".join(line.split()) for line in report.splitlines()]


@pytest.fixture(scope="module")
def report():
    pytest.importorskip("PIL")
    r = run()
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    return r.stdout


@pytest.mark.parametrize("line", [
    # grouping by capture key; the stray file is named, not grouped
    "1-122700001 5 views AH AS LB LF RF",
    "1-122700002 3 views AH LF RF",
    "1-122700004 2 views LF RF",
    "ignored Thumbs.db (not a JPEG image)",
    # CTC readings from the frames next to the beam's first choice
    "AS MSKU2666S42 MSKU2666S42 0.54 1 character differs",
    "LB (nothing) (nothing)",
    # candidate lists made from the first capture's log-probabilities: the
    # side views hesitate over the S, the rear view read nothing
    "capture 1-122700001: 5 views, up to 42 frames",
    "AS 42 MSKU2666542 0.30, M5KU2666542 0.26, MSKU266D6542 0.00",
    "LB 2 (nothing)",
    "fused MSKU2666542, confidence 1.00, candidate_sum",
    # candidate sums outvote two misreading views
    "mode candidate_sum: candidate scores summed across views",
    "=> ACCEPTED MSKU2666542",
    # two containers in one capture: refused, compared with the first view
    "LF EITU0316625 EITU0316625 0.91 10 characters differ",
    "=> REFUSED: the views read different containers (GLDU2298153, EITU0316625)",
    # no candidate conforms; the vote of the views does
    "mode positional_vote: character-by-character vote of the views",
    "=> ACCEPTED TEMU3108252",
    # two blocks: pairing by distance, then merging or refusing
    "LF TGHU / 759933 TGHU7599330 check digit computed",
    "LF TEMU / 9999999 TEMU9999999 refused",
    "RF TGHU / 7599330 TGHU7599330 joined",
    "=> ACCEPTED TGHU7599330 (from the two blocks)",
    # phone photographs
    "IMG_20240611_081502.jpg lat 35.076725 lon 128.829869 alt 12.4 m +/-4.0 m",
    "IMG_20240611_081544.jpg no location recorded",
    # what the gate operator acts on
    "refused 1-122700002: views read different containers; check each view",
    "review 1-122700004 LF: TEMU9999999 refused by the ISO 6346 check",
])
def test_report_on_the_sample_capture(report, line):
    assert line in squeezed(report)


def test_report_fits_a_terminal_and_its_columns_line_up(report):
    lines = report.splitlines()
    assert max(len(line) for line in lines) <= 79
    start = lines.index("2.1 Capture 1-122700001")
    header, rows = lines[start + 1], lines[start + 2:start + 7]
    for column in ("CTC reading", "beam best"):
        at = header.index(column)
        for row in rows:
            assert row[at - 1] == " " and row[at] != " ", (column, row)


def test_a_folder_given_as_argument(tmp_path):
    pytest.importorskip("PIL")
    folder = tmp_path / "capture"
    shutil.copytree(DATA, folder)
    for position in ("LB", "LF"):
        (folder / "gate" / f"1-122700001-OCR-{position}-A01.jpg").unlink()
    # the rear camera now reads the right number with the best score
    candidates = json.loads((folder / "candidates.json").read_text())
    candidates["1-122700002-OCR-AH-A01.jpg"] = [["EITU0316625", -0.01]]
    (folder / "candidates.json").write_text(json.dumps(candidates))
    (folder / "fragments.json").unlink()
    shutil.rmtree(folder / "phone")

    r = run(str(folder))
    assert r.returncode == 0, r.stderr
    lines = squeezed(r.stdout)
    assert f"data {folder}" in lines
    assert "1-122700001 3 views AH AS RF" in lines
    assert "=> ACCEPTED EITU0316625" in lines  # the two-container capture agrees now
    assert "=> NOTHING READ: check the cameras" in lines  # no fragments to merge
    assert "no phone photographs" in lines
    assert "refused none" in lines


def test_without_pillow_the_photograph_step_says_so_and_the_rest_runs():
    r = run(block_pillow=True)
    assert r.returncode == 0, r.stderr
    lines = squeezed(r.stdout)
    assert "skipped 2 photographs: Pillow is not installed (pip install pillow)" in lines
    assert "=> ACCEPTED MSKU2666542" in lines
    assert "review 1-122700004 LF: TEMU9999999 refused by the ISO 6346 check" in lines


@pytest.mark.parametrize("breakage, message", [
    ("charset.txt", "has no charset.txt"),
    ("candidates.json", "candidates.json: "),
    ("fragments.json", "fragments.json: 1-122700004-OCR-LF-A01.jpg: expected category, text and box"),
])
def test_broken_data_is_named_not_a_traceback(tmp_path, breakage, message):
    folder = tmp_path / "capture"
    shutil.copytree(DATA, folder)
    path = folder / breakage
    if breakage == "charset.txt":
        path.unlink()
    elif breakage == "candidates.json":
        path.write_text("{not json")
    else:
        path.write_text(json.dumps({"1-122700004-OCR-LF-A01.jpg": [{"text": "TGHU"}]}))
    r = run(str(folder))
    assert r.returncode == 2
    assert message in r.stderr
    assert "Traceback" not in r.stderr


def test_the_package_runs_the_same_report_on_the_sample_it_carries(report):
    # What a wheel's user runs: no checkout, the sample inside the package.
    r = run(package=True)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    ours, theirs = squeezed(r.stdout), squeezed(report)
    assert ours[1] == f"data {PKG / 'sample'}"
    assert ours[:1] + ours[2:] == theirs[:1] + theirs[2:]


def test_the_package_carries_the_sample_and_the_script_as_they_are():
    files = sorted(p.relative_to(DATA) for p in DATA.rglob("*") if p.is_file())
    carried = sorted(p.relative_to(PKG / "sample") for p in (PKG / "sample").rglob("*")
                     if p.is_file())
    assert carried == files
    for rel in files:
        assert (PKG / "sample" / rel).read_bytes() == (DATA / rel).read_bytes(), rel
    assert (PKG / "_gate_capture.py").read_bytes() == SCRIPT.read_bytes()


def test_the_package_reads_a_folder_and_names_a_broken_one(tmp_path):
    folder = tmp_path / "capture"
    shutil.copytree(DATA, folder)
    (folder / "fragments.json").unlink()
    r = run(str(folder), package=True)
    assert r.returncode == 0, r.stderr
    assert f"data {folder}" in squeezed(r.stdout)
    (folder / "charset.txt").unlink()
    r = run(str(folder), package=True)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == f"python -m velkor example: {folder} has no charset.txt\n"
