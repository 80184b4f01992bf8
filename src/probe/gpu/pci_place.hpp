#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where a PCI function sits: its NUMA node and the CPUs near it, its link and the
// narrowest link on its way up to the host bridge, and that host bridge. Read from the
// function's sysfs directory and those of the bridges above it; every file that is
// missing or odd leaves its field empty.

// One PCIe link as a function's files describe it.
struct PciLink {
    std::optional<double> speed_gts;     // 2.5, 8.0, 16.0: gigatransfers a second
    std::optional<std::uint32_t> width;  // lanes
};

struct PciPlacement {
    std::optional<std::int32_t> numa_node;  // `numa_node`; -1 (no node) is empty
    std::optional<std::string> local_cpulist;  // `local_cpulist`, as the kernel writes it
    std::optional<std::uint32_t> local_cpus;   // how many CPUs it names
    PciLink current_link;                   // current_link_speed, current_link_width
    PciLink max_link;                       // max_link_speed, max_link_width
    // The narrowest of the links that carry the function's traffic: its own and those of
    // every bridge above it, each by what it can do (max_*) so that an idle link's lower
    // speed is not taken for its limit. `path_link_bus_id` is the function whose link it is.
    PciLink path_link;
    std::optional<std::string> path_link_bus_id;
    std::optional<std::string> pcie_root;   // "pci0000:80", the host bridge's directory
};

// `numa_node`: a decimal, possibly negative; -1 and anything not a number is none.
std::optional<std::int32_t> parse_numa_node(std::string_view text);

// A CPU list, "0-15,32-47" (bitmap_print_to_pagebuf's list form): the CPUs it names, by
// number, ascending and unique; empty for anything else ("0-", "3-1", "x") or past
// `max_cpu`.
std::optional<std::vector<std::uint32_t>> parse_cpulist(std::string_view text, std::uint32_t max_cpu = 8191);

// `current_link_speed` and `max_link_speed`: "16.0 GT/s PCIe" (pci_speed_string), or the
// older "8 GT/s"; "Unknown" and anything else is none.
std::optional<double> parse_link_speed(std::string_view text);

// `current_link_width` and `max_link_width`: lanes in decimal; 0 (no link) is none.
std::optional<std::uint32_t> parse_link_width(std::string_view text);

// The placement of the function the link `device_link` leads to (a card's `device`, or
// an entry of a driver's directory), or of the PCI function the device sits on.
// Nothing when the link leads to no PCI function.
PciPlacement read_pci_placement(const std::string& device_link);
