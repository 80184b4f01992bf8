#include "probe/within_limits.hpp"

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

LimitedFacts fill_limited_facts(const ProbeSources& sources, const LimitSources& limit_sources) {
    LimitedFacts out;
    out.limits = read_limits(limit_sources);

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

    const std::vector<GpuCandidate> candidates = inventory_candidates(sources, out.cards);
    choose_gpu(candidates, out.host);
    for (CardRecord& card : out.cards) {
        judge_card_nodes(card, sources.drm_dir, limit_sources);
        judge_mig_devices(card, limit_sources);
        if (card.placement.local_cpulist) {
            card.local_cpus_allowed = allowed_local_cpus(*card.placement.local_cpulist, out.limits.allowed_cpus);
        }
    }
    apply_visibility(out.cards, limit_sources);
    // A CUDA process uses one MIG device: a GPU in MIG mode offers the largest it may use.
    std::vector<GpuCandidate> usable = candidates;
    for (std::size_t i = 0; i < out.cards.size() && i < usable.size(); ++i) {
        if (out.cards[i].mig_mode == true) usable[i].memory_bytes = largest_usable_mig_memory(out.cards[i]);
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
    out.effective = apply_limits(out.host, out.limits, out.allowed_cores, usable_graphics);
    out.npus = read_npus(sources.accel_dir, sources.module_dir);
    judge_npu_nodes(out.npus, limit_sources);
    return out;
}

LimitedFacts fill_limited_facts_platform() { return fill_limited_facts(ProbeSources{}, LimitSources{}); }
