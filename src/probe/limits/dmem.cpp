#include "probe/limits/dmem.hpp"

#include <algorithm>

#include "probe/text_fields.hpp"

std::vector<DmemLine> parse_dmem_lines(std::string_view text) {
    std::vector<DmemLine> lines;
    for_each_line(text, [&lines](std::string_view line) {
        line = strip(line);
        const std::size_t space = line.find_first_of(" \t");
        DmemLine& out = lines.emplace_back();
        out.region = line.substr(0, space);
        if (space == std::string_view::npos) return;
        const std::string_view value = strip(line.substr(space + 1));
        if (value == "max") {
            out.state = FileState::NoLimit;
        } else if (const std::optional<std::uint64_t> number = parse_decimal(value)) {
            out.state = FileState::Limit;
            out.value = *number;
        }
    });
    return lines;
}

namespace {

DmemRegion& region_named(std::vector<DmemRegion>& regions, std::string_view name) {
    const auto found = std::find_if(regions.begin(), regions.end(),
                                    [name](const DmemRegion& region) { return region.name == name; });
    if (found != regions.end()) return *found;
    DmemRegion& added = regions.emplace_back();
    added.name = std::string(name);
    return added;
}

}  // namespace

void fold_dmem_max(std::vector<DmemRegion>& regions, std::string_view text, const std::string& file) {
    for (const DmemLine& line : parse_dmem_lines(text)) {
        DmemRegion& region = region_named(regions, line.region);
        if (line.state == FileState::NotANumber) {
            if (region.unknown_reason.empty()) region.unknown_reason = file + ": " + file_state_text(line.state);
        } else if (line.state == FileState::Limit && (!region.max || line.value < *region.max)) {
            region.max = line.value;
            region.max_file = file;
        }
    }
}

void fold_dmem_current(std::vector<DmemRegion>& regions, std::string_view text) {
    for (const DmemLine& line : parse_dmem_lines(text)) {
        if (line.state == FileState::Limit) region_named(regions, line.region).current = line.value;
    }
}

bool is_card_vram_region(std::string_view region, std::string_view bus_id) {
    // "drm/" + bus id + "/vram" and an optional tile number (xe: vram0, vram1; amdgpu: vram).
    if (bus_id.empty() || region.rfind("drm/", 0) != 0) return false;
    region.remove_prefix(4);
    if (region.substr(0, bus_id.size()) != bus_id) return false;
    region.remove_prefix(bus_id.size());
    if (region.rfind("/vram", 0) != 0) return false;
    region.remove_prefix(5);
    return std::all_of(region.begin(), region.end(), [](char c) { return c >= '0' && c <= '9'; });
}

CardDmem card_dmem(const std::vector<DmemRegion>& regions, const std::string& bus_id) {
    CardDmem out;
    bool unlimited = false;
    std::optional<std::uint64_t> lowest;
    for (const DmemRegion& region : regions) {
        if (!is_card_vram_region(region.name, bus_id)) continue;
        if (region.current) out.current = out.current.value_or(0) + *region.current;
        if (!region.unknown_reason.empty()) {
            if (out.unknown_reason.empty()) out.unknown_reason = region.unknown_reason;
            continue;
        }
        if (!region.max) {
            unlimited = true;
            continue;
        }
        out.max = out.max.value_or(0) + *region.max;
        if (!lowest || *region.max < *lowest) {
            lowest = region.max;
            out.file = region.max_file;
        }
    }
    if (unlimited || !out.unknown_reason.empty()) {
        out.max.reset();
        out.file.clear();
    }
    return out;
}
