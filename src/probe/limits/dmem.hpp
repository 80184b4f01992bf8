#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/file_text.hpp"

// One region of the cgroup dmem controller ("drm/0000:03:00.0/vram0") as the process's
// cgroup path limits it: the lowest dmem.max on the path and the file it came from
// (empty with no limit), dmem.current in the process's own cgroup, and why the limit is
// unknown where its line held no number.
struct DmemRegion {
    std::string name;
    std::optional<std::uint64_t> max;
    std::string max_file;
    std::optional<std::uint64_t> current;
    std::string unknown_reason;
};

// One line of a dmem file: the region and its value, Limit with `value`, NoLimit for
// "max", NotANumber for anything else (no value, a suffix, a sign).
struct DmemLine {
    std::string_view region;
    FileState state = FileState::NotANumber;
    std::uint64_t value = 0;
};

// The lines of dmem.max, dmem.current or dmem.capacity, "<region> <value>" each.
std::vector<DmemLine> parse_dmem_lines(std::string_view text);

// Folds one level's dmem.max text into `regions`: a lower limit replaces a higher one
// and names `file`; a line without a number makes its region's limit unknown.
void fold_dmem_max(std::vector<DmemRegion>& regions, std::string_view text, const std::string& file);

// Sets each region's dmem.current from the process's own cgroup's file.
void fold_dmem_current(std::vector<DmemRegion>& regions, std::string_view text);

// What the regions of the card at `bus_id` ("drm/<bus id>/vram", "drm/<bus id>/vram<N>")
// give it: the sum of their limits (none when any region is unlimited or it has none),
// the file of the lowest, their use, and the reason when a limit is unknown.
struct CardDmem {
    std::optional<std::uint64_t> max;
    std::string file;
    std::optional<std::uint64_t> current;
    std::string unknown_reason;
};
CardDmem card_dmem(const std::vector<DmemRegion>& regions, const std::string& bus_id);

// Whether `region` is one of the card's memory regions.
bool is_card_vram_region(std::string_view region, std::string_view bus_id);
