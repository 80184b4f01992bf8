#include "probe/limits/within_limits.hpp"

#include "probe/gpu_select.hpp"
#include "probe/limits/apply_limits.hpp"
#include "probe/limits/cards.hpp"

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

    std::vector<std::string> names;
    const std::vector<GpuCandidate> candidates =
        graphics_candidates(sources.drm_dir, sources.nvml_library, &names);
    choose_gpu(candidates, out.host);
    std::vector<bool> usable;
    usable.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        usable.push_back(card_usable(names[i], candidates[i], sources.drm_dir, limit_sources));
        out.cards.push_back({names[i], usable.back()});
    }
    HwFacts usable_graphics;
    choose_gpu(candidates, usable_graphics, [&candidates, &usable](const GpuCandidate& candidate) {
        return usable[static_cast<std::size_t>(&candidate - candidates.data())];
    });
    out.effective = apply_limits(out.host, out.limits, out.allowed_cores, usable_graphics);
    return out;
}

LimitedFacts fill_limited_facts_platform() { return fill_limited_facts(ProbeSources{}, LimitSources{}); }
