"""Orvel hardware classification (native extension)"""

from typing import Literal, TypedDict, type_check_only

__version__: str

# The facts dictionary exists only as a plain dict at run time; the class describes
# its keys, in the order the module inserts them.
@type_check_only
class HwFactsDict(TypedDict):
    ram_bytes: int
    physical_cores: int
    logical_threads: int
    gpu_kind: Literal[0, 1, 2, 3]
    vram_bytes: int
    has_discrete_gpu: bool
    is_apple_silicon: bool
    is_intel_arc: bool

def detect_orvel_word() -> str:
    """Return the hardware classification as a single string (e.g., 'User', 'Developer')."""

def detect_orvel() -> tuple[str, str]:
    """Return a tuple of (orvel_name, reason_string) explaining the classification."""

def detect_hw_facts() -> HwFactsDict:
    """Return a dictionary containing raw hardware facts detected on the system."""
