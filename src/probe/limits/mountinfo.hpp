#pragma once

#include <string>
#include <string_view>
#include <vector>

// One line of /proc/<pid>/mountinfo, the fields the cgroup search reads, as views into
// the text (which outlives them): the search keeps one or two mounts of many.
struct MountEntry {
    std::string_view root;           // the part of the file system the mount shows, escaped
    std::string_view mount_point;    // where it is mounted, escaped
    std::string_view fs_type;        // "cgroup" or "cgroup2"
    std::string_view super_options;  // for cgroup v1 the controllers, "name=...": "rw,cpu,cpuacct"
};

// The cgroup and cgroup2 mounts among the lines of mountinfo text, in order; a line
// without the fields up to the super options is skipped. Root and mount point are as the
// kernel writes them (space, tab, line feed and backslash as \040, \011, \012 and \134):
// unescape_mount_field gives their bytes.
std::vector<MountEntry> parse_cgroup_mounts(std::string_view text);

// "\040" and the other three-digit octal escapes back to their bytes; anything else as is.
std::string unescape_mount_field(std::string_view field);
