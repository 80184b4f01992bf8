#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>

// The two counts that /proc/cpuinfo yields.
struct CpuCounts {
    // Distinct (physical id, core id) pairs; 0 when the text gives none.
    std::int32_t physical_cores = 0;
    // "processor" lines, or hardware_concurrency() when there is none.
    std::int32_t logical_threads = 0;
};

// Parses cpuinfo text to its end; a read error counts as the end. Never throws for
// the content of the text (allocation failures still propagate). The platform's thread
// count is asked for only when the text holds no processor entry.
CpuCounts parse_cpuinfo(std::istream& in, unsigned (*hardware_concurrency)());

// Opens and parses the file at `path`; absent when it cannot be opened.
std::optional<CpuCounts> read_cpu_topology(const std::filesystem::path& path,
                                           unsigned (*hardware_concurrency)());
