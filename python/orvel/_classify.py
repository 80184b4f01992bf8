"""Classifying a given facts record, and the trace of the tier rules."""

from __future__ import annotations

from typing import Literal, Mapping, TypedDict

from orvel import _core


class RuleStep(TypedDict):
    """One tier rule as it ran for a record, in the order the rules run.

    ``facts`` holds the fields the rule read, with their values; ``thresholds`` the
    bounds it compared them with, in exact bytes or counts, each one reached at that
    value or more (a ladder's bound is named after the tier it gives, as in
    ``vram_bytes_developer``). ``fired`` tells whether the rule took effect (the gate
    decided Mini, a floor lifted or a cap applied; the base tier always does), ``tier``
    is the tier word after the step (None while undecided) and ``phrase`` what the step
    added to the reason ("" when nothing), so the phrases make up the reason.
    """

    rule: Literal["ram_gate", "base_tier", "arc_floor", "ram_cap", "cpu_cap"]
    facts: dict[str, int | bool]
    thresholds: dict[str, int]
    fired: bool
    tier: Literal["Mini", "User", "Developer", "Workstation", "Rig"] | None
    phrase: str


def classify(facts: Mapping[str, object]) -> tuple[str, str]:
    """Return (tier word, reason) for a record with the eight fact keys.

    The record is checked as ``orvel --facts`` checks one: ``TypeError`` for a value of
    the wrong type (a bool is not an int, an int is not a bool, no floats or strings),
    ``ValueError`` for a missing, unknown or out-of-range key; the message names the key.
    """
    return _core.classify(facts)


def explain(facts: Mapping[str, object] | None = None) -> list[RuleStep]:
    """Return the steps of the tier rules for a record, or for this machine when None.

    A record is checked as by :func:`classify`. The last step's tier is the tier, and
    the steps' phrases joined make the reason.
    """
    return _core.explain(facts)
