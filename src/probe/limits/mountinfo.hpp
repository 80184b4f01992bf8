#pragma once

#include <string>
#include <string_view>
#include <vector>

// One line of /proc/<pid>/mountinfo, the fields the cgroup search reads.
struct MountEntry {
    std::string root;         // the part of the file system the mount shows
    std::string mount_point;  // where it is mounted
    std::string fs_type;      // "cgroup", "cgroup2", ...
    std::vector<std::string> super_options;  // for cgroup v1: the controllers, "name=..."
};

// The cgroup and cgroup2 mounts among the lines of mountinfo text, in order; a line
// without the fields up to the super options is skipped. Root and mount point come
// unescaped (the kernel writes space, tab, line feed and backslash as \040, \011, \012
// and \134).
std::vector<MountEntry> parse_cgroup_mounts(std::string_view text);

// "\040" and the other three-digit octal escapes back to their bytes; anything else as is.
std::string unescape_mount_field(std::string_view field);
