#include "probe/limits/proc_cgroup.hpp"

#include "probe/limits/text_fields.hpp"

std::vector<CgroupEntry> parse_proc_cgroup(std::string_view text) {
    std::vector<CgroupEntry> entries;
    for_each_line(text, [&entries](std::string_view line) {
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) return;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) return;
        CgroupEntry entry;
        entry.hierarchy_id = std::string(line.substr(0, first));
        const std::string_view list = line.substr(first + 1, second - first - 1);
        if (!list.empty()) {
            for (std::string_view controller : split(list, ',')) entry.controllers.emplace_back(controller);
        }
        entry.path = std::string(line.substr(second + 1));
        entries.push_back(std::move(entry));
    });
    return entries;
}
