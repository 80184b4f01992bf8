#include "probe/limits/proc_cgroup.hpp"

#include "probe/text_fields.hpp"

std::vector<CgroupEntry> parse_proc_cgroup(std::string_view text) {
    std::vector<CgroupEntry> entries;
    entries.reserve(16);
    for_each_line(text, [&entries](std::string_view line) {
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) return;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) return;
        entries.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                           line.substr(second + 1)});
    });
    return entries;
}
