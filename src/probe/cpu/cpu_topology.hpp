#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The two counts that /proc/cpuinfo yields.
struct CpuCounts {
    // Distinct (physical id, core id) pairs; 0 when the text gives none.
    std::int32_t physical_cores = 0;
    // "processor" lines, or hardware_concurrency() when there is none.
    std::int32_t logical_threads = 0;
    // The distinct pairs among the blocks whose "processor" number is set in the mask
    // the parse was given; physical_cores when it was given none.
    std::int32_t allowed_physical_cores = 0;
    // The "processor" entries whose number is set in the mask; 0 without one.
    std::int32_t allowed_processors = 0;
};

// CPUs by number, for counting the cores of some of them only.
using CpuMask = std::vector<bool>;

// Counts cpuinfo text: lines split at line feeds (a last line without one still counts),
// blocks ended by empty lines. Never throws for the content of the text (allocation
// failures still propagate). The platform's thread count is asked for only when the text
// holds no processor entry.
CpuCounts parse_cpuinfo(std::string_view text, unsigned (*hardware_concurrency)(),
                        const CpuMask* allowed = nullptr);

// The same counts over text that arrives in pieces: `read(data, size)` puts up to `size`
// bytes at `data` and returns how many, 0 at the end of the text. The pieces go through
// one buffer of `buffer_size` bytes (larger only for a longer line); complete lines are
// counted as they arrive and an unfinished one waits for the rest of it.
CpuCounts parse_cpuinfo_pieces(const std::function<std::size_t(char*, std::size_t)>& read,
                               std::size_t buffer_size, unsigned (*hardware_concurrency)(),
                               const CpuMask* allowed = nullptr);

// Reads the file at `path` in large pieces and counts it; absent when it cannot be
// opened. A read error ends the text like the end of the file, with every byte read
// before it, an unfinished last line included.
std::optional<CpuCounts> read_cpu_topology(const std::string& path,
                                           unsigned (*hardware_concurrency)(),
                                           const CpuMask* allowed = nullptr);
