"""Sorts the host into a hardware tier and reports the facts behind it."""

from _orvel import __version__, detect_hw_facts, detect_orvel, detect_orvel_word
from orvel._classify import RuleStep, classify, explain

__all__ = [
    "RuleStep",
    "__version__",
    "classify",
    "detect_hw_facts",
    "detect_orvel",
    "detect_orvel_word",
    "explain",
]
