#pragma once

#include <sys/sysinfo.h>

#include <string>
#include <thread>

#include "probe/cpu_topology.hpp"
#include "probe/hw_facts.hpp"
#include "probe/nvidia_driver.hpp"

// Where one probe takes its facts from. The defaults are the running system's; tests
// substitute fixtures. The paths are plain strings: the default ones fit the string's
// own storage, so a probe builds them without allocating.
struct ProbeSources {
    int (*query_memory)(struct sysinfo*) = ::sysinfo;
    unsigned (*hardware_concurrency)() = std::thread::hardware_concurrency;
    std::string cpuinfo = "/proc/cpuinfo";
    std::string drm_dir = "/sys/class/drm";
    const char* nvml_library = "libnvidia-ml.so.1";
    // NVIDIA's driver writes one directory per GPU here, named by its PCI bus id. A
    // pointer, as the library's name is: the path is longer than a string holds inline.
    const char* nvidia_gpus_dir = "/proc/driver/nvidia/gpus";
    // The PCI functions NVIDIA's driver has bound, found whether or not DRM lists them.
    const char* nvidia_driver_dir = kNvidiaDriverDir;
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
