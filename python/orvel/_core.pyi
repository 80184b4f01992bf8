"""The orvel package's private native part: recorded facts, rule traces, the command."""

from collections.abc import Mapping

from _orvel import HwFactsDict
from orvel._classify import Card, Device, Limits, LimitsStep, Npu, RuleStep, UsableCard, UsableDevice, UsableNpu

def classify(facts: Mapping[str, object]) -> tuple[str, str]:
    """Return (tier word, reason) for a mapping with the eight fact keys."""

def explain(
    facts: Mapping[str, object] | None = None, *, within_limits: bool = False
) -> list[LimitsStep | RuleStep]:
    """Return the rule steps for a mapping of facts, or for this machine when None; within limits, the limits step first."""

def limits() -> Limits:
    """Return the cgroup and affinity limits of this process, with the cards it may use."""

def cards(*, within_limits: bool = False) -> list[Card] | list[UsableCard]:
    """Return the graphics cards of the DRM scan and of NVIDIA's driver; within limits, whether this process may use each."""

def devices(*, within_limits: bool = False) -> list[Device] | list[UsableDevice]:
    """Return the devices a process can be given, whole GPUs and MIG devices, in the runtimes' order."""

def best_device(min_free_bytes: int = 0, *, within_limits: bool = True) -> Device | UsableDevice | None:
    """Return the device with the most memory that has min_free_bytes free, or None."""

def render(format: str, *, within_limits: bool = False) -> str:
    """Return what orvel --format FORMAT prints, from one probe; within limits, the process's view."""

def write_atomic(path: bytes | str, text: str) -> None:
    """Replace the file at path with text as orvel --output does: a reader sees the old file or the new one."""
def npus(*, within_limits: bool = False) -> list[Npu] | list[UsableNpu]:
    """Return the NPUs of the kernel's accel class; within limits, whether this process may use each."""

def detect_within_limits() -> tuple[str, str, HwFactsDict]:
    """Return (tier word, reason, facts) of what this process may use, from one probe."""

def run(
    format: bytes | None,
    json: bool,
    word: bool,
    explain: bool,
    version: bool,
    facts: bytes | None,
    output: bytes | None,
    within_limits: bool = False,
    cards: bool = False,
    devices: bool = False,
    columns: bytes | None = None,
) -> tuple[int, bytes, bytes]:
    """Run the orvel command on parsed options; return (exit status, stdout, stderr)."""

def escaped(text: bytes) -> bytes:
    """Return text as orvel's messages show it: one line of valid UTF-8."""

def help_text() -> bytes:
    """Return what orvel --help prints, the same bytes in both commands."""
