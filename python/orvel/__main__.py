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


class _Help(argparse.Action):
    # The core's one help text, which the native program prints too; argparse's own
    # would wrap to the terminal's width.
    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: object,
                 option_string: str | None = None) -> NoReturn:
        parser.exit(_print(_core.help_text(), b"", 0))


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="orvel", add_help=False)
    # The core checks the format's name and which options go together, for both commands.
    parser.add_argument("-h", "--help", action=_Help, nargs=0)
    parser.add_argument("--format")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--word", action="store_true")
    parser.add_argument("--explain", action="store_true")
    parser.add_argument("--within-limits", action="store_true")
    parser.add_argument("--facts")
    parser.add_argument("--output")
    parser.add_argument("--version", action="store_true")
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


def _print(out: bytes, err: bytes, status: int) -> int:
    """Prints the command's output and messages; returns its status, or 1 when standard
    output fails."""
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
    return _print(out, err, status)


if __name__ == "__main__":
    sys.exit(main())
