"""Sorts the host into a hardware tier and reports the facts behind it."""

from _orvel import __version__, detect_hw_facts, detect_orvel, detect_orvel_word

__all__ = ["__version__", "detect_hw_facts", "detect_orvel", "detect_orvel_word"]
