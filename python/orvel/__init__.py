"""Sorts the host into a hardware tier and reports the facts behind it."""

from _orvel import __version__, detect_hw_facts, detect_orvel, detect_orvel_word

# Checkers treat the name as true; at run time `typing` stays unloaded.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from orvel._classify import (
        Card,
        Limits,
        LimitsStep,
        MigDevice,
        Npu,
        RuleStep,
        UsableCard,
        UsableNpu,
        cards,
        classify,
        detect_within_limits,
        explain,
        limits,
        npus,
    )
else:
    _LAZY = frozenset(
        ("Card", "Limits", "LimitsStep", "MigDevice", "Npu", "RuleStep", "UsableCard", "UsableNpu", "cards", "classify",
         "detect_within_limits", "explain", "limits", "npus")
    )

    def __getattr__(name: str) -> object:
        # Recorded facts and the rule trace load `typing` and the private module; they
        # come on first use so that `import orvel` costs what `import _orvel` does.
        if name in _LAZY:
            from orvel import _classify

            value = getattr(_classify, name)
            globals()[name] = value
            return value
        raise AttributeError(f"module 'orvel' has no attribute {name!r}")


__all__ = [
    "Card",
    "Limits",
    "LimitsStep",
    "MigDevice",
    "Npu",
    "RuleStep",
    "UsableCard",
    "UsableNpu",
    "__version__",
    "cards",
    "classify",
    "detect_hw_facts",
    "detect_orvel",
    "detect_orvel_word",
    "detect_within_limits",
    "explain",
    "limits",
    "npus",
]
