// The cpuinfo parse as it was first written, line by line over a stream with
// std::getline and a std::set: slow, but plain enough to read against the rules. It
// stays as the reference that the parse over text in memory must match on every input
// (the table tests and fuzz/fuzz_cpuinfo_reference.cpp run both).
#pragma once

#include <cstdint>
#include <ios>
#include <istream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "probe/cpu/cpu_topology.hpp"

namespace orvel_test {

namespace reference_detail {

inline std::string_view trimmed(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// std::stoi semantics: leading number only; a failed conversion leaves `id` alone.
inline void parse_id(const std::string& value, std::int32_t& id) {
    try {
        id = std::stoi(value, nullptr, 10);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

// Lets the stream report what its buffer threw instead of folding it into badbit,
// so that a failed allocation propagates while a read error can end the text.
class RethrowBadbit {
public:
    explicit RethrowBadbit(std::istream& in) : in_(in), saved_(in.exceptions()) {
        in_.exceptions(std::ios::badbit);
    }
    ~RethrowBadbit() {
        in_.clear(in_.rdstate() & ~std::ios::badbit);
        in_.exceptions(saved_);
    }
    RethrowBadbit(const RethrowBadbit&) = delete;
    RethrowBadbit& operator=(const RethrowBadbit&) = delete;

private:
    std::istream& in_;
    std::ios::iostate saved_;
};

}  // namespace reference_detail

inline CpuCounts reference_parse_cpuinfo(std::istream& in, unsigned (*hardware_concurrency)()) {
    using namespace reference_detail;
    std::int32_t processor_count = 0;
    std::int32_t physical_id = -1;
    std::int32_t core_id = -1;
    std::set<std::pair<std::int32_t, std::int32_t>> core_pairs;

    auto close_block = [&] {
        if (physical_id >= 0 && core_id >= 0) {
            core_pairs.emplace(physical_id, core_id);
        }
        physical_id = -1;
        core_id = -1;
    };

    std::string line;
    std::string value;
    try {
        RethrowBadbit rethrow(in);
        while (std::getline(in, line)) {
            if (line.empty()) {
                close_block();
                continue;
            }
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            const std::string_view key = trimmed(std::string_view(line).substr(0, colon));
            if (key == "processor") {
                ++processor_count;
            } else if (key == "physical id" || key == "core id") {
                value.assign(trimmed(std::string_view(line).substr(colon + 1)));
                parse_id(value, key == "core id" ? core_id : physical_id);
            }
        }
    } catch (const std::ios_base::failure&) {
        // A read error ends the text early; what was read still counts.
    }
    close_block();

    CpuCounts counts;
    counts.physical_cores = static_cast<std::int32_t>(core_pairs.size());
    counts.logical_threads = processor_count != 0
                                 ? processor_count
                                 : static_cast<std::int32_t>(hardware_concurrency());
    return counts;
}

}  // namespace orvel_test
