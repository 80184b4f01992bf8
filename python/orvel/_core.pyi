"""The orvel package's private native part: recorded facts, rule traces, the command."""

from collections.abc import Mapping

from orvel._classify import RuleStep

def classify(facts: Mapping[str, object]) -> tuple[str, str]:
    """Return (tier word, reason) for a mapping with the eight fact keys."""

def explain(facts: Mapping[str, object] | None = None) -> list[RuleStep]:
    """Return the rule steps for a mapping of facts, or for this machine when None."""

def run(
    format: bytes | None,
    json: bool,
    word: bool,
    explain: bool,
    version: bool,
    facts: bytes | None,
    output: bytes | None,
) -> tuple[int, bytes, bytes]:
    """Run the orvel command on parsed options; return (exit status, stdout, stderr)."""

def escaped(text: bytes) -> bytes:
    """Return text as orvel's messages show it: one line of valid UTF-8."""

def help_text() -> bytes:
    """Return what orvel --help prints, the same bytes in both commands."""
