#include "probe/limits/limits.hpp"

#include <algorithm>
#include <cerrno>

#include "probe/limits/controller.hpp"
#include "probe/limits/mountinfo.hpp"
#include "probe/limits/proc_cgroup.hpp"
#include "probe/text_fields.hpp"

const char* cgroup_version_name(CgroupVersion version) {
    switch (version) {
        case CgroupVersion::V1: return "v1";
        case CgroupVersion::V2: return "v2";
        case CgroupVersion::None: break;
    }
    return nullptr;
}

namespace {

// Whether `path` is `root` or below it, as paths.
bool is_under(std::string_view path, std::string_view root) {
    if (root == "/") return !path.empty() && path.front() == '/';
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

bool has_parent_step(std::string_view path) {
    return path == ".." || path.find("/..") != std::string_view::npos || path.rfind("../", 0) == 0;
}

// One hierarchy to read a controller's files in: its mount, unescaped, and the
// process's path in it.
struct Hierarchy {
    CgroupVersion version = CgroupVersion::None;
    std::string mount_point;
    std::string root;
    std::string path;
};

// Among the mounts that `fits` (a hierarchy may be mounted more than once, a subtree
// bound elsewhere), the one that shows the most of the process's path, the shortest
// root above it: a limit set on a parent is seen only through a mount that shows the
// parent. Else the first; none when nothing fits.
template <typename Fits>
bool best_mount(const std::vector<MountEntry>& mounts, std::string_view path, CgroupVersion version,
                Fits&& fits, Hierarchy& out) {
    const MountEntry* best = nullptr;
    const MountEntry* first = nullptr;
    std::string best_root;
    std::string root;
    for (const MountEntry& mount : mounts) {
        if (!fits(mount)) continue;
        if (first == nullptr) first = &mount;
        // A root is nearly always "/" or a plain path: unescaped only when it holds an escape.
        const bool escaped = mount.root.find('\\') != std::string_view::npos;
        if (escaped) root = unescape_mount_field(mount.root);
        const std::string_view shown = escaped ? std::string_view(root) : mount.root;
        if (is_under(path, shown) && (best == nullptr || shown.size() < best_root.size())) {
            best = &mount;
            best_root.assign(shown);
        }
    }
    if (best == nullptr) {
        if (first == nullptr) return false;
        best = first;
        best_root = unescape_mount_field(first->root);
    }
    out.version = version;
    out.mount_point = unescape_mount_field(best->mount_point);
    out.root = std::move(best_root);
    out.path = std::string(path);
    return true;
}

// The hierarchy that holds `controller`: a v1 one that lists it, mounted; else v2.
Hierarchy find_hierarchy(std::string_view controller, const std::vector<CgroupEntry>& cgroups,
                         const std::vector<MountEntry>& mounts) {
    Hierarchy out;
    const auto v1_lists = [controller](const MountEntry& mount) {
        return mount.fs_type == "cgroup" && lists(mount.super_options, controller);
    };
    const auto v2 = [](const MountEntry& mount) { return mount.fs_type == "cgroup2"; };
    for (const CgroupEntry& entry : cgroups) {
        if (controller.empty() || !lists(entry.controllers, controller)) continue;
        if (best_mount(mounts, entry.path, CgroupVersion::V1, v1_lists, out)) return out;
    }
    for (const CgroupEntry& entry : cgroups) {
        if (entry.hierarchy_id != "0" || !entry.controllers.empty()) continue;
        if (best_mount(mounts, entry.path, CgroupVersion::V2, v2, out)) return out;
    }
    return out;
}

// The lowest limit over the directories, own first. A bad file anywhere is noted; a
// missing one only in the process's own directory, where a limit would be set (above
// it the files of a root cgroup are missing by design), unless that is the root of the
// hierarchy itself. The levels past PATH_MAX are noted once, at the deepest.
template <typename T, typename Read>
void walk(CgroupDirs dirs, bool own_is_root, Read&& read, std::optional<T>& value, std::string& file,
          std::vector<FileNote>& ignored) {
    bool own = true;
    bool noted_too_long = false;
    do {
        LevelLimit<T> level = read(dirs.dir());
        switch (level.state) {
            case FileState::Limit:
                if (!value || level.value < *value) {
                    value = level.value;
                    file = std::move(level.file);
                }
                break;
            case FileState::NoLimit: break;
            case FileState::Missing:
                if (own && !own_is_root) ignored.push_back({std::move(level.file), level.state});
                break;
            case FileState::TooLong:
                if (!noted_too_long) ignored.push_back({std::move(level.file), level.state});
                noted_too_long = true;
                break;
            default: ignored.push_back({std::move(level.file), level.state});
        }
        own = false;
    } while (dirs.up());
}

// The process's own files are a few lines; these caps keep a wrong file finite.
constexpr std::size_t kMaxCgroupFileBytes = 1 << 20;
constexpr std::size_t kMaxMountinfoBytes = 64 << 20;

// The text of one of the process's own files, or a note when it gives none.
std::optional<std::string> read_source(const std::string& path, std::size_t most,
                                       std::vector<FileNote>& ignored) {
    FileText file = read_whole_file(path, most);
    if (file.state == FileState::Limit && file.text.empty()) file.state = FileState::Empty;
    if (file.state != FileState::Limit) {
        ignored.push_back({path, file.state});
        return std::nullopt;
    }
    return std::move(file.text);
}

void read_affinity(const CgroupSources& sources, Limits& limits) {
    // Room for kMaxCpus CPUs, on the stack.
    cpu_set_t mask[kMaxCpus / CPU_SETSIZE];
    const std::size_t size = sizeof mask;
    CPU_ZERO_S(size, mask);
    const int saved_errno = errno;
    if (sources.get_affinity(0, size, mask) == 0) {
        limits.cpus_allowed = static_cast<std::int32_t>(CPU_COUNT_S(size, mask));
        limits.allowed_cpus.assign(kMaxCpus, false);
        // A word at a time: the mask of a small machine is nearly all zero.
        const auto* words = reinterpret_cast<const unsigned long*>(mask);
        constexpr std::size_t kBits = 8 * sizeof(unsigned long);
        for (std::size_t word = 0; word < size / sizeof(unsigned long); ++word) {
            for (unsigned long bits = words[word]; bits != 0; bits &= bits - 1) {
                limits.allowed_cpus[word * kBits + static_cast<std::size_t>(__builtin_ctzl(bits))] = true;
            }
        }
    }
    errno = saved_errno;
}

// dmem.current in the process's own cgroup, then dmem.max at each level, own first. A
// level without dmem.max (the controller not enabled there, the root) limits nothing; a
// current file that cannot be read leaves the use empty.
void walk_dmem(CgroupDirs dirs, Limits& limits) {
    const FileText current = read_whole_file(dirs.dir() + "/dmem.current", kMaxCgroupFileBytes);
    if (current.state == FileState::Limit) fold_dmem_current(limits.dmem, current.text);
    do {
        std::string file = dirs.dir() + "/dmem.max";
        const FileText text = read_whole_file(file, kMaxCgroupFileBytes);
        if (text.state == FileState::Limit) {
            fold_dmem_max(limits.dmem, text.text, file);
        } else if (text.state != FileState::Missing && !limits.dmem_unreadable) {
            limits.dmem_unreadable = FileNote{std::move(file), text.state};
        }
    } while (dirs.up());
}

}  // namespace

CgroupDirs::CgroupDirs(const std::string& mount_point, const std::string& mount_root,
                       const std::string& cgroup_path) {
    std::size_t base = mount_point.size();
    while (base > 0 && mount_point[base - 1] == '/') --base;
    dir_.assign(mount_point, 0, base);
    base_ = base;
    if (!has_parent_step(cgroup_path) && is_under(cgroup_path, mount_root)) {
        std::size_t end = cgroup_path.size();
        while (end > 0 && cgroup_path[end - 1] == '/') --end;
        const std::size_t begin = mount_root == "/" ? 0 : mount_root.size();
        if (end > begin) dir_.append(cgroup_path, begin, end - begin);
    }
    if (dir_.empty()) dir_ = "/";
}

bool CgroupDirs::up() {
    if (dir_.size() <= base_ || dir_ == "/") return false;
    // What follows the base starts with a slash, so the cut never goes below it.
    const std::size_t slash = dir_.rfind('/');
    if (slash == std::string::npos || slash < base_) return false;
    dir_.erase(slash);
    if (dir_.empty()) dir_ = "/";
    return true;
}

Limits read_limits(const CgroupSources& sources, bool read_dmem) {
    Limits limits;
    read_affinity(sources, limits);
    const std::optional<std::string> cgroup_text =
        read_source(sources.proc_cgroup, kMaxCgroupFileBytes, limits.ignored);
    if (!cgroup_text) return limits;
    const std::vector<CgroupEntry> cgroups = parse_proc_cgroup(*cgroup_text);
    if (cgroups.empty()) {
        limits.ignored.push_back({sources.proc_cgroup, FileState::Unrecognised});
        return limits;
    }
    const std::optional<std::string> mount_text =
        read_source(sources.mountinfo, kMaxMountinfoBytes, limits.ignored);
    if (!mount_text) return limits;
    const std::vector<MountEntry> mounts = parse_cgroup_mounts(*mount_text);

    const Hierarchy memory = find_hierarchy("memory", cgroups, mounts);
    const Hierarchy cpu = find_hierarchy("cpu", cgroups, mounts);
    const auto dirs_of = [&sources](const Hierarchy& hierarchy) {
        return CgroupDirs(sources.mount_prefix + hierarchy.mount_point, hierarchy.root, hierarchy.path);
    };
    const CgroupV1 v1(sources.page_size);
    const CgroupV2 v2;
    const auto files_of = [&v1, &v2](CgroupVersion version) -> const CgroupController& {
        if (version == CgroupVersion::V1) return v1;
        return v2;
    };
    // v2's root cgroup has no memory.max or cpu.max (v1's root has its files).
    const auto is_v2_root = [](const Hierarchy& hierarchy) {
        return hierarchy.version == CgroupVersion::V2 && hierarchy.path == "/";
    };
    if (memory.version != CgroupVersion::None) {
        const CgroupController& files = files_of(memory.version);
        walk<std::uint64_t>(dirs_of(memory), is_v2_root(memory), [&files](const std::string& dir) { return files.memory(dir); },
                            limits.memory_bytes, limits.memory_file, limits.ignored);
    }
    if (cpu.version != CgroupVersion::None) {
        const CgroupController& files = files_of(cpu.version);
        walk<double>(dirs_of(cpu), is_v2_root(cpu), [&files](const std::string& dir) { return files.cpu(dir); },
                     limits.cpu_quota, limits.cpu_file, limits.ignored);
    }
    if (read_dmem) {
        const Hierarchy dmem = find_hierarchy("dmem", cgroups, mounts);
        if (dmem.version == CgroupVersion::V2) walk_dmem(dirs_of(dmem), limits);
    }
    // Named after the hierarchy the memory limit is read in, else the CPU one's.
    const Hierarchy& named = memory.version != CgroupVersion::None ? memory : cpu;
    if (named.version == CgroupVersion::None) {
        // No controller on either version, but a v2 hierarchy may still be mounted.
        const Hierarchy unified = find_hierarchy("", cgroups, mounts);
        limits.cgroup = unified.version;
        limits.cgroup_path = unified.path;
    } else {
        limits.cgroup = named.version;
        limits.cgroup_path = named.path;
    }
    return limits;
}
