"""Command line: this machine's hardware tier, or a recorded one's, in the format asked.

    orvel                        the tier, the reason and the facts, for a person
    orvel --explain              ... followed by the rules that decided
    orvel --within-limits        what this process may use: cgroup limits, affinity, cards
    orvel --format json          one JSON object: {"tier", "reason", "facts"}
    orvel --format prometheus    metrics for node_exporter's textfile collector
    orvel --format nfd           a Node Feature Discovery feature file
    orvel --facts FILE           classify a recorded record instead of this machine
    orvel --output FILE          replace FILE atomically instead of printing

The native program `orvel` takes the same options; both run the same command in the
core (orvel._core.run), so they print the same bytes and exit the same way.
"""

from __future__ import annotations

import argparse
import errno
import os
import sys
from typing import NoReturn, Sequence, TextIO

from orvel import _core


class _Parser(argparse.ArgumentParser):
    # A usage error is one line like every other failure, with exit status 2.
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"orvel: {message}\n")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="orvel",
        usage="%(prog)s [--format FORMAT | --json | --word] [--explain] [--within-limits]\n"
        "             [--facts FILE] [--output FILE] [--version] [--help]",
        description="Print this machine's hardware tier, the reason for it and the facts behind it.",
    )
    # The core checks the format's name and which options go together, for both commands.
    parser.add_argument("--format", metavar="FORMAT", help="text (the default), json, word, prometheus or nfd")
    parser.add_argument("--json", action="store_true", help="the same as --format json")
    parser.add_argument("--word", action="store_true", help="the same as --format word")
    parser.add_argument(
        "--explain",
        action="store_true",
        help="add the rules that decided, with the facts and thresholds they compared (text and json)",
    )
    parser.add_argument(
        "--within-limits",
        action="store_true",
        help="the facts and tier of what this process may use: its cgroup memory and CPU limits, "
        "CPU affinity and the cards it can open",
    )
    parser.add_argument(
        "--facts",
        metavar="FILE",
        help='classify a recorded facts record (what --format json prints, or its "facts" object) '
        "instead of this machine; - reads standard input",
    )
    parser.add_argument("--output", metavar="FILE", help="replace FILE atomically with the output instead of printing it")
    parser.add_argument("--version", action="store_true", help="print the version and exit")
    return parser


def _fs(value: str | None) -> bytes | None:
    # Back to the bytes the system gave, undecodable ones included.
    return None if value is None else os.fsencode(value)


def _write(stream: TextIO | None, data: bytes) -> None:
    """Writes the bytes through `stream`, raising OSError as a failed write(2) would."""
    if not data:
        return
    if stream is None:  # started with the descriptor closed
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))
    stream.flush()
    stream.buffer.write(data)
    stream.buffer.flush()


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    argv = list(sys.argv[1:] if argv is None else argv)
    # "--" ends the options, as getopt takes it in the native program; the command takes
    # no operands, so anything after it is a usage error there and here.
    if "--" in argv:
        end = argv.index("--")
        if argv[end + 1 :]:
            parser.error(f"unrecognized arguments: {' '.join(argv[end + 1:])}")
        del argv[end]
    args = parser.parse_args(argv)
    try:
        status, out, err = _core.run(
            _fs(args.format),
            args.json,
            args.word,
            args.explain,
            args.version,
            _fs(args.facts),
            _fs(args.output),
            args.within_limits,
        )
    except Exception as exc:
        # The command reports its own failures; this is for what escapes it (memory).
        print(f"orvel: {str(exc) or type(exc).__name__}", file=sys.stderr)
        return 1
    try:
        _write(sys.stdout, out)
    except OSError as exc:
        print(f"orvel: standard output: {exc.strerror}", file=sys.stderr)
        # What stayed in the buffer would fail again, with a traceback, when the
        # interpreter flushes it at exit.
        if sys.stdout is not None:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    _write(sys.stderr, err)
    return status


if __name__ == "__main__":
    sys.exit(main())
