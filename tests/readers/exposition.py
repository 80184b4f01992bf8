"""A reader of the Prometheus text exposition format, enough to look samples up by name.

    samples = parse(text)     # {(name, (("label", "value"), ...)): "value text"}
    families(text)            # {name: {"help": ..., "type": ...}}
"""

from __future__ import annotations

import re

_SAMPLE = re.compile(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)(?: \S+)?")
_LABEL = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*(?:,|$)')
_UNESCAPE = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}

Labels = tuple[tuple[str, str], ...]


def _labels(text: str) -> Labels:
    out = []
    pos = 0
    while pos < len(text):
        match = _LABEL.match(text, pos)
        if match is None:
            raise ValueError(f"bad labels: {text!r}")
        value = re.sub(r"\\.", lambda m: _UNESCAPE[m.group(0)], match.group(2))
        out.append((match.group(1), value))
        pos = match.end()
    return tuple(out)


def parse(text: str) -> dict[tuple[str, Labels], str]:
    samples: dict[tuple[str, Labels], str] = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = _SAMPLE.fullmatch(line)
        if match is None:
            raise ValueError(f"bad sample line: {line!r}")
        key = (match.group(1), _labels(match.group(2) or ""))
        if key in samples:
            raise ValueError(f"sample twice: {line!r}")
        samples[key] = match.group(3)
    return samples


def families(text: str) -> dict[str, dict[str, str]]:
    out: dict[str, dict[str, str]] = {}
    for line in text.splitlines():
        match = re.fullmatch(r"# (HELP|TYPE) (\S+) ?(.*)", line)
        if match:
            out.setdefault(match.group(2), {})[match.group(1).lower()] = match.group(3)
    return out
