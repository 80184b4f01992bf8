"""A user's program, as type checkers see it with only the installed wheel: every
public function, and the type each result must have. The types check also runs it,
so that it stays a working program."""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal

from typing_extensions import assert_type

import _orvel
import orvel

if TYPE_CHECKING:  # a name for checkers only: the module has no such class at run time
    from _orvel import HwFactsDict

# --- the native module ---
native_version = assert_type(_orvel.__version__, str)
native_word = assert_type(_orvel.detect_orvel_word(), str)
native_tier, native_reason = assert_type(_orvel.detect_orvel(), tuple[str, str])
native_facts = assert_type(_orvel.detect_hw_facts(), "HwFactsDict")
ram = assert_type(native_facts["ram_bytes"], int)
discrete = assert_type(native_facts["has_discrete_gpu"], bool)

# --- the package ---
version = assert_type(orvel.__version__, str)
word = assert_type(orvel.detect_orvel_word(), str)
tier, reason = assert_type(orvel.detect_orvel(), tuple[str, str])
facts = assert_type(orvel.detect_hw_facts(), "HwFactsDict")
kind = assert_type(facts["gpu_kind"], Literal[0, 1, 2, 3])
recorded_tier, recorded_reason = assert_type(orvel.classify(facts), tuple[str, str])
steps = assert_type(orvel.explain(facts), list[orvel.RuleStep])
live_steps = assert_type(orvel.explain(), list[orvel.RuleStep])
last_tier = assert_type(steps[-1]["tier"], Literal["Mini", "User", "Developer", "Workstation", "Rig"] | None)
assert (recorded_tier, recorded_reason) == (tier, reason) and last_tier == tier
assert [step["phrase"] for step in live_steps if step["phrase"]]

# --- the view under limits ---
limits = assert_type(orvel.limits(), orvel.Limits)
memory_limit = assert_type(limits["memory_bytes"], int | None)
quota = assert_type(limits["cpu_quota"], float | None)
hierarchy = assert_type(limits["cgroup"], Literal["v1", "v2"] | None)
within_tier, within_reason, within_facts = assert_type(orvel.detect_within_limits(), tuple[str, str, "HwFactsDict"])
within_steps = assert_type(orvel.explain(within_limits=True), list[orvel.LimitsStep | orvel.RuleStep])
first = within_steps[0]
assert first["rule"] == "limits" and within_steps[-1]["rule"] in ("ram_gate", "cpu_cap")
host_steps = assert_type(orvel.explain(within_limits=False), list[orvel.RuleStep])
assert within_facts["logical_threads"] <= facts["logical_threads"] and (limits["cpus_allowed"] or 1) >= 1
usable_vram = assert_type(limits["usable_vram_bytes"], int)
unknown = assert_type(limits["unknown_cards"], list[str])

# --- the card inventory ---
cards = assert_type(orvel.cards(), list[orvel.Card])
usable_cards = assert_type(orvel.cards(within_limits=True), list[orvel.UsableCard])
for card in cards:
    own_memory = assert_type(card["memory_bytes"], int | None)
    source = assert_type(card["memory_source"], Literal["nvml", "sysfs", "dmem"] | None)
    assert card["kind"] in ("discrete", "integrated") and isinstance(card["chosen"], bool)
    found_by = assert_type(card["found_by"], Literal["drm", "pci", "dxg"])
    memory_kind = assert_type(card["memory_kind"], Literal["dedicated", "unified"] | None)
    model_memory = assert_type(card["model_memory_bytes"], int | None)
    gtt = assert_type(card["gtt_bytes"], int | None)
    in_mig_mode = assert_type(card["mig_mode"], bool | None)
    for mig_device in assert_type(card["mig"], list[orvel.MigDevice] | None) or []:
        profile = assert_type(mig_device["profile"], str | None)
        mig_memory = assert_type(mig_device["memory_bytes"], int | None)
    numa_node = assert_type(card["numa_node"], int | None)
    path_width = assert_type(card["path_link_width"], int | None)
    link_speed = assert_type(card["current_link_speed_gts"], float | None)
    gfx_target = assert_type(card["gfx_target"], str | None)
for usable_card in usable_cards:
    may_use = assert_type(usable_card["usable"], bool | None)
    why_not = assert_type(usable_card["unusable_reason"], str | None)
    dmem_limit = assert_type(usable_card["dmem_max_bytes"], int | None)
    near = assert_type(usable_card["local_cpus_allowed"], int | None)
for listed in cards:
    vendor = assert_type(listed["vendor"], Literal["nvidia", "amd", "intel"] | None)

# --- the devices a process can be given ---
devices = assert_type(orvel.devices(), list[orvel.Device])
usable_devices = assert_type(orvel.devices(within_limits=True), list[orvel.UsableDevice])
for device in devices:
    free = assert_type(device["free_bytes"], int | None)
    runtime = assert_type(device["runtime"], Literal["cuda", "rocm"] | None)
    select = assert_type(device["select"], dict[str, str] | None)
best = assert_type(orvel.best_device(1 << 30), orvel.Device | orvel.UsableDevice | None)
largest = assert_type(limits["largest_usable_vram_bytes"], int)
best_of_all = orvel.best_device()
assert (best_of_all["memory_bytes"] if best_of_all else 0) == largest and (best is None or best_of_all is not None)
node_labels = assert_type(orvel.render("nfd"), str)
typed_facts: orvel.HwFactsDict = within_facts

# --- the NPUs of the accel class ---
npus = assert_type(orvel.npus(), list[orvel.Npu])
for npu in npus:
    npu_node = assert_type(npu["node"], str)
    npu_identity = assert_type(npu["identity"], dict[str, str])
for judged_npu in assert_type(orvel.npus(within_limits=True), list[orvel.UsableNpu]):
    npu_usable = assert_type(judged_npu["usable"], bool | None)
assert sum(card["chosen"] for card in cards) <= 1 and limits["usable_cards"] <= len(usable_cards) + len(unknown)

print(f"orvel {version} ({native_version}): {word} = {tier} ({reason}; {native_reason})")
print(f"{ram} bytes, GPU kind {kind}, discrete {discrete}, {len(native_facts)} facts")
