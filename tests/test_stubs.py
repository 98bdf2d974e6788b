"""The type stubs shipped in the package describe the built modules."""

import importlib.machinery
import os
import pathlib
import subprocess
import sys

import pytest

import velkor

pytest.importorskip("mypy")

PKG = pathlib.Path(velkor.__file__).parent


def built_modules():
    names = set()
    for path in PKG.iterdir():
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            if path.name.endswith(suffix):
                names.add(path.name[: -len(suffix)])
                break  # the platform-tagged suffix comes first; plain ".so" also matches
    return sorted(names)


def test_every_built_module_has_a_stub_and_the_marker():
    assert built_modules(), "no extension module found beside velkor/__init__.py"
    assert (PKG / "py.typed").exists()
    for name in built_modules():
        assert (PKG / f"{name}.pyi").exists(), name


def test_stubs_match_the_modules():
    modules = [f"velkor.{name}" for name in built_modules()]
    env = dict(os.environ, PYTHONPATH=str(PKG.parent))
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--ignore-missing-stub", *modules],
                       capture_output=True, text=True, env=env, cwd=PKG.parent.parent)
    assert r.returncode == 0, r.stdout + r.stderr


def test_the_example_type_checks_against_the_stubs(tmp_path):
    # The stubs must accept what a real caller writes, not only match the
    # runtime's names.
    example = pathlib.Path(__file__).parent.parent / "examples" / "gate_capture.py"
    env = dict(os.environ, PYTHONPATH=str(PKG.parent))
    r = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental",
                        "--cache-dir", str(tmp_path), str(example)],
                       capture_output=True, text=True, env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
