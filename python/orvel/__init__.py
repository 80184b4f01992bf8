"""Sorts the host into a hardware tier and reports the facts behind it."""

from _orvel import __version__, detect_hw_facts, detect_orvel, detect_orvel_word

# Checkers treat the name as true; at run time `typing` stays unloaded.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from orvel._classify import (
        Card,
        Device,
        HwFactsDict,
        Limits,
        LimitsStep,
        MigDevice,
        Npu,
        RuleStep,
        UsableCard,
        UsableDevice,
        UsableNpu,
        best_device,
        cards,
        classify,
        detect_within_limits,
        devices,
        explain,
        limits,
        npus,
        render,
        write_atomic,
    )
else:
    _LAZY = frozenset(
        ("Card", "Device", "HwFactsDict", "Limits", "LimitsStep", "MigDevice", "Npu", "RuleStep", "UsableCard",
         "UsableDevice", "UsableNpu", "best_device", "cards", "classify", "detect_within_limits", "devices", "explain",
         "limits", "npus", "render", "write_atomic")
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

    def __dir__() -> list[str]:
        # dir() and help() list every public name, those loaded on first use too.
        return sorted(set(globals()) | set(__all__))


__all__ = [
    "Card",
    "Device",
    "HwFactsDict",
    "Limits",
    "LimitsStep",
    "MigDevice",
    "Npu",
    "RuleStep",
    "UsableCard",
    "UsableDevice",
    "UsableNpu",
    "__version__",
    "best_device",
    "cards",
    "classify",
    "detect_hw_facts",
    "detect_orvel",
    "detect_orvel_word",
    "detect_within_limits",
    "devices",
    "explain",
    "limits",
    "npus",
    "render",
    "write_atomic",
]
