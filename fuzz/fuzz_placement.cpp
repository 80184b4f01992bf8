// The parsers of where a card sits and what it runs, on arbitrary bytes: numa_node,
// a CPU list, a link's speed and width, a KFD properties file's gfx_target_version and
// its gfx name, and a one-line sysfs file (a module's version). Each either gives
// nothing or a value that agrees with the text it came from.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "probe/file_text.hpp"
#include "probe/gpu/card_identity.hpp"
#include "probe/gpu/kfd_topology.hpp"
#include "probe/gpu/pci_place.hpp"

namespace {

int temp_fd = -1;
std::string temp_path;

bool digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The list form of `cpus`, ranges joined, as the kernel writes it.
std::string list_form(const std::vector<std::uint32_t>& cpus) {
    std::string out;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        out += (out.empty() ? "" : ",") + std::to_string(cpus[i]);
        if (j > i) out += "-" + std::to_string(cpus[j]);
        i = j + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    temp_fd = memfd_create("orvel-fuzz-placement", 0);
    FUZZ_CHECK(temp_fd >= 0);
    temp_path = "/proc/self/fd/" + std::to_string(temp_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (const std::optional<std::int32_t> node = parse_numa_node(text)) {
        FUZZ_CHECK(*node >= 0 && digits(text) && std::strtol(text.c_str(), nullptr, 10) == *node);
    }
    if (const std::optional<std::uint32_t> width = parse_link_width(text)) {
        FUZZ_CHECK(*width >= 1 && *width <= 64 && digits(text) && std::strtoul(text.c_str(), nullptr, 10) == *width);
    }
    if (const std::optional<double> speed = parse_link_speed(text)) {
        FUZZ_CHECK(*speed > 0 && *speed <= 1001 && text.find(" GT/s") != std::string::npos);
    }
    if (const std::optional<std::vector<std::uint32_t>> cpus = parse_cpulist(text)) {
        FUZZ_CHECK(std::is_sorted(cpus->begin(), cpus->end()));
        FUZZ_CHECK(std::adjacent_find(cpus->begin(), cpus->end()) == cpus->end());
        FUZZ_CHECK(cpus->empty() || cpus->back() <= 8191);
        // The list the CPUs make reads back as the same CPUs.
        if (!cpus->empty()) FUZZ_CHECK(parse_cpulist(list_form(*cpus)) == cpus);
    }
    if (const std::optional<KfdProperties> properties = parse_kfd_properties(text)) {
        if (const std::optional<std::string> name = gfx_target_name(properties->gfx_target_version)) {
            FUZZ_CHECK(name->size() >= 6 && name->compare(0, 3, "gfx") == 0);
            const std::uint64_t version = properties->gfx_target_version;
            FUZZ_CHECK(name->substr(3, name->size() - 5) == std::to_string(version / 10000));
        }
    }

    FUZZ_CHECK(ftruncate(temp_fd, 0) == 0);
    FUZZ_CHECK(pwrite(temp_fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
    const FileText line = read_line_file(temp_path);
    const std::size_t end = text.find('\n');
    if (line.state == FileState::Limit) {
        FUZZ_CHECK(size <= 4096 && end + 1 == size && !line.text.empty());
        FUZZ_CHECK(text.find(line.text) != std::string::npos && line.text.find('\n') == std::string::npos);
    } else if (size <= 4096 && end != std::string::npos && end + 1 == size) {
        FUZZ_CHECK(line.state == FileState::Empty);
    }
    return 0;
}
