"""Classifying a given facts record, the trace of the tier rules, the view of a process
under its cgroup limits, CPU affinity and the cards it may use, and the card inventory."""

from __future__ import annotations

from os import PathLike, fsencode
from typing import TYPE_CHECKING, Literal, Mapping, TypedDict, cast, overload

# This module itself loads on first use (the package's __getattr__), so `import orvel`
# stays as light as `import _orvel`; importing the private module once here spares each
# call the import machinery.
from orvel import _core

if TYPE_CHECKING:
    from _orvel import HwFactsDict as HwFactsDict
else:

    class HwFactsDict(TypedDict):
        """The facts record of :func:`orvel.detect_hw_facts` and
        :func:`detect_within_limits`, a plain dict with these keys in this order
        (``gpu_kind``: 0 none, 1 integrated, 2 unified, 3 discrete). Checkers take it from
        the native module's stub, ``_orvel.HwFactsDict``; this is the same shape for
        ``help()`` and annotations at run time."""

        ram_bytes: int
        physical_cores: int
        logical_threads: int
        gpu_kind: Literal[0, 1, 2, 3]
        vram_bytes: int
        has_discrete_gpu: bool
        is_apple_silicon: bool
        is_intel_arc: bool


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
    the dedicated memory of the usable discrete ones (of a GPU in MIG mode, its usable
    MIG devices' GPU instances, each once), and ``unknown_cards`` names the cards, and
    the MIG devices of usable GPUs (``"nvidia0/MIG-..."``), of which that cannot be known
    (counted in neither).
    One model sits on one device: ``largest_usable_vram_bytes`` is the memory of the
    largest device this process may use, the one :func:`best_device` gives (0 when none).
    """

    memory_bytes: int | None
    cpu_quota: float | None
    cpus_allowed: int | None
    cgroup: Literal["v1", "v2"] | None
    cgroup_path: str | None
    usable_cards: int
    usable_vram_bytes: int
    unknown_cards: list[str]
    largest_usable_vram_bytes: int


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
    found_by: Literal["drm", "pci", "dxg"]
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

    ``found_by`` says which: "drm" or "pci", or "dxg" for a GPU of WSL's Windows host,
    which NVIDIA's library lists behind /dev/dxg (named "nvml<index>" after the
    library's index, with the library's memory, uuid and bus id). A GPU of the driver's list is named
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
    on. ``vendor`` names the vendor of ``vendor_id``: "nvidia", "amd", "intel", or None
    for any other (and a platform card). Names and texts from the kernel are escaped as orvel's messages escape bytes.

    The memory a model can use: ``memory_kind`` is "dedicated" (its own memory) or
    "unified" (an APU's carve-out and GTT, an integrated NVIDIA GPU addressing the host's
    memory), None where nothing says, and ``memory_kind_source`` the statement that
    decided it ("uma", "board_info", "mem_info_vram_vendor", "nvml", "nvml addressing
    mode ATS", an Intel card's memory file, or "shape" where only the sizes spoke).
    ``gtt_bytes`` and ``gtt_used_bytes`` are the host memory an amdgpu card may map and
    its use; ``model_memory_bytes`` is a dedicated card's own memory or a unified card's
    larger of its carve-out and its host share, never past the installed memory;
    ``memory_unknown_reason`` says why a source that answered gave no size. An Intel
    card's own memory comes from the dmem controller's capacity ("dmem"), the xe
    driver's tile files or i915's lmem_total_bytes ("sysfs").
    """

    name: str
    found_by: Literal["drm", "pci", "dxg"]
    pci_bus_id: str | None
    vendor_id: int | None
    device_id: int
    driver: str | None
    render_node: str | None
    kind: Literal["discrete", "integrated"]
    is_intel_arc: bool
    memory_bytes: int | None
    memory_source: Literal["nvml", "sysfs", "dmem"] | None
    memory_used_bytes: int | None
    uuid: str | None
    minor: int | None
    mig_mode: bool | None
    mig: list[MigDevice] | None
    chosen: bool
    vendor: Literal["nvidia", "amd", "intel"] | None
    memory_kind: Literal["dedicated", "unified"] | None
    memory_kind_source: str | None
    gtt_bytes: int | None
    gtt_used_bytes: int | None
    model_memory_bytes: int | None
    memory_unknown_reason: str | None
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
    the device nodes or the runtime's variable (None when usable). ``dmem_max_bytes`` is
    the lowest cgroup dmem.max of the card's memory on the process's path and
    ``dmem_file`` the file it came from (None without a limit), ``dmem_current_bytes``
    its dmem.current, and ``dmem_unknown_reason`` why the limit is unknown (a file that
    could not be read, a line without a number); ``model_memory_bytes`` is then held to
    the limit, and a unified card's host share to the memory limit.
    ``local_cpus_allowed`` is how many of the card's local CPUs this process may run on."""

    usable: bool | None
    unusable_reason: str | None
    dmem_max_bytes: int | None
    dmem_file: str | None
    dmem_current_bytes: int | None
    dmem_unknown_reason: str | None
    local_cpus_allowed: int | None


class Device(TypedDict):
    """One device a process can be given: a whole GPU, or a MIG device of a GPU in MIG
    mode (which then offers its MIG devices and not its own memory).

    ``card`` is its card's name (as :func:`cards` names it) and ``mig`` the MIG device's
    uuid (None for a whole GPU); ``vendor`` is "nvidia", "amd", "intel" or None.
    ``memory_bytes`` is the memory a model may use on it, ``used_bytes`` what is in use
    and ``free_bytes`` the difference, each None where it is not known (never a guess).
    ``runtime`` is the runtime that numbers it ("cuda" for an NVIDIA GPU of NVIDIA's
    driver, "rocm" for an AMD GPU; None otherwise) and ``runtime_index`` its index in
    that runtime's numbering under this process's variables (``CUDA_VISIBLE_DEVICES``,
    ``CUDA_DEVICE_ORDER``, ``ROCR_VISIBLE_DEVICES``, ``HIP_VISIBLE_DEVICES``), None where
    the runtime leaves it out or orvel cannot tell. ``id`` is its stable id (NVIDIA's
    uuid, the MIG uuid, or ROCm's "GPU-" and the KFD unique_id in hex) and ``select``
    the variable that gives a process this device alone, ``{"CUDA_VISIBLE_DEVICES":
    id}`` or ``{"ROCR_VISIBLE_DEVICES": id}``, to put in the environment of the program
    started (None without an id). A ROCm program also reads ``HIP_VISIBLE_DEVICES``
    (and, in some releases, ``CUDA_VISIBLE_DEVICES``) after ROCR's variable: leave them
    out of its environment.
    """

    card: str
    mig: str | None
    vendor: Literal["nvidia", "amd", "intel"] | None
    memory_bytes: int | None
    used_bytes: int | None
    free_bytes: int | None
    runtime: Literal["cuda", "rocm"] | None
    runtime_index: int | None
    id: str | None
    select: dict[str, str] | None


class UsableDevice(Device):
    """A device as the view under limits sees it: ``usable`` tells whether this process
    may use it (None when that cannot be known) and ``unusable_reason`` why not (None
    when usable), as for its card or MIG device."""

    usable: bool | None
    unusable_reason: str | None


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

    The record is checked as ``orvel --facts`` checks one; no probe runs.

    Parameters
    ----------
    facts : Mapping[str, object]
        Any mapping with exactly the eight keys of :func:`orvel.detect_hw_facts`, read as
        ``dict()`` reads one: its keys, each looked up.

    Returns
    -------
    tuple[str, str]
        The tier's word and the reason, as :func:`orvel.detect_orvel` gives them.

    Raises
    ------
    TypeError
        A value of the wrong type: a bool is not an int, an int is not a bool, and no
        floats, strings or None.
    ValueError
        A missing or unknown key, or a value out of its field's range (byte sizes 0 to
        2^64-1, counts and ``gpu_kind`` signed 32-bit). The message names the key, escaped
        as the command's messages are (a lone surrogate as ``\\ud800``).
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
    (:class:`LimitsStep`) and the rules read the effective facts.

    Parameters
    ----------
    facts : Mapping[str, object] or None
        A record as :func:`classify` takes it; None probes this machine.
    within_limits : bool
        Explain the view under this process's limits (with ``facts`` None only).

    Returns
    -------
    list[RuleStep] or list[LimitsStep | RuleStep]
        One step per rule that ran, in order: the RAM gate alone for ``Mini``, else
        ``ram_gate``, ``base_tier``, ``arc_floor``, ``ram_cap``, ``cpu_cap``; with
        ``within_limits``, the limits step first.

    Raises
    ------
    TypeError
        A record's value of the wrong type, as :func:`classify` raises it, or a
        ``within_limits`` that is not a bool.
    ValueError
        A record :func:`classify` refuses, or a record with ``within_limits=True``: a
        record carries no limits.
    RuntimeError
        When probing: the DRM class directory cannot be scanned.
    """
    steps = _core.explain(facts, within_limits=within_limits)
    return steps if within_limits else cast("list[RuleStep]", steps)


def limits() -> Limits:
    """Return the cgroup and affinity limits of this process, read afresh, with the
    totals of the cards it may use (from one probe, so a failed graphics scan raises
    as :func:`detect_within_limits` does).

    Returns
    -------
    Limits
        The limits, and the cards this process may use.

    Raises
    ------
    RuntimeError
        The DRM class directory cannot be scanned; the message names the path. A limit
        file that is missing or unreadable is no limit, never an error.
    """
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

    Parameters
    ----------
    within_limits : bool
        Add whether this process may use each card and MIG device.

    Returns
    -------
    list[Card] or list[UsableCard]
        The cards, with ``within_limits`` each a :class:`UsableCard`.

    Raises
    ------
    TypeError
        ``within_limits`` is not a bool.
    RuntimeError
        The DRM class directory cannot be scanned; the message names the path.
    """
    return _core.cards(within_limits=within_limits)


@overload
def devices(*, within_limits: Literal[False] = False) -> list[Device]: ...
@overload
def devices(*, within_limits: Literal[True]) -> list[UsableDevice]: ...
@overload
def devices(*, within_limits: bool) -> list[Device] | list[UsableDevice]: ...


def devices(*, within_limits: bool = False) -> list[Device] | list[UsableDevice]:
    """Return the devices a process can be given, probed afresh: each whole GPU, and in
    place of a GPU in MIG mode its MIG devices, in the order the runtimes number them
    (CUDA's devices by index, then ROCm's, then those no runtime numbers; within one,
    those without an index after, in the order of :func:`cards`).

    ``within_limits=True`` adds whether this process may use each, as
    :func:`cards` judges its card or MIG device. ``within_limits`` is a bool
    (``TypeError`` otherwise); a failed graphics scan raises ``RuntimeError``.
    """
    return _core.devices(within_limits=within_limits)


def best_device(min_free_bytes: int = 0, *, within_limits: bool = True) -> Device | UsableDevice | None:
    """Return the device to run one model on, or None when there is none.

    The rule: among the devices of :func:`devices` whose memory is known, that this
    process may use (with ``within_limits=False``, every one) and with at least
    ``min_free_bytes`` free (a device whose use is unknown passes only a bound of 0),
    the one with the most memory; a tie goes to the one with the most free memory (an
    unknown free ranking below any known), then to the first in the runtime's order.
    ``min_free_bytes`` is an int of 0 or more (``TypeError``, ``ValueError`` otherwise).
    """
    return _core.best_device(min_free_bytes, within_limits=within_limits)


def render(format: Literal["text", "json", "word", "prometheus", "nfd"], *, within_limits: bool = False) -> str:
    """Return what ``orvel --format FORMAT`` prints (``--within-limits`` with
    ``within_limits=True``), from one probe: the node's NFD labels and its Prometheus
    metrics, say, written by one process with :func:`write_atomic`.

    An unknown format raises ``ValueError`` naming the choices, a failed graphics scan
    ``RuntimeError``. ``nfd`` and ``prometheus`` within limits describe this process's
    view, not the node's, and warn (``UserWarning``): a node's labels from a container's
    limits would place work on the node by one pod's share. That view is still what is
    wanted where the file describes the container itself, as a sidecar's metrics do.
    """
    if not isinstance(format, str):
        raise TypeError(f"format must be a str, not {type(format).__name__}")
    return _core.render(format, within_limits=within_limits)


def write_atomic(path: str | bytes | PathLike[str] | PathLike[bytes], text: str) -> None:
    """Replace the file at ``path`` with ``text`` as ``orvel --output`` does: a hidden
    temporary file beside it is written, synced and renamed over it, so a reader (a
    textfile collector, NFD's feature files) sees the old file or the new one, never a
    part. ``path`` existing as anything but a regular file or a symbolic link is refused
    before anything is written. A failure raises ``OSError`` naming the path and what
    failed, and leaves the file as it was.
    """
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, not {type(text).__name__}")
    _core.write_atomic(fsencode(path), text)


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


def detect_within_limits() -> tuple[str, str, HwFactsDict]:
    """Return (tier word, reason, facts) of what this process may use, from one probe.

    The facts are the host's under the limits: the smaller memory, the threads and
    cores the affinity mask and the CPU quota leave, the card chosen among those whose
    device node this process can open; the tier and reason are the classifier's on them.

    Returns
    -------
    tuple[str, str, orvel.HwFactsDict]
        The tier's word, the reason and the effective facts.

    Raises
    ------
    RuntimeError
        The DRM class directory cannot be scanned; the message names the path.
    """
    return _core.detect_within_limits()
