#pragma once

#include <string>
#include <string_view>
#include <vector>

// One line of /proc/<pid>/cgroup: "hierarchy-ID:controller-list:cgroup-path".
struct CgroupEntry {
    std::string hierarchy_id;              // "0" for the v2 hierarchy
    std::vector<std::string> controllers;  // empty for v2; "name=systemd" for a named one
    std::string path;                      // relative to the hierarchy's root, as the process sees it
};

// The lines in order; a line with fewer than two colons is skipped. The path is the
// rest of the line after the second colon, colons and all (the kernel escapes nothing
// in this file).
std::vector<CgroupEntry> parse_proc_cgroup(std::string_view text);
