#include "probe/within_limits.hpp"

#include <algorithm>
#include <string_view>

#include "probe/devices.hpp"
#include "probe/gpu/card_memory.hpp"
#include "probe/gpu/gpu_select.hpp"
#include "probe/limits/apply_limits.hpp"
#include "probe/access/cards.hpp"
#include "probe/access/mig_access.hpp"
#include "probe/access/npu_access.hpp"
#include "probe/gpu/pci_place.hpp"

std::optional<std::uint32_t> allowed_local_cpus(const std::string& cpulist, const std::vector<bool>& allowed) {
    const std::optional<std::vector<std::uint32_t>> cpus = parse_cpulist(cpulist);
    if (!cpus) return std::nullopt;
    if (allowed.empty()) return static_cast<std::uint32_t>(cpus->size());
    std::uint32_t count = 0;
    for (const std::uint32_t cpu : *cpus) count += cpu < allowed.size() && allowed[cpu] ? 1 : 0;
    return count;
}

namespace {

// amdgpu and xe register their VRAM as dmem regions (amdgpu_vram_mgr_init,
// xe_ttm_vram_mgr_init); no other driver's card has a region to limit.
bool registers_dmem_regions(const std::vector<CardRecord>& cards) {
    return std::any_of(cards.begin(), cards.end(), [](const CardRecord& card) {
        return card.driver == std::string_view("amdgpu") || card.driver == std::string_view("xe");
    });
}

void apply_dmem(CardRecord& card, const Limits& limits) {
    if (!card.pci_bus_id || (limits.dmem.empty() && !limits.dmem_unreadable)) return;
    if (limits.dmem_unreadable) {
        card.dmem_unknown_reason =
            limits.dmem_unreadable->file + ": " + file_state_text(limits.dmem_unreadable->state);
        return;
    }
    CardDmem dmem = card_dmem(limits.dmem, *card.pci_bus_id);
    card.dmem_max_bytes = dmem.max;
    card.dmem_file = std::move(dmem.file);
    card.dmem_current_bytes = dmem.current;
    card.dmem_unknown_reason = std::move(dmem.unknown_reason);
}

}  // namespace

LimitedFacts fill_limited_facts(const ProbeSources& sources, const LimitSources& limit_sources) {
    LimitedFacts out;
    const std::vector<GpuCandidate> candidates = inventory_candidates(sources, out.cards);
    out.limits = read_limits(limit_sources, registers_dmem_regions(out.cards));

    out.host.ram_bytes = probe_ram_bytes(sources.query_memory);
    // One parse counts the host's cores and those of the CPUs allowed.
    const CpuMask* mask = out.limits.allowed_cpus.empty() ? nullptr : &out.limits.allowed_cpus;
    const CpuCounts counts = probe_cpu_counts(sources, mask);
    out.host.physical_cores = counts.physical_cores;
    out.host.logical_threads = counts.logical_threads;
    out.allowed_cores = counts.allowed_physical_cores;
    if (mask != nullptr && counts.allowed_processors == 0 && counts.physical_cores > 0) {
        out.own_listing = true;
        out.allowed_cores = counts.physical_cores;
    }

    choose_gpu(candidates, out.host);
    judge_access(out.cards, sources.drm_dir, limit_sources);
    for (CardRecord& card : out.cards) {
        apply_dmem(card, out.limits);
        card.model_memory_bytes = model_memory(card, out.host.ram_bytes, out.limits.memory_bytes);
        if (card.placement.local_cpulist) {
            card.local_cpus_allowed = allowed_local_cpus(*card.placement.local_cpulist, out.limits.allowed_cpus);
        }
    }
    // A CUDA process uses one MIG device: a GPU in MIG mode offers the largest it may use.
    std::vector<GpuCandidate> usable = candidates;
    for (std::size_t i = 0; i < out.cards.size() && i < usable.size(); ++i) {
        const CardRecord& card = out.cards[i];
        if (card.mig_mode == true) {
            usable[i].memory_bytes = largest_usable_mig_memory(card);
        } else if (card.memory_kind == MemoryKind::Unified || card.dmem_max_bytes) {
            // What a model may use: a unified card's share, a card held to its dmem limit.
            usable[i].memory_bytes = card.model_memory_bytes.value_or(0);
        }
    }
    // Only a card known usable may carry the effective facts, and a GPU in MIG mode only
    // through a MIG device this process may use.
    HwFacts usable_graphics;
    const std::optional<std::size_t> chosen =
        choose_gpu(usable, usable_graphics, [&usable, &out](const GpuCandidate& candidate) {
            const CardRecord& card = out.cards[static_cast<std::size_t>(&candidate - usable.data())];
            return card.usable == true && (card.mig_mode != true || candidate.memory_bytes > 0);
        });
    mark_chosen(out.cards, chosen);
    out.totals = card_totals(out.cards);
    const std::vector<DeviceRecord> devices = devices_of(out.cards);
    if (const std::optional<std::size_t> largest = best_device(devices, 0, true)) {
        out.totals.largest_usable_vram_bytes = *devices[*largest].memory_bytes;
    }
    out.effective = apply_limits(out.host, out.limits, out.allowed_cores, usable_graphics);
    if (chosen && out.cards[*chosen].memory_kind == MemoryKind::Unified) {
        out.unified_memory_bytes = out.cards[*chosen].model_memory_bytes.value_or(0);
        out.effective = as_unified(out.effective, *out.unified_memory_bytes);
    }
    out.npus = read_npus(sources.accel_dir, sources.module_dir);
    judge_npu_nodes(out.npus, limit_sources);
    return out;
}

LimitedFacts fill_limited_facts_platform() { return fill_limited_facts(ProbeSources{}, LimitSources{}); }
