"""python -m velkor help [NAME] [--lang ko]: the long-form help topics.
python -m velkor example [FOLDER]: the gate-capture example.

Without a NAME, help lists the topics with their one-line summaries.  Without
a FOLDER, example reads the sample capture that the package carries
(velkor/sample)."""

import argparse
import importlib.resources
import pathlib
import sys

from . import __version__, topics


def example(folder: str | None) -> int:
    # The example is examples/gate_capture.py of the source tree, installed
    # beside the modules; the sample capture is its examples/data.
    from . import _gate_capture

    prog = "python -m velkor example"
    if folder is not None:
        return _gate_capture.report(pathlib.Path(folder), prog)
    with importlib.resources.as_file(importlib.resources.files(__package__) / "sample") as sample:
        return _gate_capture.report(sample, prog)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m velkor",
                                     description="The velkor post-processing core.")
    parser.add_argument("--version", action="version", version=f"velkor {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    help_ = commands.add_parser("help", help="print a help topic, or list them",
                                description="Print a help topic, or list the topics "
                                            "with their summaries.")
    help_.add_argument("name", nargs="?", metavar="NAME",
                       help=f"the topic: {', '.join(topics.names())}")
    help_.add_argument("--lang", choices=("en", "ko"), default="en",
                       help="the language (default en)")
    example_ = commands.add_parser(
        "example", help="run the gate-capture example on the sample capture or a folder",
        description="Group a gate capture's images, decode and fuse its views, merge "
                    "numbers painted as two blocks, locate the phone photographs, and "
                    "report what each step made of it.")
    example_.add_argument("folder", nargs="?", metavar="FOLDER",
                          help="a capture laid out like the sample: charset.txt, gate/, "
                               "frames.json, candidates.json, fragments.json, "
                               "logprobs.json, phone/ (default: the sample the package "
                               "carries)")
    args = parser.parse_args(argv)

    if args.command == "example":
        return example(args.folder)
    if args.name is None:
        width = max(map(len, topics.names()))
        for name in topics.names():
            print(f"  {name:<{width}}  {topics.summary(name, args.lang)}")
        return 0
    text = topics.text(args.name, args.lang)
    if text is None:
        help_.error(f"no topic {args.name!r} (topics: {', '.join(topics.names())})")
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
