#include "classify/limits_step.hpp"

#include <algorithm>

#include "probe/limits/apply_limits.hpp"

namespace {

// The lower of two bounds on a count, with its source; a bound of none loses.
void lower_bound_to(LimitedFact& fact, std::optional<std::int32_t> value, const std::string& source) {
    if (!value || *value <= 0) return;
    const std::uint64_t bound = static_cast<std::uint64_t>(*value);
    if (!fact.limit || bound < *fact.limit) {
        fact.limit = bound;
        fact.source = source;
    }
}

// The MIG device of `gpu` the tier rests on: the largest this process may use.
const MigRecord* largest_usable_mig(const CardRecord& gpu) {
    const MigRecord* largest = nullptr;
    for (const MigRecord& device : gpu.mig) {
        if (device.usable != true) continue;
        if (largest == nullptr || device.memory_bytes.value_or(0) > largest->memory_bytes.value_or(0)) largest = &device;
    }
    return largest;
}

// "; in MIG mode, through MIG-... (1g.10gb), the largest MIG device it may use"
std::string mig_note(const CardRecord& gpu) {
    const MigRecord* device = largest_usable_mig(gpu);
    if (device == nullptr) return "; in MIG mode, with no MIG device this process may use";
    return "; in MIG mode, through " + device->uuid.value_or("a MIG device") + " (" +
           device->profile.value_or("unknown profile") + "), the largest MIG device it may use";
}

// Which figure a unified chosen card's memory is, and why: "card0's unified memory (uma):
// its host share (mem_info_gtt_total), held to /sys/fs/cgroup/box/memory.max".
std::string unified_source(const CardRecord& card, const Limits& limits, std::uint64_t figure) {
    std::string out = card.name + "'s unified memory (" + card.memory_kind_source + "): ";
    std::uint64_t own = card.memory_bytes.value_or(0);
    if (card.dmem_max_bytes) own = std::min(own, *card.dmem_max_bytes);
    if (card.memory_bytes && figure == own && own > 0) {
        out += "its carve-out (mem_info_vram_total)";
        if (card.dmem_max_bytes && own == *card.dmem_max_bytes) out += ", held to " + card.dmem_file;
        return out;
    }
    out += card.gtt_bytes ? "its host share (mem_info_gtt_total)" : "its host share (the installed memory)";
    if (limits.memory_bytes && figure == *limits.memory_bytes) out += ", held to " + limits.memory_file;
    return out;
}

// "; may run on 0 of its 16 local CPUs (NUMA node 1)": a process pinned away from its
// GPU runs every transfer across the sockets' interconnect. Nothing when it may use them all.
std::string local_cpus_note(const CardRecord& card) {
    const std::optional<std::uint32_t>& local = card.placement.local_cpus;
    if (!local || !card.local_cpus_allowed || *card.local_cpus_allowed >= *local) return {};
    std::string note = "; may run on " + std::to_string(*card.local_cpus_allowed) + " of its " +
                       std::to_string(*local) + " local CPUs";
    if (card.placement.numa_node) note += " (NUMA node " + std::to_string(*card.placement.numa_node) + ")";
    return note;
}

}  // namespace

LimitsStep limits_step(const LimitedFacts& probe, const std::string& dev_dir) {
    LimitsStep step;
    const Limits& limits = probe.limits;
    step.cgroup = limits.cgroup;
    step.cgroup_path = limits.cgroup_path;
    const MigRecord* chosen_mig = nullptr;
    const CardRecord* chosen = nullptr;
    for (const CardRecord& card : probe.cards) {
        // The nodes are judged first: a reason of the variables means every node was open.
        const bool node_denied = card.usable == false && card.unusable_reason.rfind(kNoDeviceNode, 0) == 0;
        std::string note = card.usable == true ? "usable"
                           : !card.usable      ? "unknown: " + card.unusable_reason
                           : node_denied       ? std::string(kNoDeviceNode)
                                               : card.unusable_reason;
        if (card.usable == true && card.mig_mode == true) note += mig_note(card);
        if (card.dmem_max_bytes) note += "; dmem.max " + std::to_string(*card.dmem_max_bytes) + " (" + card.dmem_file + ")";
        if (!card.dmem_unknown_reason.empty()) note += "; dmem limit unknown: " + card.dmem_unknown_reason;
        note += local_cpus_note(card);
        step.cards.push_back({card.name, card.found_by, card.usable == true, std::move(note), card.placement.local_cpus,
                              card.local_cpus_allowed});
        if (card.chosen && card.mig_mode == true) chosen_mig = largest_usable_mig(card);
        if (card.chosen) chosen = &card;
    }
    step.totals = probe.totals;
    step.ignored = limits.ignored;
    const std::optional<std::int32_t> quota = quota_cpus(limits);
    const bool card_left_out = std::any_of(step.cards.begin(), step.cards.end(),
                                           [](const CardUse& card) { return !card.usable; });
    for (Fact fact : kFacts) {
        LimitedFact row;
        row.fact = fact;
        row.host = fact_value(probe.host, fact);
        row.effective = fact_value(probe.effective, fact);
        switch (fact) {
            case Fact::RamBytes:
                if (probe.unified_memory_bytes && chosen != nullptr) {
                    // The unified ladder reads the chosen card's memory in place of the host's.
                    row.limit = *probe.unified_memory_bytes;
                    row.source = unified_source(*chosen, limits, *probe.unified_memory_bytes);
                } else if (limits.memory_bytes) {
                    row.limit = *limits.memory_bytes;
                    row.source = limits.memory_file;
                }
                break;
            case Fact::LogicalThreads:
                lower_bound_to(row, limits.cpus_allowed, kAffinitySource);
                lower_bound_to(row, quota, limits.cpu_file);
                break;
            case Fact::PhysicalCores:
                if (!limits.allowed_cpus.empty()) {
                    lower_bound_to(row, probe.allowed_cores, probe.own_listing ? kListingSource : kAffinitySource);
                }
                lower_bound_to(row, quota, limits.cpu_file);
                break;
            case Fact::VramBytes:
                if (chosen_mig != nullptr) {
                    row.limit = chosen_mig->memory_bytes.value_or(0);
                    row.source = chosen_mig->uuid.value_or("a MIG device");
                    break;
                }
                if (chosen != nullptr && chosen->dmem_max_bytes &&
                    *chosen->dmem_max_bytes < chosen->memory_bytes.value_or(0)) {
                    row.limit = *chosen->dmem_max_bytes;
                    row.source = chosen->dmem_file;
                    break;
                }
                if (card_left_out) row.source = dev_dir;
                break;
            case Fact::GpuKind:
                if (probe.unified_memory_bytes && chosen != nullptr) {
                    row.source = chosen->name + "'s unified memory (" + chosen->memory_kind_source + ")";
                    break;
                }
                if (card_left_out) row.source = dev_dir;
                break;
            case Fact::HasDiscreteGpu:
            case Fact::IsIntelArc:
                if (card_left_out) row.source = dev_dir;
                break;
            case Fact::IsAppleSilicon: break;
        }
        step.facts.push_back(std::move(row));
    }
    return step;
}
