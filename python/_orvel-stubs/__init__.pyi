"""Orvel hardware classification (native extension)"""

from typing import Literal, TypedDict, type_check_only

__version__: str

# The facts dictionary exists only as a plain dict at run time; the class describes
# its keys, in the order the module inserts them.
@type_check_only
class HwFactsDict(TypedDict):
    ram_bytes: int
    """Total usable memory as the kernel reports it; 0 when the query fails."""
    physical_cores: int
    """Distinct (physical id, core id) pairs in ``/proc/cpuinfo``; 0 when it gives none (many
    ARM machines and some VMs)."""
    logical_threads: int
    """Processor entries in ``/proc/cpuinfo``, else the standard library's hardware concurrency."""
    gpu_kind: Literal[0, 1, 2, 3]
    """0 no adapter, 1 integrated, 3 discrete (2, unified memory, is never produced on Linux)."""
    vram_bytes: int
    """Dedicated memory of the chosen adapter when it is discrete, else 0."""
    has_discrete_gpu: bool
    """A discrete adapter was chosen."""
    is_apple_silicon: bool
    """Always ``False`` on Linux."""
    is_intel_arc: bool
    """The chosen adapter is an Intel Arc-class card."""

def detect_orvel_word() -> str:
    """Return the hardware classification as a single string (e.g., 'User', 'Developer').

    Probes this machine afresh, as :func:`detect_hw_facts` does, and classifies it.

    Returns
    -------
    str
        The tier's word: ``'Mini'``, ``'User'``, ``'Developer'``, ``'Workstation'`` or ``'Rig'``.

    Raises
    ------
    RuntimeError, MemoryError
        As :func:`detect_hw_facts` raises them.
    """

def detect_orvel() -> tuple[str, str]:
    """Return a tuple of (orvel_name, reason_string) explaining the classification.

    Probes this machine afresh, as :func:`detect_hw_facts` does, and classifies it.

    Returns
    -------
    tuple[str, str]
        The tier's word, and the reason: the phrases of the rules that decided, in order,
        such as ``'no discrete GPU detected; RAM cap applied'``.

    Raises
    ------
    RuntimeError, MemoryError
        As :func:`detect_hw_facts` raises them.
    """

def detect_hw_facts() -> HwFactsDict:
    """Return a dictionary containing raw hardware facts detected on the system.

    Every call probes afresh: ``sysinfo`` for memory, ``/proc/cpuinfo`` for the processors,
    the DRM class directory and NVIDIA's driver list for graphics cards, and NVIDIA's
    management library when an NVIDIA card is present. A source that is missing is not an
    error: its facts stay 0 or ``False``.

    Returns
    -------
    HwFactsDict
        The eight facts, in this order: ``ram_bytes``, ``physical_cores``,
        ``logical_threads``, ``gpu_kind``, ``vram_bytes``, ``has_discrete_gpu``,
        ``is_apple_silicon``, ``is_intel_arc``.

    Raises
    ------
    RuntimeError
        The DRM class directory cannot be scanned; the message names the path.
    MemoryError
        An allocation failed.
    """
