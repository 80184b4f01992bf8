#include "probe/probe.hpp"

#include <cstdint>
#include <optional>

#include "probe/cpu/cpu_topology.hpp"
#include "probe/gpu/gpu_select.hpp"
#include "probe/probe_sources.hpp"

std::uint64_t probe_ram_bytes(int (*query_memory)(struct sysinfo*)) {
    struct sysinfo info {};
    if (query_memory(&info) != 0) {
        return 0;
    }
    // mem_unit is 32-bit: widen first so totals above 4 GiB come out whole.
    return static_cast<std::uint64_t>(info.totalram) * static_cast<std::uint64_t>(info.mem_unit);
}

CpuCounts probe_cpu_counts(const ProbeSources& sources, const CpuMask* allowed) {
    // Without /proc/cpuinfo the core count stays undetermined; it is never guessed
    // from the thread count. The platform's thread count (a file read in glibc) is
    // asked for only when it is needed.
    std::optional<CpuCounts> counts =
        read_cpu_topology(sources.cpuinfo, sources.hardware_concurrency, allowed);
    if (!counts) {
        counts = CpuCounts{0, static_cast<std::int32_t>(sources.hardware_concurrency()), 0};
    }
    return *counts;
}

void probe_memory_and_counts(HwFacts& facts, const ProbeSources& sources) {
    facts.ram_bytes = probe_ram_bytes(sources.query_memory);
    const CpuCounts counts = probe_cpu_counts(sources);
    facts.physical_cores = counts.physical_cores;
    facts.logical_threads = counts.logical_threads;
}

HwFacts fill_hw_facts(const ProbeSources& sources) {
    HwFacts facts;
    probe_memory_and_counts(facts, sources);
    probe_graphics(facts, sources);
    return facts;
}

HwFacts fill_hw_facts_platform() { return fill_hw_facts(ProbeSources{}); }
