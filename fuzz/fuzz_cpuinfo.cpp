// parse_cpuinfo on arbitrary bytes: nothing escapes, the thread count is the number of
// "processor" lines (counted here on their own) or the fallback when there is none, and
// the core count is at most the number of blocks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "probe/cpu/cpu_topology.hpp"

namespace {

constexpr unsigned kHardwareConcurrency = 37;
unsigned hardware_concurrency() { return kHardwareConcurrency; }

std::string stripped(std::string s) {
    std::size_t begin = 0;
    while (begin < s.size() && is_trim_space(s[begin])) ++begin;
    std::size_t end = s.size();
    while (end > begin && is_trim_space(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Lines as getline yields them: split at line feeds, no line after a final one.
    long processor_lines = 0;
    long blocks = 1;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            ++blocks;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && stripped(line.substr(0, colon)) == "processor") {
            ++processor_lines;
        }
    }

    CpuCounts counts;
    try {
        counts = parse_cpuinfo(text, hardware_concurrency);
    } catch (...) {
        FUZZ_CHECK(!"parse_cpuinfo threw");
    }
    FUZZ_CHECK(counts.physical_cores >= 0);
    FUZZ_CHECK(counts.logical_threads >= 0);
    FUZZ_CHECK(counts.physical_cores <= blocks);
    if (processor_lines > 0) {
        FUZZ_CHECK(counts.logical_threads == processor_lines);
    } else {
        FUZZ_CHECK(counts.logical_threads == static_cast<std::int32_t>(kHardwareConcurrency));
    }
    return 0;
}
