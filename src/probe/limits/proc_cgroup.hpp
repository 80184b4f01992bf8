#pragma once

#include <string_view>
#include <vector>

// One line of /proc/<pid>/cgroup, "hierarchy-ID:controller-list:cgroup-path", as views
// into the text (which outlives them).
struct CgroupEntry {
    std::string_view hierarchy_id;  // "0" for the v2 hierarchy
    std::string_view controllers;   // "cpu,cpuacct"; empty for v2; "name=systemd" for a named one
    std::string_view path;          // relative to the hierarchy's root, as the process sees it
};

// The lines in order; a line with fewer than two colons is skipped. The path is the
// rest of the line after the second colon, colons and all (the kernel escapes nothing
// in this file).
std::vector<CgroupEntry> parse_proc_cgroup(std::string_view text);
