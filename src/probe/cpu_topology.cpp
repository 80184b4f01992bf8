#include "probe/cpu_topology.hpp"

#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "probe/readers.hpp"

namespace {

// std::stoi semantics: leading number only; a failed conversion leaves `id` alone.
void parse_id(const std::string& value, std::int32_t& id) {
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

}  // namespace

CpuCounts parse_cpuinfo(std::istream& in, unsigned (*hardware_concurrency)()) {
    std::int32_t processor_count = 0;
    std::int32_t physical_id = -1;
    std::int32_t core_id = -1;
    std::set<std::pair<std::int32_t, std::int32_t>> core_pairs;

    // Negative ids convert but name no core.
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
            // The key is only compared, so it is not copied out of the line.
            const std::string_view key = trim_view(std::string_view(line).substr(0, colon));
            if (key == "processor") {
                // Every such line counts; its value is never looked at.
                ++processor_count;
            } else if (key == "physical id" || key == "core id") {
                value.assign(trim_view(std::string_view(line).substr(colon + 1)));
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

std::optional<CpuCounts> read_cpu_topology(const std::filesystem::path& path,
                                           unsigned (*hardware_concurrency)()) {
    std::ifstream in(path);
    if (!in.is_open()) {
        return std::nullopt;
    }
    return parse_cpuinfo(in, hardware_concurrency);
}
