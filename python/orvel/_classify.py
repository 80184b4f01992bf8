"""Classifying a given facts record, the trace of the tier rules, the view of a process
under its cgroup limits, CPU affinity and the cards it may use, and the card inventory."""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal, Mapping, TypedDict, cast, overload

# This module itself loads on first use (the package's __getattr__), so `import orvel`
# stays as light as `import _orvel`; importing the private module once here spares each
# call the import machinery.
from orvel import _core

if TYPE_CHECKING:  # a name for checkers only: the facts are a plain dict at run time
    from _orvel import HwFactsDict as FactsRecord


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


class Limits(TypedDict):
    """What this process may use, as its cgroups and its affinity say.

    ``memory_bytes`` is the lowest memory limit on the path from the process's cgroup
    up to the root it can see and ``cpu_quota`` the lowest CPU bandwidth there as a
    number of CPUs (None when nothing limits); ``cpus_allowed`` counts the CPUs of the
    affinity mask (None when the affinity call failed); ``cgroup`` names the hierarchy
    read and ``cgroup_path`` the process's path in it (None when no cgroup hierarchy was
    found), escaped as orvel's messages escape bytes (a byte that is not UTF-8 as \\xff).
    ``usable_cards`` counts the cards this process may use, ``usable_vram_bytes`` adds up
    the dedicated memory of the usable discrete ones, and ``unknown_cards`` names the
    cards of which that cannot be known (counted in neither).
    """

    memory_bytes: int | None
    cpu_quota: float | None
    cpus_allowed: int | None
    cgroup: Literal["v1", "v2"] | None
    cgroup_path: str | None
    usable_cards: int
    usable_vram_bytes: int
    unknown_cards: list[str]


class LimitedFact(TypedDict):
    """One fact in the limits step: the host's value, the bound a limit set (None when
    nothing bounds it), where that came from (a cgroup file, "sched_getaffinity", or the
    device directory when a card was left out; None for no bound) and the value the tier
    rules then read."""

    host: int | bool
    limit: int | None
    source: str | None
    effective: int | bool


class CardUse(TypedDict):
    """A card, where it was found ("drm": the DRM listing, "pci": NVIDIA's driver list),
    and whether this process may use it."""

    card: str
    found_by: Literal["drm", "pci"]
    usable: bool
    local_cpus: int | None
    local_cpus_allowed: int | None


class IgnoredFile(TypedDict):
    """A file that gave no limit: "missing", "unreadable" (a FIFO or a device is not read),
    "empty", "not a number", "too long" (a path past PATH_MAX, or a process file past its
    cap) or "unrecognised" (a process file with no line of its syntax). ``file`` is
    escaped as the cgroup path is."""

    file: str
    why: str


class LimitsStep(TypedDict):
    """The first step of an explanation within limits: every fact of the record, host
    and effective, the cards and the files that gave no limit."""

    rule: Literal["limits"]
    cgroup: Literal["v1", "v2"] | None
    cgroup_path: str | None
    facts: dict[str, LimitedFact]
    cards: list[CardUse]
    usable_cards: int
    usable_vram_bytes: int
    unknown_cards: list[str]
    ignored: list[IgnoredFile]


class MigDevice(TypedDict):
    """One MIG device of an NVIDIA GPU in MIG mode, as NVIDIA's management library tells
    it: ``uuid`` ("MIG-..."), the GPU and compute instance ids, ``profile`` ("1g.10gb",
    from the device's name) and its own memory. Each is None where the library's call
    failed. Under limits each also carries ``usable`` and ``unusable_reason``, as a card
    does (see :class:`UsableMigDevice`)."""

    uuid: str | None
    gpu_instance_id: int | None
    compute_instance_id: int | None
    profile: str | None
    memory_bytes: int | None
    memory_used_bytes: int | None


class UsableMigDevice(MigDevice):
    """A MIG device as the view under limits sees it."""

    usable: bool | None
    unusable_reason: str | None


class Card(TypedDict):
    """One graphics card: the DRM scan's, in its order, then the GPUs NVIDIA's driver has
    bound that the DRM scan does not list (its display module is not loaded), in bus order.

    ``found_by`` says which: "drm" or "pci". A GPU of the driver's list is named
    "nvidia<minor>" after its node /dev/nvidia<minor>, or by its bus id with no minor
    known, and has no render node. ``pci_bus_id`` is the PCI function behind the card ("0000:01:00.0"), ``driver`` the
    kernel driver bound to it and ``render_node`` its render node ("renderD128"), each
    None when the kernel's files do not give it. A card of a platform device (an ARM
    SoC's GPU) has no ``vendor_id`` nor ``pci_bus_id``: it is listed, integrated, and
    never chosen, as the tier counts only cards with a vendor. ``kind`` is as the tier's
    graphics step decides. ``memory_bytes`` is the card's own dedicated memory, from NVIDIA's
    management library (its device of the same PCI function) or amdgpu's sysfs file, as
    ``memory_source`` says, and None with no source; ``memory_used_bytes`` is what the
    same source says is in use. ``uuid`` and ``minor`` are an NVIDIA card's, from the
    driver's information file or the library. ``mig_mode`` is whether the library reports
    the GPU in MIG mode (None when it cannot tell), and ``mig`` its MIG devices in MIG
    mode, None otherwise. ``chosen`` marks the card the tier rests
    on. Names and texts from the kernel are escaped as orvel's messages escape bytes.
    """

    name: str
    found_by: Literal["drm", "pci"]
    pci_bus_id: str | None
    vendor_id: int | None
    device_id: int
    driver: str | None
    render_node: str | None
    kind: Literal["discrete", "integrated"]
    is_intel_arc: bool
    memory_bytes: int | None
    memory_source: Literal["nvml", "sysfs"] | None
    memory_used_bytes: int | None
    uuid: str | None
    minor: int | None
    mig_mode: bool | None
    mig: list[MigDevice] | None
    chosen: bool
    numa_node: int | None
    local_cpulist: str | None
    local_cpus: int | None
    current_link_speed_gts: float | None
    current_link_width: int | None
    max_link_speed_gts: float | None
    max_link_width: int | None
    path_link_speed_gts: float | None
    path_link_width: int | None
    path_link_bus_id: str | None
    pcie_root: str | None
    product_name: str | None
    driver_version: str | None
    compute_capability: str | None
    architecture: str | None
    cuda_version: str | None
    gfx_target: str | None


class UsableCard(Card):
    """A card as the view under limits sees it: ``usable`` tells whether this process
    may use it (None when that cannot be known) and ``unusable_reason`` why not, naming
    the device nodes or the runtime's variable (None when usable)."""

    usable: bool | None
    unusable_reason: str | None
    local_cpus_allowed: int | None


class Npu(TypedDict):
    """One NPU or other accelerator of the kernel's accel class, ``accel<N>`` with its
    node ``/dev/accel/accel<N>`` (character major 261), by number. ``pci_bus_id`` is the
    PCI function behind it, or ``platform_device`` the device it is when it is none;
    ``vendor_id``, ``device_id``, ``driver`` ("amdxdna", "intel_vpu", "habanalabs",
    "qaic") and ``driver_version`` (its module's) as the kernel's files give them;
    ``numa_node``, ``local_cpulist`` and ``pcie_root`` as for a card. ``identity`` holds
    the identifying files its driver writes (amdxdna: ``vbnv``, ``device_type``,
    ``fw_version``; habanalabs: ``device_type``, ``status``), and ``problem`` why the
    entry lacks its device (None when it has it). NPUs never count toward the tier."""

    name: str
    node: str
    minor: int | None
    pci_bus_id: str | None
    platform_device: str | None
    vendor_id: int | None
    device_id: int | None
    driver: str | None
    driver_version: str | None
    numa_node: int | None
    local_cpulist: str | None
    pcie_root: str | None
    identity: dict[str, str]
    problem: str | None


class UsableNpu(Npu):
    """An NPU as the view under limits sees it: ``usable`` when this process may read
    and write its node (a character device of the class's numbers, which the device
    cgroup also allows), and ``unusable_reason`` why not (None when usable)."""

    usable: bool | None
    unusable_reason: str | None


def classify(facts: Mapping[str, object]) -> tuple[str, str]:
    """Return (tier word, reason) for a record with the eight fact keys.

    The record is checked as ``orvel --facts`` checks one: ``TypeError`` for a value of
    the wrong type (a bool is not an int, an int is not a bool, no floats or strings),
    ``ValueError`` for a missing, unknown or out-of-range key; the message names the key.
    """
    return _core.classify(facts)


@overload
def explain(facts: Mapping[str, object] | None = None, *, within_limits: Literal[False] = False) -> list[RuleStep]: ...
@overload
def explain(facts: None = None, *, within_limits: Literal[True]) -> list[LimitsStep | RuleStep]: ...
@overload
def explain(facts: Mapping[str, object] | None = None, *, within_limits: bool) -> list[LimitsStep | RuleStep]: ...


def explain(
    facts: Mapping[str, object] | None = None, *, within_limits: bool = False
) -> list[RuleStep] | list[LimitsStep | RuleStep]:
    """Return the steps of the tier rules for a record, or for this machine when None.

    A record is checked as by :func:`classify`. The last step's tier is the tier, and
    the steps' phrases joined make the reason. ``within_limits=True`` explains what this
    process may use, from one probe: the first step is then the limits step
    (:class:`LimitsStep`) and the rules read the effective facts; a record carries no
    limits, so it goes with ``facts`` None only (``ValueError`` otherwise);
    ``within_limits`` is a bool (``TypeError`` otherwise).
    """
    steps = _core.explain(facts, within_limits=within_limits)
    return steps if within_limits else cast("list[RuleStep]", steps)


def limits() -> Limits:
    """Return the cgroup and affinity limits of this process, read afresh, with the
    totals of the cards it may use (from one probe, so a failed graphics scan raises
    as :func:`detect_within_limits` does)."""
    return _core.limits()


@overload
def cards(*, within_limits: Literal[False] = False) -> list[Card]: ...
@overload
def cards(*, within_limits: Literal[True]) -> list[UsableCard]: ...
@overload
def cards(*, within_limits: bool) -> list[Card] | list[UsableCard]: ...


def cards(*, within_limits: bool = False) -> list[Card] | list[UsableCard]:
    """Return every graphics card of the DRM scan, in its order, then the GPUs NVIDIA's
    driver has bound that it does not list, in bus order, probed afresh.

    ``within_limits=True`` adds to each whether this process may use it: one of its
    device nodes (the primary node, the render node, or NVIDIA's) is open to it for
    reading and writing, and the GPU runtimes' visibility variables do not hide it; and
    to each MIG device whether this process may read both of its capability nodes.
    ``within_limits`` is a bool (``TypeError`` otherwise). A failed graphics scan raises
    ``RuntimeError`` as :func:`orvel.detect_hw_facts` does; whatever one card's files or the
    management library fail to give is None for that card alone.
    """
    return _core.cards(within_limits=within_limits)


@overload
def npus(*, within_limits: Literal[False] = False) -> list[Npu]: ...
@overload
def npus(*, within_limits: Literal[True]) -> list[UsableNpu]: ...
@overload
def npus(*, within_limits: bool) -> list[Npu] | list[UsableNpu]: ...


def npus(*, within_limits: bool = False) -> list[Npu] | list[UsableNpu]:
    """Return the NPUs of the kernel's accel class (``/sys/class/accel``), by number,
    probed afresh; none on a host without the class. ``within_limits=True`` adds to each
    whether this process may use it. ``within_limits`` is a bool (``TypeError``
    otherwise)."""
    return _core.npus(within_limits=within_limits)


def detect_within_limits() -> tuple[str, str, FactsRecord]:
    """Return (tier word, reason, facts) of what this process may use, from one probe.

    The facts are the host's under the limits: the smaller memory, the threads and
    cores the affinity mask and the CPU quota leave, the card chosen among those whose
    device node this process can open; the tier and reason are the classifier's on them.
    """
    return _core.detect_within_limits()
