#pragma once

#include <sys/sysinfo.h>

#include <filesystem>
#include <thread>

#include "probe/hw_facts.hpp"

// Where one probe takes its facts from. The defaults are the running system's; tests
// substitute fixtures.
struct ProbeSources {
    int (*query_memory)(struct sysinfo*) = ::sysinfo;
    unsigned (*hardware_concurrency)() = std::thread::hardware_concurrency;
    std::filesystem::path cpuinfo = "/proc/cpuinfo";
    std::filesystem::path drm_dir = "/sys/class/drm";
    const char* nvml_library = "libnvidia-ml.so.1";
};

// The probe sequence on the given sources: memory, counts, then graphics.
HwFacts fill_hw_facts(const ProbeSources& sources);

// total memory from a sysinfo-like call; 0 when the call fails.
std::uint64_t probe_ram_bytes(int (*query_memory)(struct sysinfo*));
