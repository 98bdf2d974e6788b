"""Runs every benchmark module (benchmarks/bench_*.py), or those named:

    python benchmarks/run.py [fusion merge ...]

Each module defines `run() -> list of rows` built with harness.compare."""

from __future__ import annotations

import importlib
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
# The plain-Python statement of the rules that the tests also hold us against.
sys.path.insert(1, str(here.parent / "tests"))

from harness import report  # noqa: E402


def main(argv: list[str]) -> None:
    names = argv or sorted(p.stem[len("bench_"):] for p in here.glob("bench_*.py"))
    for name in names:
        module = importlib.import_module(f"bench_{name}")
        print(f"== {name}")
        report(module.run())
        print()


if __name__ == "__main__":
    main(sys.argv[1:])
