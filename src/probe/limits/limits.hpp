#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/file_text.hpp"
#include "probe/limits/dmem.hpp"

// Which cgroup hierarchy the limits came from.
enum class CgroupVersion : std::uint8_t { None, V1, V2 };

// "v1", "v2"; null for None.
const char* cgroup_version_name(CgroupVersion version);

// The affinity mask has room for this many CPUs.
inline constexpr std::size_t kMaxCpus = 8192;

// What this process may use, as its cgroups and its affinity say: facts about the
// process, not the machine.
struct Limits {
    // The lowest memory limit on the path from the process's cgroup up to the root the
    // process can see, and the file it was read from; none when nothing limits.
    std::optional<std::uint64_t> memory_bytes;
    std::string memory_file;
    // The lowest CPU bandwidth on that path as a number of CPUs, and its file.
    std::optional<double> cpu_quota;
    std::string cpu_file;
    // CPUs in the affinity mask, and the mask by CPU number; both empty when the
    // affinity call failed, which narrows nothing.
    std::optional<std::int32_t> cpus_allowed;
    std::vector<bool> allowed_cpus;
    // The hierarchy read and the process's path in it, as /proc/self/cgroup gives it.
    CgroupVersion cgroup = CgroupVersion::None;
    std::string cgroup_path;
    // Files that were there to read but gave no limit, and why.
    std::vector<FileNote> ignored;
    // The dmem controller's regions on the path (read only when asked), and the file
    // and its state when one on the path could not be read: every card's limit is then
    // unknown. The hierarchy is v2 only.
    std::vector<DmemRegion> dmem;
    std::optional<FileNote> dmem_unreadable;
};

// Where the limits are read from. The defaults are the running process's.
struct CgroupSources {
    std::string proc_cgroup = "/proc/self/cgroup";
    std::string mountinfo = "/proc/self/mountinfo";
    // Put before every mount point that mountinfo names; empty on the running system.
    std::string mount_prefix;
    int (*get_affinity)(pid_t, std::size_t, cpu_set_t*) = ::sched_getaffinity;
    long page_size = ::sysconf(_SC_PAGESIZE);
};

// The cgroup and affinity limits of the process. Never fails for what the files hold:
// anything unreadable is no limit, and is named in `ignored`. Throws only std::bad_alloc.
// With `read_dmem`, also the dmem controller's dmem.max on the path and dmem.current
// in the process's own cgroup (wanted only where a card's driver registers regions).
Limits read_limits(const CgroupSources& sources, bool read_dmem = false);

// The directories from `cgroup_path`'s own up to the mount point, own first, one at a
// time, so a deep path costs its own length only: `cgroup_path` is the process's path in
// the hierarchy and `mount_root` the part of the hierarchy the mount shows, which is
// stripped. A path outside what the mount shows (another root, or ".." in a cgroup
// namespace) walks the mount point alone.
class CgroupDirs {
public:
    CgroupDirs(const std::string& mount_point, const std::string& mount_root, const std::string& cgroup_path);
    const std::string& dir() const { return dir_; }
    // To the parent directory; false, staying, at the mount point.
    bool up();

private:
    std::string dir_;
    std::size_t base_ = 0;  // the mount point's length, its trailing slashes left out
};
