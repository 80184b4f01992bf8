#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "classify/limits_step.hpp"
#include "classify/trace.hpp"
#include "probe/gpu/card_record.hpp"
#include "probe/hw_facts.hpp"
#include "probe/access/cards.hpp"
#include "probe/devices.hpp"

// The JSON shapes of the facts and of the rule trace, shared by the json format and
// the Python side, which converts them as they are.

// {"ram_bytes": ..., ...}: the eight fields in record order, integers exact.
nlohmann::ordered_json facts_json(const HwFacts& facts);

// [{"rule", "facts" (what the rule read), "thresholds" (exact bounds), "fired",
//   "tier" (the word after the step, null while undecided), "phrase"}, ...]
nlohmann::ordered_json rule_steps_json(const std::vector<RuleStep>& steps, const HwFacts& facts);

// {"memory_bytes": int|null, "cpu_quota": number|null, "cpus_allowed": int|null (null
//  when the affinity call failed), "cgroup": "v1"|"v2"|null, "cgroup_path": str|null,
//  "usable_cards": int, "usable_vram_bytes": int, "unknown_cards": [name],
//  "largest_usable_vram_bytes": int};
// here and in the step, paths and card names are escaped as the messages escape them.
nlohmann::ordered_json limits_json(const Limits& limits, const CardTotals& totals);

// [{"name", "found_by", "pci_bus_id", "vendor_id", "device_id", "driver", "render_node", "kind",
//   "is_intel_arc", "memory_bytes", "memory_source", "memory_used_bytes", "uuid",
//   "minor", "mig_mode" (null when unknown), "mig" (null unless in MIG mode: [{"uuid",
//   "gpu_instance_id", "compute_instance_id", "profile", "memory_bytes",
//   "memory_used_bytes"}]), "chosen"}, ...], and with `judged` "usable" (null when
// unknown) and "unusable_reason" (null when usable), on cards and MIG devices; then
// "vendor" ("nvidia", "amd", "intel" or null); then on each card "memory_kind"
// ("dedicated"|"unified"|null), "memory_kind_source", "gtt_bytes", "gtt_used_bytes",
// "model_memory_bytes", "memory_unknown_reason", and with `judged` "dmem_max_bytes",
// "dmem_file", "dmem_current_bytes", "dmem_unknown_reason" (null where not given); what
// the kernel's files and the library gave escaped.
nlohmann::ordered_json cards_json(const std::vector<CardRecord>& cards, bool judged);

// [{"card", "mig" (the MIG uuid, null for a whole GPU), "vendor" ("nvidia", "amd",
//   "intel" or null), "memory_bytes", "used_bytes", "free_bytes" (null where the use is
//   unknown), "runtime" ("cuda", "rocm" or null), "runtime_index", "id", "select"
//   ({variable: id}, null without an id)}, ...] in the devices' order, and with `judged`
//   "usable" and "unusable_reason" as on a card.
nlohmann::ordered_json devices_json(const std::vector<DeviceRecord>& devices, bool judged);

// {"rule": "limits", "cgroup", "cgroup_path", "facts": {name: {"host", "limit", "source",
//  "effective"}}, "cards": [{"card", "found_by", "usable"}], "usable_cards", "usable_vram_bytes",
//  "unknown_cards", "ignored": [{"file", "why"}]}
nlohmann::ordered_json limits_step_json(const LimitsStep& step);
