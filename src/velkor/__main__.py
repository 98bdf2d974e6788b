"""python -m velkor help [NAME] [--lang ko]: the long-form help topics.

Without a NAME, lists the topics with their one-line summaries."""

import argparse
import sys

from . import __version__, topics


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
    args = parser.parse_args(argv)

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
