#pragma once

#include <sys/sysinfo.h>

#include <string>
#include <thread>

#include "probe/cpu/cpu_topology.hpp"
#include "probe/hw_facts.hpp"
#include "probe/gpu/gpu_sources.hpp"

// Where one probe takes its facts from: the graphics scans' sources, then memory and
// the CPU counts. The defaults are the running system's; tests substitute fixtures.
struct ProbeSources : GpuSources {
    int (*query_memory)(struct sysinfo*) = ::sysinfo;
    unsigned (*hardware_concurrency)() = std::thread::hardware_concurrency;
    std::string cpuinfo = "/proc/cpuinfo";
};

// The probe sequence on the given sources: memory, counts, then graphics.
HwFacts fill_hw_facts(const ProbeSources& sources);

// The probe's first two steps: total memory, then the CPU counts.
void probe_memory_and_counts(HwFacts& facts, const ProbeSources& sources);

// The counts of the sources' cpuinfo, or the platform's thread count and no cores
// when it cannot be opened; `allowed` as for read_cpu_topology.
CpuCounts probe_cpu_counts(const ProbeSources& sources, const CpuMask* allowed = nullptr);

// total memory from a sysinfo-like call; 0 when the call fails.
std::uint64_t probe_ram_bytes(int (*query_memory)(struct sysinfo*));
