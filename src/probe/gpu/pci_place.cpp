#include "probe/gpu/pci_place.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "probe/file_text.hpp"
#include "probe/gpu/card_files.hpp"
#include "probe/text_fields.hpp"

namespace {

// The last component of a path.
std::string_view base_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::optional<std::string> file_text(const std::string& dir, const char* name) {
    FileText file = read_limit_file(dir + "/" + name);
    if (file.state != FileState::Limit) return std::nullopt;
    return std::move(file.text);
}

bool hex_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// A host bridge's directory, "pci0000:80" (pci_create_root_bus names it "pci%04x:%02x").
bool is_root_name(std::string_view name) {
    if (name.size() < 6 || name.substr(0, 3) != "pci") return false;
    const std::vector<std::string_view> fields = split(name.substr(3), ':');
    return fields.size() == 2 && hex_digits(fields[0]) && hex_digits(fields[1]);
}

PciLink read_link(const std::string& dir, const char* speed, const char* width) {
    PciLink link;
    if (const std::optional<std::string> text = file_text(dir, speed)) link.speed_gts = parse_link_speed(*text);
    if (const std::optional<std::string> text = file_text(dir, width)) link.width = parse_link_width(*text);
    return link;
}

// What a link carries at most, to rank links of different widths and speeds.
double capacity(const PciLink& link) { return *link.speed_gts * *link.width; }

}  // namespace

std::optional<std::int32_t> parse_numa_node(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    const std::optional<std::uint64_t> value = parse_decimal(negative ? text.substr(1) : text);
    if (!value || negative || *value > 0x7fffffff) return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

std::optional<std::vector<std::uint32_t>> parse_cpulist(std::string_view text, std::uint32_t max_cpu) {
    if (text.empty()) return std::nullopt;
    std::vector<std::uint32_t> cpus;
    for (const std::string_view piece : split(text, ',')) {
        const std::size_t dash = piece.find('-');
        const std::optional<std::uint64_t> first = parse_decimal(piece.substr(0, dash));
        const std::optional<std::uint64_t> last =
            dash == std::string_view::npos ? first : parse_decimal(piece.substr(dash + 1));
        if (!first || !last || *first > *last || *last > max_cpu) return std::nullopt;
        for (std::uint64_t cpu = *first; cpu <= *last; ++cpu) cpus.push_back(static_cast<std::uint32_t>(cpu));
    }
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

std::optional<double> parse_link_speed(std::string_view text) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos || text.substr(space + 1, 4) != "GT/s") return std::nullopt;
    const std::string_view number = text.substr(0, space);
    const std::size_t dot = number.find('.');
    const std::optional<std::uint64_t> whole = parse_decimal(number.substr(0, dot));
    if (!whole || *whole > 1000) return std::nullopt;
    double speed = static_cast<double>(*whole);
    if (dot != std::string_view::npos) {
        const std::string_view tenths = number.substr(dot + 1);
        const std::optional<std::uint64_t> fraction = parse_decimal(tenths);
        if (!fraction || tenths.size() != 1) return std::nullopt;
        speed += static_cast<double>(*fraction) / 10;
    }
    if (speed == 0) return std::nullopt;
    return speed;
}

std::optional<std::uint32_t> parse_link_width(std::string_view text) {
    const std::optional<std::uint64_t> width = parse_decimal(text);
    if (!width || *width == 0 || *width > 64) return std::nullopt;
    return static_cast<std::uint32_t>(*width);
}

PciPlacement read_pci_placement(const std::string& device_link) {
    PciPlacement out;
    const int saved_errno = errno;
    const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(device_link.c_str(), nullptr), &::free);
    errno = saved_errno;
    if (!resolved) return out;
    // A device that is not a PCI function itself (virtio's) sits on the nearest one above.
    std::string_view function = resolved.get();
    while (!function.empty() && !parse_pci_address(base_name(function))) function = parent_of(function);
    if (function.empty()) return out;
    const std::string dir(function);
    if (const std::optional<std::string> text = file_text(dir, "numa_node")) out.numa_node = parse_numa_node(*text);
    if (const std::optional<std::string> text = file_text(dir, "local_cpulist")) {
        if (const std::optional<std::vector<std::uint32_t>> cpus = parse_cpulist(*text)) {
            out.local_cpulist = *text;
            out.local_cpus = static_cast<std::uint32_t>(cpus->size());
        }
    }
    out.current_link = read_link(dir, "current_link_speed", "current_link_width");
    out.max_link = read_link(dir, "max_link_speed", "max_link_width");
    // Up through the bridges: every link on the way is bounded by the lesser of its two
    // ends' capabilities, so the least of the functions' own is the path's.
    std::string_view step = function;
    while (!step.empty() && parse_pci_address(base_name(step))) {
        const PciLink link = step == function ? out.max_link : read_link(std::string(step), "max_link_speed", "max_link_width");
        if (link.speed_gts && link.width && (!out.path_link.width || capacity(link) < capacity(out.path_link))) {
            out.path_link = link;
            out.path_link_bus_id = std::string(base_name(step));
        }
        step = parent_of(step);
    }
    if (is_root_name(base_name(step))) out.pcie_root = std::string(base_name(step));
    errno = saved_errno;
    return out;
}
