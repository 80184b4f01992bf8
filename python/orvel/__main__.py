"""Command line: prints this machine's hardware tier and the facts behind it.

    orvel            the tier, the reason and the facts, for a person
    orvel --json     one JSON object: {"tier", "reason", "facts"}
    orvel --word     the tier word alone
"""

from __future__ import annotations

import argparse
import json
import sys
from typing import TYPE_CHECKING, Sequence

import orvel

if TYPE_CHECKING:
    from _orvel import HwFactsDict

GiB = 1 << 30
GPU_KINDS = {0: "none", 1: "integrated", 2: "unified", 3: "discrete"}


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="orvel",
        description="Print this machine's hardware tier, the reason for it and the facts behind it.",
    )
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--json", action="store_true", help="print one JSON object: tier, reason, facts")
    mode.add_argument("--word", action="store_true", help="print the tier word alone")
    parser.add_argument("--version", action="version", version=f"orvel {orvel.__version__}")
    return parser


def _yes_no(flag: bool) -> str:
    return "yes" if flag else "no"


def format_report(tier: str, reason: str, facts: HwFactsDict) -> str:
    """The classification as aligned lines for a terminal."""
    kind = GPU_KINDS.get(facts["gpu_kind"], f"unknown ({facts['gpu_kind']})")
    rows = [
        ("tier", tier),
        ("reason", reason),
        ("memory", f"{facts['ram_bytes'] / GiB:.2f} GiB"),
        ("physical cores", str(facts["physical_cores"])),
        ("logical threads", str(facts["logical_threads"])),
        ("graphics", kind),
        ("dedicated memory", f"{facts['vram_bytes'] / GiB:.2f} GiB"),
        ("discrete GPU", _yes_no(facts["has_discrete_gpu"])),
        ("Apple silicon", _yes_no(facts["is_apple_silicon"])),
        ("Intel Arc", _yes_no(facts["is_intel_arc"])),
    ]
    width = max(len(label) for label, _ in rows) + 1
    return "\n".join(f"{label + ':':<{width}} {value}" for label, value in rows)


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    # A probe that cannot read its sources raises; a person wants the message, not
    # the traceback.
    try:
        if args.word:
            print(orvel.detect_orvel_word())
            return 0
        tier, reason = orvel.detect_orvel()
        facts = orvel.detect_hw_facts()
    except Exception as exc:
        print(f"orvel: {str(exc) or type(exc).__name__}", file=sys.stderr)
        return 1
    if args.json:
        print(json.dumps({"tier": tier, "reason": reason, "facts": facts}))
    else:
        print(format_report(tier, reason, facts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
