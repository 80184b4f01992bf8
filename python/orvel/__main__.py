"""Command line: this machine's hardware tier, or a recorded one's, in the format asked.

    orvel                        the tier, the reason and the facts, for a person
    orvel --explain              ... followed by the rules that decided
    orvel --within-limits        what this process may use: cgroup limits, affinity, cards
    orvel --cards                every graphics card: identity, memory, the one chosen
    orvel --devices              the devices a process can be given, and how to select each
    orvel --cards --columns help the card table's columns: placement, link, versions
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
import re
import sys
from typing import Any, NoReturn, Sequence, TextIO

from orvel import _core


class _Parser(argparse.ArgumentParser):
    def __init__(self, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        # "-12" is a value, not an option, in ASCII digits alone: argparse's \d would take
        # any script's digits, and its $ a trailing newline.
        self._negative_number_matcher = re.compile(r"-[0-9]+\Z|-[0-9]*\.[0-9]+\Z")

    # A usage error is one line like every other failure, with exit status 2; what was
    # typed in it is escaped as the native program escapes it.
    def exit(self, status: int = 0, message: str | None = None) -> NoReturn:
        if message:
            _tell(message.encode(errors="backslashreplace"))
        sys.exit(status)

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"orvel: {_core.escaped(os.fsencode(message)).decode()}\n")


class _Help(argparse.Action):
    # The core's one help text, which the native program prints too; argparse's own
    # would wrap to the terminal's width.
    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: object,
                 option_string: str | None = None) -> NoReturn:
        parser.exit(_print(_core.help_text(), b"", 0))


class _Value(argparse.Action):
    # argparse drops "--" from the values it hands over, leaving none for
    # "--output=--"; glued to its option, "--" is the value.
    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: object,
                 option_string: str | None = None) -> None:
        setattr(namespace, self.dest, values if isinstance(values, str) else "--")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="orvel", add_help=False)
    # The core checks the format's name and which options go together, for both commands.
    parser.add_argument("-h", "--help", action=_Help, nargs=0)
    parser.add_argument("--format", action=_Value)
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--word", action="store_true")
    parser.add_argument("--explain", action="store_true")
    parser.add_argument("--within-limits", action="store_true")
    parser.add_argument("--cards", action="store_true")
    parser.add_argument("--devices", action="store_true")
    parser.add_argument("--columns", action=_Value)
    parser.add_argument("--facts", action=_Value)
    parser.add_argument("--output", action=_Value)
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
    try:
        stream.flush()
        stream.buffer.write(data)
        stream.buffer.flush()
    except OSError:
        # What stayed in the buffer would fail again, with a traceback, when the
        # interpreter flushes it at exit.
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, stream.fileno())
        os.close(null)
        raise


def _tell(message: bytes) -> None:
    """Writes a message on standard error. One that cannot be shown (standard error
    closed or full) changes nothing: the exit status tells the failure all the same."""
    try:
        _write(sys.stderr, message)
    except OSError:
        pass


def _print(out: bytes, err: bytes, status: int) -> int:
    """Prints the command's output and messages; returns its status, or 1 when standard
    output fails."""
    try:
        _write(sys.stdout, out)
    except OSError as exc:
        _tell(f"orvel: standard output: {exc.strerror}\n".encode())
        return 1
    _tell(err)
    return status


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    argv = list(sys.argv[1:] if argv is None else argv)
    # "--" ends the options; the command takes no operands, so anything after it is
    # unrecognized, and told once the options before it are read (--help acts first).
    operands: list[str] = []
    if "--" in argv:
        end = argv.index("--")
        argv, operands = argv[:end], argv[end + 1 :]
    args, unknown = parser.parse_known_args(argv)
    if unknown or operands:
        parser.error(f"unrecognized arguments: {' '.join(unknown + operands)}")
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
            args.cards,
            args.devices,
            _fs(args.columns),
        )
    except Exception as exc:
        # The command reports its own failures; this is for what escapes it (memory).
        _tell(f"orvel: {str(exc) or type(exc).__name__}\n".encode(errors="backslashreplace"))
        return 1
    return _print(out, err, status)


if __name__ == "__main__":
    sys.exit(main())
