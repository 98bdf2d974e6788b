"""Runs one fuzz target under atheris:

    python fuzz/fuzz.py TARGET [CORPUS_DIR...] [-libfuzzer_option=value...]
    python fuzz/fuzz.py --list
    python fuzz/fuzz.py --smoke N [TARGET...]   (N random inputs each, no libFuzzer)

Use fuzz/run to build the instrumented extensions and run every target."""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The plain-Python statement of the rules lives with the tests.
sys.path.insert(1, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

import atheris  # noqa: E402

# Python-level coverage of the harness itself: which shapes of input the
# generator has produced feeds back into the mutation.
with atheris.instrument_imports(include=["gen", "reference", "targets"]):
    import targets  # noqa: E402


def smoke(n: int, names: list[str]) -> int:
    import random
    import traceback

    rng = random.Random(int(os.environ.get("FUZZ_SEED", "1")))
    failed = 0
    for name in names or list(targets.TARGETS):
        for _ in range(n):
            data = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 600)))
            try:
                targets.run_one(name, data)
            except targets.Finding:
                failed += 1
                print(f"{name}: FINDING on {data!r}")
                traceback.print_exc()
                break
    return 1 if failed else 0


def main() -> None:
    if len(sys.argv) >= 2 and sys.argv[1] == "--list":
        print("\n".join(targets.TARGETS))
        return
    if len(sys.argv) >= 3 and sys.argv[1] == "--smoke":
        sys.exit(smoke(int(sys.argv[2]), sys.argv[3:]))
    if len(sys.argv) < 2 or sys.argv[1] not in targets.TARGETS:
        sys.exit(__doc__ + "\ntargets: " + " ".join(targets.TARGETS))
    name = sys.argv.pop(1)

    def one(data: bytes) -> None:
        targets.run_one(name, data)

    atheris.Setup(sys.argv, one)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
