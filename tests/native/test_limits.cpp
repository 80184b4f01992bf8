// The view under limits: the parsers of mountinfo and /proc/self/cgroup, the limit
// files of both cgroup versions, the walk over fixture trees, the affinity mask, the
// cards a process can open, and the effective facts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "classify/limits_step.hpp"
#include "probe/cpu/cpu_topology.hpp"
#include "probe/limits/apply_limits.hpp"
#include "probe/gpu/card_files.hpp"
#include "probe/access/cards.hpp"
#include "probe/limits/controller.hpp"
#include "probe/limits/limits.hpp"
#include "probe/limits/mountinfo.hpp"
#include "probe/limits/proc_cgroup.hpp"
#include "classify/fact.hpp"
#include "probe/within_limits.hpp"
#include "probe/probe.hpp"
#include "probe/probe_sources.hpp"
#include "sysfs_tree.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kMiB = 1ULL << 20;

// --- the parsers ---------------------------------------------------------------

TEST(Mountinfo, FieldsEscapesAndOptionalFields) {
    const std::vector<MountEntry> mounts = parse_cgroup_mounts(
        "24 1 0:22 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"  // not a cgroup mount: left out
        "25 1 0:23 / /sys/fs/cgroup/end\\040 rw - cgroup cgroup rw,pids\n"
        "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid master:12 propagate_from:3 - "
        "cgroup cgroup rw,cpu,cpuacct\n"
        "42 32 0:39 /my\\040cg\\134x /sys/fs/cgroup/un\\011ified rw - cgroup2 cgroup2 rw,nsdelegate\n"
        "no fields here\n"
        "50 1 0:40 / /mnt rw - cgroup2\n"  // no source or super options: skipped
        "50 1 0:40 / /mnt - cgroup2 cgroup2 rw\n"  // no mount options before the separator: skipped
        "51 1 0:41 / /last rw - cgroup cgroup rw,name=systemd");  // no final line feed
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(unescape_mount_field(mounts[0].mount_point), "/sys/fs/cgroup/end ");  // an escape at the very end
    EXPECT_EQ(mounts[1].root, "/docker/abc");
    EXPECT_EQ(mounts[1].mount_point, "/sys/fs/cgroup/cpu,cpuacct");
    EXPECT_EQ(mounts[1].super_options, "rw,cpu,cpuacct");
    EXPECT_EQ(unescape_mount_field(mounts[2].root), "/my cg\\x");
    EXPECT_EQ(unescape_mount_field(mounts[2].mount_point), "/sys/fs/cgroup/un\tified");
    EXPECT_EQ(mounts[2].fs_type, "cgroup2");
    EXPECT_EQ(mounts[3].super_options, "rw,name=systemd");
    // A backslash that starts no escape stays.
    EXPECT_EQ(unescape_mount_field("a\\0b\\9999\\"), "a\\0b\\9999\\");
    EXPECT_EQ(unescape_mount_field("a\\04"), "a\\04");
}

TEST(ProcCgroup, HierarchiesControllersAndPaths) {
    const std::vector<CgroupEntry> entries = parse_proc_cgroup(
        "12:name=systemd:/user.slice\n"
        "4:cpu,cpuacct:/docker/abc\n"
        "0::/kubepods.slice/a:b.scope\n"
        "garbage\n"
        "3:memory:");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].controllers, "name=systemd");
    EXPECT_EQ(entries[1].controllers, "cpu,cpuacct");
    EXPECT_EQ(entries[1].path, "/docker/abc");
    EXPECT_EQ(entries[2].hierarchy_id, "0");
    EXPECT_TRUE(entries[2].controllers.empty());
    EXPECT_EQ(entries[2].path, "/kubepods.slice/a:b.scope");
    EXPECT_EQ(entries[3].path, "");
}

// --- the limit files' syntax ------------------------------------------------------

struct FileCase {
    const char* text;
    FileState state;
    double value;
};

TEST(LimitFiles, EachSyntax) {
    const long page = 4096;
    const std::map<std::string, std::vector<FileCase>> cases = {
        {"memory.max",
         {{"max", FileState::NoLimit, 0},
          {"4294967296", FileState::Limit, 4294967296.0},
          {"0", FileState::Limit, 0},
          {"-1", FileState::NotANumber, 0},
          {"4G", FileState::NotANumber, 0},
          {"99999999999999999999999", FileState::NotANumber, 0},
          {"18446744073709551616", FileState::NotANumber, 0}}},
        {"cpu.max",
         {{"max 100000", FileState::NoLimit, 0},
          {"max", FileState::NoLimit, 0},
          {"50000 100000", FileState::Limit, 0.5},
          {"150000 100000", FileState::Limit, 1.5},
          {"10000000 100000", FileState::Limit, 100},
          {"150000", FileState::Limit, 1.5},  // the period defaults to 100000
          {"150000 0", FileState::NotANumber, 0},
          {"0 100000", FileState::NotANumber, 0},
          {"max abc", FileState::NotANumber, 0},
          {"1.5 100000", FileState::NotANumber, 0}}},
        {"memory.limit_in_bytes",
         {{"9223372036854771712", FileState::NoLimit, 0},  // LONG_MAX rounded to 4 KiB
          {"9223372036854775807", FileState::NoLimit, 0},
          {"-1", FileState::NoLimit, 0},
          {"9223372036854767616", FileState::Limit, 9223372036854767616.0},  // one page less
          {"2147483648", FileState::Limit, 2147483648.0},
          {"lots", FileState::NotANumber, 0}}},
        {"cpu.cfs_quota_us",
         {{"-1", FileState::NoLimit, 0},
          {"50000", FileState::Limit, 50000},
          {"0", FileState::NotANumber, 0},
          {"-2", FileState::NotANumber, 0}}},
    };
    for (const auto& [file, rows] : cases) {
        for (const FileCase& c : rows) {
            SCOPED_TRACE(file + ": " + c.text);
            FileState state;
            double value = 0;
            if (file == "memory.max") {
                const auto r = parse_memory_max(c.text);
                state = r.state;
                value = static_cast<double>(r.value);
            } else if (file == "cpu.max") {
                const auto r = parse_cpu_max(c.text);
                state = r.state;
                value = r.value;
            } else if (file == "memory.limit_in_bytes") {
                const auto r = parse_memory_limit_in_bytes(c.text, page);
                state = r.state;
                value = static_cast<double>(r.value);
            } else {
                const auto r = parse_cfs_microseconds(c.text);
                state = r.state;
                value = static_cast<double>(r.value);
            }
            EXPECT_EQ(state, c.state);
            if (c.state == FileState::Limit) {
                EXPECT_DOUBLE_EQ(value, c.value);
            }
        }
    }
    // The largest count there is, exactly (a double would not tell it from its neighbours).
    EXPECT_EQ(parse_memory_max("18446744073709551615").state, FileState::Limit);
    EXPECT_EQ(parse_memory_max("18446744073709551615").value, UINT64_MAX);
    EXPECT_EQ(parse_memory_max("18446744073709551614").value, UINT64_MAX - 1);
    // 64 KiB pages round "none" further down.
    EXPECT_EQ(parse_memory_limit_in_bytes("9223372036854710272", 65536).state, FileState::NoLimit);
    EXPECT_EQ(parse_memory_limit_in_bytes("9223372036854710272", 4096).state, FileState::Limit);
}

TEST(CgroupDirs, FromTheOwnUpToTheMountPoint) {
    struct Case {
        const char* mount_point;
        const char* root;
        const char* path;
        std::vector<std::string> dirs;
    };
    const Case cases[] = {
        {"/sys/fs/cgroup", "/", "/a/b", {"/sys/fs/cgroup/a/b", "/sys/fs/cgroup/a", "/sys/fs/cgroup"}},
        {"/sys/fs/cgroup", "/", "/", {"/sys/fs/cgroup"}},
        {"/sys/fs/cgroup/", "/", "/a/", {"/sys/fs/cgroup/a", "/sys/fs/cgroup"}},
        // Docker's v1 without a cgroup namespace: the mount shows the container's own.
        {"/sys/fs/cgroup/memory", "/docker/abc", "/docker/abc", {"/sys/fs/cgroup/memory"}},
        {"/sys/fs/cgroup/memory", "/docker/abc", "/docker/abc/x", {"/sys/fs/cgroup/memory/x", "/sys/fs/cgroup/memory"}},
        // Outside what the mount shows: the mount point alone.
        {"/sys/fs/cgroup/memory", "/docker/abc", "/docker/abcd", {"/sys/fs/cgroup/memory"}},
        {"/sys/fs/cgroup", "/", "/../../user.slice", {"/sys/fs/cgroup"}},
        {"/", "/", "/a", {"/a", "/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mount_point) + " " + c.root + " " + c.path);
        std::vector<std::string> dirs;
        CgroupDirs walk(c.mount_point, c.root, c.path);
        do {
            dirs.push_back(walk.dir());
        } while (walk.up() && dirs.size() < 10);
        EXPECT_EQ(dirs, c.dirs);
    }
}

// --- fixture trees through read_limits ---------------------------------------------

// All CPUs 0..n-1 allowed.
template <int N>
int affinity_first(pid_t, std::size_t size, cpu_set_t* mask) {
    CPU_ZERO_S(size, mask);
    for (int cpu = 0; cpu < N; ++cpu) CPU_SET_S(cpu, size, mask);
    return 0;
}

int affinity_0_and_2(pid_t, std::size_t size, cpu_set_t* mask) {
    CPU_ZERO_S(size, mask);
    CPU_SET_S(0, size, mask);
    CPU_SET_S(2, size, mask);
    return 0;
}

// CPUs past the first word of the mask, and the last one it has room for.
int affinity_far(pid_t, std::size_t size, cpu_set_t* mask) {
    CPU_ZERO_S(size, mask);
    for (int cpu : {1, 63, 64, 130, 8191}) CPU_SET_S(cpu, size, mask);
    return 0;
}

// One core's two threads of a larger host, as a cpuset gives them.
int affinity_4_and_5(pid_t, std::size_t size, cpu_set_t* mask) {
    CPU_ZERO_S(size, mask);
    CPU_SET_S(4, size, mask);
    CPU_SET_S(5, size, mask);
    return 0;
}

int affinity_1(pid_t, std::size_t size, cpu_set_t* mask) {
    CPU_ZERO_S(size, mask);
    CPU_SET_S(1, size, mask);
    return 0;
}

// The limit sources of a fixture tree laid out under `root` as the machine lays them out.
LimitSources fixture_limit_sources(const fs::path& root, int (*affinity)(pid_t, std::size_t, cpu_set_t*)) {
    LimitSources s;
    s.proc_cgroup = (root / "proc" / "cgroup").string();
    s.mountinfo = (root / "proc" / "mountinfo").string();
    s.mount_prefix = root.string();
    s.dev_dir = (root / "dev").string();
    s.visibility_variables = [] { return VisibilityVariables{}; };
    s.kfd_nodes_dir = (root / "kfd").string();
    s.get_affinity = affinity;
    return s;
}

int affinity_fails(pid_t, std::size_t, cpu_set_t*) {
    errno = EINVAL;
    return -1;
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

const char kV2Mounts[] = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n";
const char kV1Mounts[] =
    "32 23 0:29 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
    "41 32 0:38 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,xattr,name=systemd\n";
const char kHybridMounts[] =
    "32 23 0:29 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
    "41 32 0:38 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,xattr,name=systemd\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
const char kPod[] =
    "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod1234.slice/"
    "cri-containerd-5678.scope";

struct TreeCase {
    const char* name;
    std::string mountinfo;
    std::string proc_cgroup;
    std::map<std::string, std::string> files;  // under the tree's root
    std::optional<std::uint64_t> memory_bytes;
    std::string memory_file;  // relative to the root; "" with no limit
    std::optional<double> cpu_quota;
    std::string cpu_file;
    CgroupVersion cgroup;
    std::string cgroup_path;
    std::vector<std::string> ignored;  // "file (why)", relative to the root
};

// A host with many mounts: the cgroup one comes after the first pages of mountinfo, past
// its first 64 KiB (about 108 KB in all).
std::string many_mounts_then(const std::string& mounts) {
    std::string text;
    for (int i = 0; i < 1200; ++i) {
        text += std::to_string(100 + i) + " 1 0:99 / /var/lib/kubelet/pods/" + std::to_string(i) +
                "/volumes rw,relatime shared:5 - tmpfs tmpfs rw,size=1048576k\n";
    }
    return text + mounts;
}

// A /proc/self/cgroup of 1 MiB and `over` bytes: the path /a padded with slashes, which the
// walk drops.
std::string capped_cgroup(std::size_t over) {
    const std::string head = "0::/a";
    return head + std::string((1 << 20) + over - head.size() - 1, '/') + "\n";
}

std::vector<TreeCase> tree_cases() {
    // A path past PATH_MAX: its levels are noted once, at the deepest.
    std::string deep;
    for (int i = 0; i < 2500; ++i) deep += "/d";
    const std::string pod = kPod;
    const std::string pod_slice = "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod1234.slice";
    return {
        {"v2 only, limits on the leaf", kV2Mounts, "0::/app.slice/web.service\n",
         {{"sys/fs/cgroup/app.slice/web.service/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/app.slice/web.service/cpu.max", "150000 100000\n"},
          {"sys/fs/cgroup/app.slice/memory.max", "max\n"},
          {"sys/fs/cgroup/app.slice/cpu.max", "max 100000\n"}},
         kGiB, "sys/fs/cgroup/app.slice/web.service/memory.max",
         1.5, "sys/fs/cgroup/app.slice/web.service/cpu.max", CgroupVersion::V2, "/app.slice/web.service", {}},
        {"v2, a parent's limit below the leaf's", kV2Mounts, "0::/a/b\n",
         {{"sys/fs/cgroup/a/b/memory.max", "2147483648\n"},
          {"sys/fs/cgroup/a/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/a/b/cpu.max", "200000 100000\n"},
          {"sys/fs/cgroup/a/cpu.max", "50000 100000\n"}},
         kGiB, "sys/fs/cgroup/a/memory.max", 0.5, "sys/fs/cgroup/a/cpu.max", CgroupVersion::V2, "/a/b", {}},
        {"v2, the leaf below its parent", kV2Mounts, "0::/a/b\n",
         {{"sys/fs/cgroup/a/b/memory.max", "536870912\n"},
          {"sys/fs/cgroup/a/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/a/b/cpu.max", "10000000 100000\n"},
          {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
         512 * kMiB, "sys/fs/cgroup/a/b/memory.max", 100, "sys/fs/cgroup/a/b/cpu.max", CgroupVersion::V2, "/a/b", {}},
        {"v2, max everywhere", kV2Mounts, "0::/a/b\n",
         {{"sys/fs/cgroup/a/b/memory.max", "max\n"},
          {"sys/fs/cgroup/a/memory.max", "max\n"},
          {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
         std::nullopt, "", std::nullopt, "", CgroupVersion::V2, "/a/b", {}},
        {"Kubernetes pod on v2", kV2Mounts, "0::" + pod + "\n",
         {{"sys/fs/cgroup" + pod + "/memory.max", "1610612736\n"},
          {"sys/fs/cgroup" + pod + "/cpu.max", "150000 100000\n"},
          {"sys/fs/cgroup" + pod_slice + "/memory.max", "2147483648\n"},
          {"sys/fs/cgroup" + pod_slice + "/cpu.max", "200000 100000\n"},
          {"sys/fs/cgroup/kubepods.slice/kubepods-burstable.slice/memory.max", "max\n"},
          {"sys/fs/cgroup/kubepods.slice/memory.max", "25000000000\n"}},
         1536 * kMiB, "sys/fs/cgroup" + pod + "/memory.max", 1.5, "sys/fs/cgroup" + pod + "/cpu.max",
         CgroupVersion::V2, pod, {}},
        {"systemd slice with a memory limit, scope without", kV2Mounts,
         "0::/user.slice/user-1000.slice/session-2.scope\n",
         {{"sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope/memory.max", "max\n"},
          {"sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/user.slice/user-1000.slice/memory.max", "8589934592\n"},
          {"sys/fs/cgroup/user.slice/memory.max", "max\n"}},
         8 * kGiB, "sys/fs/cgroup/user.slice/user-1000.slice/memory.max", std::nullopt, "",
         CgroupVersion::V2, "/user.slice/user-1000.slice/session-2.scope", {}},
        {"mountinfo of many pages", many_mounts_then(kV2Mounts), "0::/a\n",
         {{"sys/fs/cgroup/a/memory.max", "1073741824\n"}, {"sys/fs/cgroup/a/cpu.max", "max\n"}},
         kGiB, "sys/fs/cgroup/a/memory.max", std::nullopt, "", CgroupVersion::V2, "/a", {}},
        {"cgroup namespace: the path is the mount's root", kV2Mounts, "0::/\n",
         {{"sys/fs/cgroup/memory.max", "4294967296\n"}, {"sys/fs/cgroup/cpu.max", "200000\n"}},
         4 * kGiB, "sys/fs/cgroup/memory.max", 2, "sys/fs/cgroup/cpu.max", CgroupVersion::V2, "/", {}},
        {"v1 only, cpu and cpuacct mounted together", kV1Mounts,
         "12:name=systemd:/system.slice/x.service\n4:cpu,cpuacct:/system.slice/x.service\n"
         "3:memory:/system.slice/x.service\n",
         {{"sys/fs/cgroup/memory/system.slice/x.service/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/system.slice/memory.limit_in_bytes", "3221225472\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/cpu,cpuacct/system.slice/x.service/cpu.cfs_quota_us", "50000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/system.slice/x.service/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/system.slice/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/system.slice/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/systemd/system.slice/x.service/memory.limit_in_bytes", "1\n"}},
         3 * kGiB, "sys/fs/cgroup/memory/system.slice/memory.limit_in_bytes", 0.5,
         "sys/fs/cgroup/cpu,cpuacct/system.slice/x.service/cpu.cfs_quota_us", CgroupVersion::V1,
         "/system.slice/x.service", {}},
        {"hybrid: v1 controllers beside an empty v2 mount", kHybridMounts,
         "12:name=systemd:/user.slice\n4:cpu,cpuacct:/\n3:memory:/user.slice\n0::/user.slice\n",
         {{"sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes", "6442450944\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/unified/user.slice/cgroup.events", ""}},
         6 * kGiB, "sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes", std::nullopt, "",
         CgroupVersion::V1, "/user.slice", {}},
        {"Docker's v1 without a cgroup namespace",
         "32 23 0:29 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
         "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n"
         "36 32 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
         "4:cpu,cpuacct:/docker/abc\n3:memory:/docker/abc\n",
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "2147483648\n"},
          // Above the mount point: never read.
          {"sys/fs/cgroup/memory.limit_in_bytes", "1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         2 * kGiB, "sys/fs/cgroup/memory/memory.limit_in_bytes", 1.5,
         "sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", CgroupVersion::V1, "/docker/abc", {}},
        {"escaped mount point", "30 23 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n",
         "0::/a\n", {{"sys/fs/my cgroup/a/memory.max", "1073741824\n"}},
         kGiB, "sys/fs/my cgroup/a/memory.max", std::nullopt, "", CgroupVersion::V2, "/a",
         {"sys/fs/my cgroup/a/cpu.max (missing)"}},
        {"garbage in each v2 file", kV2Mounts, "0::/a/b\n",
         {{"sys/fs/cgroup/a/b/memory.max", "lots\n"},
          {"sys/fs/cgroup/a/b/cpu.max", "max abc\n"},
          {"sys/fs/cgroup/a/memory.max", "\n"},
          {"sys/fs/cgroup/a/cpu.max/x", ""}},  // a directory: opens, but cannot be read
         std::nullopt, "", std::nullopt, "", CgroupVersion::V2, "/a/b",
         {"sys/fs/cgroup/a/b/memory.max (not a number)", "sys/fs/cgroup/a/memory.max (empty)",
          "sys/fs/cgroup/a/b/cpu.max (not a number)", "sys/fs/cgroup/a/cpu.max (unreadable)"}},
        {"garbage in each v1 file", kV1Mounts, "4:cpu,cpuacct:/a\n3:memory:/a\n",
         {{"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "2G\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "50000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "x\n"}},
         kGiB, "sys/fs/cgroup/memory/memory.limit_in_bytes", std::nullopt, "", CgroupVersion::V1, "/a",
         {"sys/fs/cgroup/memory/a/memory.limit_in_bytes (not a number)",
          "sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us (not a number)",
          "sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us (not a number)"}},
        {"no cgroup hierarchy mounted", "24 1 0:22 / /sys rw - sysfs sysfs rw\n", "0::/\n", {},
         std::nullopt, "", std::nullopt, "", CgroupVersion::None, "", {}},
        {"the v2 root has no limit files, by design", kV2Mounts, "0::/\n", {},
         std::nullopt, "", std::nullopt, "", CgroupVersion::V2, "/", {}},
        {"a tie between levels: the own directory's file", kV2Mounts, "0::/a/b\n",
         {{"sys/fs/cgroup/a/b/memory.max", "1073741824\n"}, {"sys/fs/cgroup/a/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/a/b/cpu.max", "100000\n"}, {"sys/fs/cgroup/a/cpu.max", "100000 100000\n"}},
         kGiB, "sys/fs/cgroup/a/b/memory.max", 1, "sys/fs/cgroup/a/b/cpu.max", CgroupVersion::V2, "/a/b", {}},
        {"v2 mounted twice: through the mount that shows the parent",
         "31 23 0:26 /a/b /mnt/b rw - cgroup2 cgroup2 rw\n" + std::string(kV2Mounts), "0::/a/b\n",
         {{"sys/fs/cgroup/a/b/memory.max", "max\n"}, {"sys/fs/cgroup/a/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/a/b/cpu.max", "max\n"}, {"mnt/b/memory.max", "max\n"}, {"mnt/b/cpu.max", "max\n"}},
         kGiB, "sys/fs/cgroup/a/memory.max", std::nullopt, "", CgroupVersion::V2, "/a/b", {}},
        {"Docker's v1, the process below the mount's root",
         "36 32 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
         "3:memory:/docker/abc/worker\n",
         {{"sys/fs/cgroup/memory/worker/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "2147483648\n"}},
         kGiB, "sys/fs/cgroup/memory/worker/memory.limit_in_bytes", std::nullopt, "", CgroupVersion::V1,
         "/docker/abc/worker", {}},
        {"a cgroup name that is not UTF-8", kV2Mounts, "0::/ctr\xff\n",
         {{"sys/fs/cgroup/ctr\xff/memory.max", "1073741824\n"}, {"sys/fs/cgroup/ctr\xff/cpu.max", "max\n"}},
         kGiB, "sys/fs/cgroup/ctr\xff/memory.max", std::nullopt, "", CgroupVersion::V2, "/ctr\xff", {}},
        {"a path through a regular file is missing, not unreadable", kV2Mounts, "0::/a/b\n",
         {{"sys/fs/cgroup/a", "a file\n"}},
         std::nullopt, "", std::nullopt, "", CgroupVersion::V2, "/a/b",
         {"sys/fs/cgroup/a/b/memory.max (missing)", "sys/fs/cgroup/a/b/cpu.max (missing)"}},
        {"a path past PATH_MAX", kV2Mounts, "0::" + deep + "\n", {},
         std::nullopt, "", std::nullopt, "", CgroupVersion::V2, deep,
         {"sys/fs/cgroup" + deep + "/memory.max (too long)", "sys/fs/cgroup" + deep + "/cpu.max (too long)"}},
        {"an empty /proc/self/cgroup", kV2Mounts, "", {},
         std::nullopt, "", std::nullopt, "", CgroupVersion::None, "", {"proc/cgroup (empty)"}},
        {"a /proc/self/cgroup of no entry", kV2Mounts, "garbage\n", {},
         std::nullopt, "", std::nullopt, "", CgroupVersion::None, "", {"proc/cgroup (unrecognised)"}},
        {"a /proc/self/cgroup of only a line feed", kV2Mounts, "\n", {},
         std::nullopt, "", std::nullopt, "", CgroupVersion::None, "", {"proc/cgroup (empty)"}},
        // The cap is 1 MiB: a file of exactly that is read, one byte more is not.
        {"a /proc/self/cgroup of exactly its cap", kV2Mounts, capped_cgroup(0),
         {{"sys/fs/cgroup/a/memory.max", "1073741824\n"}, {"sys/fs/cgroup/a/cpu.max", "max\n"}},
         kGiB, "sys/fs/cgroup/a/memory.max", std::nullopt, "", CgroupVersion::V2,
         capped_cgroup(0).substr(3, (1 << 20) - 4), {}},
        {"a /proc/self/cgroup past its cap", kV2Mounts, capped_cgroup(1), {},
         std::nullopt, "", std::nullopt, "", CgroupVersion::None, "", {"proc/cgroup (too long)"}},
        // The mount choice.
        {"an escaped mount root, beside a mount that does not show the path",
         "31 23 0:26 /other /mnt/o rw - cgroup2 cgroup2 rw\n"
         "32 23 0:26 /my\\040cg /mnt/cg rw - cgroup2 cgroup2 rw\n",
         "0::/my cg/a\n",
         {{"mnt/cg/a/memory.max", "1073741824\n"}, {"mnt/cg/a/cpu.max", "max\n"},
          {"mnt/o/a/memory.max", "max\n"}, {"mnt/o/a/cpu.max", "max\n"}},
         kGiB, "mnt/cg/a/memory.max", std::nullopt, "", CgroupVersion::V2, "/my cg/a", {}},
        {"v2 mounted twice with equal roots: the first mount's file",
         std::string(kV2Mounts) + "31 23 0:26 / /mnt/again rw - cgroup2 cgroup2 rw\n", "0::/a\n",
         {{"sys/fs/cgroup/a/memory.max", "1073741824\n"}, {"sys/fs/cgroup/a/cpu.max", "max\n"},
          {"mnt/again/a/memory.max", "1073741824\n"}, {"mnt/again/a/cpu.max", "max\n"}},
         kGiB, "sys/fs/cgroup/a/memory.max", std::nullopt, "", CgroupVersion::V2, "/a", {}},
        {"v1: cpuset is not cpu",
         "34 32 0:31 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n" + std::string(kV1Mounts),
         "5:cpuset:/a\n4:cpu,cpuacct:/a\n3:memory:/a\n",
         {{"sys/fs/cgroup/cpuset/a/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "50000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "1073741824\n"}},
         kGiB, "sys/fs/cgroup/memory/a/memory.limit_in_bytes", 0.5,
         "sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", CgroupVersion::V1, "/a", {}},
    };
}

class LimitTree {
public:
    explicit LimitTree(const TreeCase& c) {
        for (const auto& [path, text] : c.files) write_file(dir_.path() / path, text);
        write_file(dir_.path() / "proc" / "cgroup", c.proc_cgroup);
        write_file(dir_.path() / "proc" / "mountinfo", c.mountinfo);
    }
    LimitSources sources() const {
        LimitSources s = fixture_limit_sources(dir_.path(), affinity_first<4>);
        s.page_size = 4096;
        return s;
    }
    std::string root() const { return dir_.path().string() + "/"; }

private:
    orvel_test::TempDir dir_{"orvel-limits"};
};

TEST(ReadLimits, FixtureTrees) {
    for (const TreeCase& c : tree_cases()) {
        SCOPED_TRACE(c.name);
        const LimitTree tree(c);
        const Limits limits = read_limits(tree.sources());
        EXPECT_EQ(limits.memory_bytes, c.memory_bytes);
        EXPECT_EQ(limits.memory_file, c.memory_file.empty() ? "" : tree.root() + c.memory_file);
        EXPECT_EQ(limits.cpu_quota.has_value(), c.cpu_quota.has_value());
        if (limits.cpu_quota && c.cpu_quota) {
            EXPECT_DOUBLE_EQ(*limits.cpu_quota, *c.cpu_quota);
        }
        EXPECT_EQ(limits.cpu_file, c.cpu_file.empty() ? "" : tree.root() + c.cpu_file);
        EXPECT_EQ(limits.cgroup, c.cgroup);
        EXPECT_EQ(limits.cgroup_path, c.cgroup_path);
        std::vector<std::string> ignored;
        for (const FileNote& note : limits.ignored) {
            ASSERT_EQ(note.file.rfind(tree.root(), 0), 0u) << note.file;
            ignored.push_back(note.file.substr(tree.root().size()) + " (" + file_state_text(note.state) + ")");
        }
        std::sort(ignored.begin(), ignored.end());
        std::vector<std::string> expected = c.ignored;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ignored, expected);
        EXPECT_EQ(limits.cpus_allowed, 4);
    }
}

TEST(ReadLimits, MissingProcessFilesAreNoLimitAndNamed) {
    orvel_test::TempDir dir("orvel-limits");
    LimitSources s;
    s.proc_cgroup = (dir.path() / "cgroup").string();
    s.mountinfo = (dir.path() / "mountinfo").string();
    s.get_affinity = affinity_first<1>;
    const Limits limits = read_limits(s);
    EXPECT_FALSE(limits.memory_bytes);
    EXPECT_FALSE(limits.cpu_quota);
    EXPECT_EQ(limits.cgroup, CgroupVersion::None);
    // Without the cgroup file mountinfo tells nothing, and is not read.
    ASSERT_EQ(limits.ignored.size(), 1u);
    EXPECT_EQ(limits.ignored[0].file, s.proc_cgroup);
    EXPECT_EQ(limits.ignored[0].state, FileState::Missing);
    write_file(s.proc_cgroup, "0::/\n");
    const Limits without_mounts = read_limits(s);
    ASSERT_EQ(without_mounts.ignored.size(), 1u);
    EXPECT_EQ(without_mounts.ignored[0].file, s.mountinfo);
    EXPECT_EQ(without_mounts.ignored[0].state, FileState::Missing);
}

TEST(ReadLimits, AffinityMask) {
    LimitSources s;
    s.proc_cgroup = "/nonexistent/cgroup";
    s.mountinfo = "/nonexistent/mountinfo";
    s.get_affinity = affinity_0_and_2;
    Limits limits = read_limits(s);
    EXPECT_EQ(limits.cpus_allowed, 2);
    ASSERT_EQ(limits.allowed_cpus.size(), kMaxCpus);
    EXPECT_TRUE(limits.allowed_cpus[0] && !limits.allowed_cpus[1] && limits.allowed_cpus[2]);

    s.get_affinity = affinity_far;
    limits = read_limits(s);
    EXPECT_EQ(limits.cpus_allowed, 5);
    std::vector<std::size_t> set;
    for (std::size_t cpu = 0; cpu < limits.allowed_cpus.size(); ++cpu) {
        if (limits.allowed_cpus[cpu]) set.push_back(cpu);
    }
    EXPECT_EQ(set, (std::vector<std::size_t>{1, 63, 64, 130, 8191}));

    s.get_affinity = affinity_fails;
    limits = read_limits(s);
    EXPECT_FALSE(limits.cpus_allowed);
    EXPECT_TRUE(limits.allowed_cpus.empty());
}

// Where a file is expected, a FIFO (which would block the open for ever) or a device is
// not read: no limit from it, and noted.
TEST(ReadLimits, NothingButRegularFilesIsRead) {
    struct Case {
        const char* name;
        std::string proc_cgroup;
        const char* mounts;
        std::string fifo;  // relative to the tree's root
        std::vector<std::string> ignored;
    };
    const Case cases[] = {
        {"the own memory.max", "0::/a/b\n", kV2Mounts, "sys/fs/cgroup/a/b/memory.max",
         {"sys/fs/cgroup/a/b/memory.max (unreadable)"}},
        {"a parent's cpu.max", "0::/a/b\n", kV2Mounts, "sys/fs/cgroup/a/cpu.max",
         {"sys/fs/cgroup/a/cpu.max (unreadable)"}},
        {"v1's cpu.cfs_period_us", "4:cpu,cpuacct:/a\n3:memory:/a\n", kV1Mounts,
         "sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us (unreadable)"}},
        {"/proc/self/cgroup", "", kV2Mounts, "proc/cgroup", {"proc/cgroup (unreadable)"}},
        {"/proc/self/mountinfo", "0::/a/b\n", kV2Mounts, "proc/mountinfo", {"proc/mountinfo (unreadable)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreeCase files{c.name, c.mounts, c.proc_cgroup,
                       {{"sys/fs/cgroup/a/b/memory.max", "1073741824\n"}, {"sys/fs/cgroup/a/b/cpu.max", "max\n"},
                        {"sys/fs/cgroup/a/memory.max", "max\n"}, {"sys/fs/cgroup/a/cpu.max", "max\n"},
                        {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "50000\n"},
                        {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
                        {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "1073741824\n"}},
                       {}, "", {}, "", CgroupVersion::None, "", {}};
        const LimitTree tree(files);
        const fs::path fifo = fs::path(tree.root()) / c.fifo;
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        const Limits limits = read_limits(tree.sources());
        std::vector<std::string> ignored;
        for (const FileNote& note : limits.ignored) {
            ignored.push_back(note.file.substr(tree.root().size()) + " (" + file_state_text(note.state) + ")");
        }
        EXPECT_EQ(ignored, c.ignored);
    }
    // A device where a limit file is expected is no limit either.
    LimitSources s;
    s.proc_cgroup = "/dev/zero";
    s.mountinfo = "/dev/null";
    s.get_affinity = affinity_first<1>;
    const Limits limits = read_limits(s);
    ASSERT_EQ(limits.ignored.size(), 1u);
    EXPECT_EQ(limits.ignored[0].state, FileState::Unreadable);
}

// --- the cores of the CPUs allowed ----------------------------------------------------

unsigned concurrency_9() { return 9; }

TEST(AllowedCores, CountsTheBlocksOfAllowedProcessors) {
    // Two cores of two threads: CPUs 0 and 2 share core 0, 1 and 3 core 1.
    const std::string text =
        "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
        "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n";
    const auto mask = [](std::initializer_list<int> cpus) {
        CpuMask m(kMaxCpus, false);
        for (int cpu : cpus) m[static_cast<std::size_t>(cpu)] = true;
        return m;
    };
    struct Case {
        CpuMask allowed;
        std::int32_t cores;
    };
    const Case cases[] = {{mask({0, 2}), 1}, {mask({0, 1}), 2}, {mask({3}), 1}, {mask({7}), 0}, {CpuMask{}, 0}};
    for (const Case& c : cases) {
        const CpuCounts counts = parse_cpuinfo(text, concurrency_9, &c.allowed);
        EXPECT_EQ(counts.physical_cores, 2);
        EXPECT_EQ(counts.logical_threads, 4);
        EXPECT_EQ(counts.allowed_physical_cores, c.cores);
    }
    EXPECT_EQ(parse_cpuinfo(text, concurrency_9).allowed_physical_cores, 2);
    // Without core ids (arm64's cpuinfo) nothing counts.
    const CpuMask all = mask({0, 1});
    EXPECT_EQ(parse_cpuinfo("processor\t: 0\nBogoMIPS\t: 50\n\nprocessor\t: 1\n", concurrency_9, &all)
                  .allowed_physical_cores,
              0);
}

// --- the effective facts ------------------------------------------------------------

TEST(ApplyLimits, EachFact) {
    HwFacts host;
    host.ram_bytes = 64 * kGiB;
    host.physical_cores = 16;
    host.logical_threads = 32;
    host.gpu_kind = GpuKind::Discrete;
    host.vram_bytes = 24 * kGiB;
    host.has_discrete_gpu = true;
    HwFacts no_card;  // the choice among no usable card

    struct Case {
        const char* name;
        HwFacts host;
        std::optional<std::uint64_t> memory;
        std::optional<double> quota;
        std::int32_t cpus_allowed;
        std::int32_t allowed_cores;
        std::uint64_t ram;
        std::int32_t cores;
        std::int32_t threads;
    };
    HwFacts unknown = host;
    unknown.ram_bytes = 0;
    unknown.physical_cores = 0;
    unknown.logical_threads = 0;
    const Case cases[] = {
        {"no limits", host, std::nullopt, std::nullopt, 32, 16, 64 * kGiB, 16, 32},
        {"4 GiB, 2 CPUs", host, 4 * kGiB, 2.0, 32, 16, 4 * kGiB, 2, 2},
        {"a limit above the host", host, 128 * kGiB, 100.0, 32, 16, 64 * kGiB, 16, 32},
        {"half a CPU runs one thread", host, std::nullopt, 0.5, 32, 16, 64 * kGiB, 1, 1},
        {"1.5 CPUs round up", host, std::nullopt, 1.5, 32, 16, 64 * kGiB, 2, 2},
        {"a quota past every count", host, std::nullopt, 1e12, 32, 16, 64 * kGiB, 16, 32},
        {"affinity narrows", host, std::nullopt, 8.0, 3, 2, 64 * kGiB, 2, 3},
        {"affinity failed: no narrowing", host, std::nullopt, std::nullopt, 0, 16, 64 * kGiB, 16, 32},
        {"host unknown: the limits alone", unknown, 2 * kGiB, 3.0, 4, 0, 2 * kGiB, 0, 3},
        {"nothing known at all", unknown, std::nullopt, std::nullopt, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Limits limits;
        limits.memory_bytes = c.memory;
        limits.cpu_quota = c.quota;
        if (c.cpus_allowed > 0) limits.cpus_allowed = c.cpus_allowed;
        const HwFacts out = apply_limits(c.host, limits, c.allowed_cores, no_card);
        EXPECT_EQ(out.ram_bytes, c.ram);
        EXPECT_EQ(out.physical_cores, c.cores);
        EXPECT_EQ(out.logical_threads, c.threads);
        EXPECT_EQ(out.gpu_kind, GpuKind::None);
        EXPECT_EQ(out.vram_bytes, 0u);
        EXPECT_FALSE(out.has_discrete_gpu);
    }
    // The graphics facts are the usable card's, the Arc flag with them: the host's choice
    // was another card.
    HwFacts arc;
    arc.gpu_kind = GpuKind::Discrete;
    arc.vram_bytes = 8 * kGiB;
    arc.has_discrete_gpu = true;
    arc.is_intel_arc = true;
    const HwFacts on_arc = apply_limits(host, Limits{}, 16, arc);
    EXPECT_EQ(on_arc.vram_bytes, 8 * kGiB);
    EXPECT_TRUE(on_arc.is_intel_arc);
    HwFacts arc_host = host;
    arc_host.is_intel_arc = true;
    EXPECT_FALSE(apply_limits(arc_host, Limits{}, 16, no_card).is_intel_arc);
}

// --- cards and one whole probe ------------------------------------------------------

int sysinfo_32gib(struct sysinfo* info) {
    info->totalram = 8'388'608;
    info->mem_unit = 4096;
    return 0;
}
unsigned concurrency_4() { return 4; }

bool make_node(const fs::path& path, unsigned major_number, unsigned minor_number) {
    fs::create_directories(path.parent_path());
    return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(major_number, minor_number)) == 0;
}

TEST(NvidiaInformation, DeviceMinorAndUuid) {
    const NvidiaInformation full = parse_nvidia_information(
        "Model: \t\t GeForce\nIRQ:   130\nGPU UUID: \t GPU-5b1c7d0e-1f2a\nDevice Minor: \t 3\nBus Type: PCIe\n");
    EXPECT_EQ(full.minor, 3u);
    EXPECT_EQ(full.uuid, "GPU-5b1c7d0e-1f2a");
    // Minor 0 is the first GPU's, not an absent one.
    EXPECT_EQ(parse_nvidia_information("Device Minor: 0\n").minor, 0u);
    for (const char* text : {"Model: x\n", "GPU UUID: GPU-5b1c\n", "Device Minor: many\n", "Device Minor: -1\n", "Device Minor:\n",
                             "Device Minor: 1048576\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_nvidia_information(text).minor);
    }
    // Before the GPU is initialised the driver writes a placeholder: no UUID, as a bare "GPU-" is none.
    const std::string unknown = std::string(8, '?') + "-" + std::string(4, '?');
    for (const std::string& text : {std::string("N/A"), std::string("GPU-"), "GPU-" + unknown, "GPU-5b1c-" + unknown}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_nvidia_information("GPU UUID: " + text + "\n").uuid);
    }
}

class WithinLimitsProbe : public ::testing::Test {
protected:
    void SetUp() override {
        if (!make_node(dir_.path() / "probe-node", 1, 3)) {
            GTEST_SKIP() << "needs root to make device nodes (mknod: " << std::strerror(errno) << ")";
        }
        // card0: NVIDIA's driver, opened through /dev/nvidiactl and /dev/nvidia1; card1:
        // AMD 16 GiB, its node has another card's numbers; card2: AMD 8 GiB, its node matches.
        sysfs_.add_card("card0", {"0x10de\n", "0x2204\n"});
        fs::create_symlink("../../../bus/pci/drivers/nvidia", sysfs_.pci_dir("card0") / "driver");
        sysfs_.add_card("card1", {"0x1002\n", "0x73bf\n", "17179869184\n"});
        sysfs_.add_card("card2", {"0x1002\n", "0x73ff\n", "8589934592\n"});
        sysfs_.add_file("class/drm/card0/dev", "226:0\n");
        sysfs_.add_file("class/drm/card1/dev", "226:1\n");
        sysfs_.add_file("class/drm/card2/dev", "226:2\n");
        sysfs_.add_render_node("card2", 128);
        write_file(dir_.path() / "nvidia" / "0000:00:02.0" / "information", "Model: x\nDevice Minor:\t 1\n");
        write_file(dir_.path() / "proc" / "cgroup", "0::/pod\n");
        write_file(dir_.path() / "proc" / "mountinfo", kV2Mounts);
        write_file(dir_.path() / "sys/fs/cgroup/pod/memory.max", "4294967296\n");
        write_file(dir_.path() / "sys/fs/cgroup/pod/cpu.max", "150000 100000\n");
    }

    ProbeSources probe_sources() const {
        ProbeSources s;
        s.query_memory = sysinfo_32gib;
        s.hardware_concurrency = concurrency_4;
        s.cpuinfo = ORVEL_FIXTURES "/cpuinfo/16em64t-4s2c2t-offlines.cpuinfo";
        s.drm_dir = sysfs_.drm_dir().string();
        s.nvml_library = "liborvel-test-no-such-library.so.1";
        s.nvidia_gpus_dir = nvidia_dir_.c_str();
        return s;
    }
    LimitSources limit_sources() const {
        LimitSources s = fixture_limit_sources(dir_.path(), affinity_0_and_2);
        s.access_at = access_denied_to_card1;
        return s;
    }
    // As the process's effective ids would find a node owned by another user, mode 0600.
    static int access_denied_to_card1(int dirfd, const char* path, int mode, int flags) {
        if (std::string(path).find("/dri/card1") != std::string::npos) {
            errno = EACCES;
            return -1;
        }
        return ::faccessat(dirfd, path, mode, flags);
    }
    std::map<std::string, bool> usable(const LimitedFacts& probe) const {
        std::map<std::string, bool> out;
        for (const CardRecord& card : probe.cards) out[card.name] = card.usable == true;
        return out;
    }

    orvel_test::TempDir dir_{"orvel-within"};
    const std::string nvidia_dir_ = (dir_.path() / "nvidia").string();
    orvel_test::SysfsTree sysfs_;
};

TEST_F(WithinLimitsProbe, NoNodesNoCards) {
    const LimitedFacts probe = fill_limited_facts(probe_sources(), limit_sources());
    // The host's view is the probe's own, whatever the limits.
    const HwFacts host = fill_hw_facts(probe_sources());
    EXPECT_EQ(probe.host.ram_bytes, host.ram_bytes);
    EXPECT_EQ(probe.host.physical_cores, host.physical_cores);
    EXPECT_EQ(probe.host.logical_threads, host.logical_threads);
    EXPECT_EQ(probe.host.gpu_kind, host.gpu_kind);
    EXPECT_EQ(probe.host.vram_bytes, 16 * kGiB);

    EXPECT_EQ(usable(probe), (std::map<std::string, bool>{{"card0", false}, {"card1", false}, {"card2", false}}));
    EXPECT_EQ(probe.effective.ram_bytes, 4 * kGiB);
    EXPECT_EQ(probe.effective.logical_threads, 2);  // CPUs 0 and 2
    // CPUs 0 and 2 are cores of two packages: the host's 8 cores narrowed to them.
    EXPECT_EQ(probe.host.physical_cores, 8);
    EXPECT_EQ(probe.allowed_cores, 2);
    EXPECT_EQ(probe.effective.physical_cores, 2);
    EXPECT_FALSE(probe.own_listing);
    EXPECT_EQ(probe.effective.gpu_kind, GpuKind::None);
    EXPECT_FALSE(probe.effective.has_discrete_gpu);
    EXPECT_EQ(probe.effective.vram_bytes, 0u);
}

TEST_F(WithinLimitsProbe, TheCardsWhoseNodesAreThere) {
    ASSERT_TRUE(make_node(dir_.path() / "dev" / "dri" / "card1", 226, 7));  // another card's numbers
    ASSERT_TRUE(make_node(dir_.path() / "dev" / "dri" / "card2", 226, 2));
    ASSERT_TRUE(make_node(dir_.path() / "dev" / "nvidia1", 195, 1));
    ASSERT_TRUE(make_node(dir_.path() / "dev" / "nvidiactl", 195, 255));
    LimitedFacts probe = fill_limited_facts(probe_sources(), limit_sources());
    EXPECT_EQ(usable(probe), (std::map<std::string, bool>{{"card0", true}, {"card1", false}, {"card2", true}}));
    // Without the management library the NVIDIA card has no memory: the AMD card with 8 GiB wins.
    EXPECT_EQ(probe.effective.gpu_kind, GpuKind::Discrete);
    EXPECT_EQ(probe.effective.vram_bytes, 8 * kGiB);
    // One card left out is enough for the step to name the device directory.
    EXPECT_EQ(limits_step(probe, limit_sources().dev_dir).facts[3].source, limit_sources().dev_dir);

    // A plain file is no device node.
    fs::remove(dir_.path() / "dev" / "dri" / "card2");
    write_file(dir_.path() / "dev" / "dri" / "card2", "");
    fs::remove(dir_.path() / "dev" / "nvidia1");
    ASSERT_TRUE(make_node(dir_.path() / "dev" / "nvidia1", 195, 0));  // not the GPU's minor
    probe = fill_limited_facts(probe_sources(), limit_sources());
    EXPECT_EQ(usable(probe), (std::map<std::string, bool>{{"card0", false}, {"card1", false}, {"card2", false}}));

    // The explanation's step names the device directory for the graphics facts.
    const LimitsStep step = limits_step(probe, limit_sources().dev_dir);
    ASSERT_EQ(step.facts.size(), 8u);
    EXPECT_EQ(step.facts[0].limit, 4 * kGiB);
    EXPECT_EQ(step.facts[0].source, dir_.path().string() + "/sys/fs/cgroup/pod/memory.max");
    EXPECT_EQ(step.facts[2].limit, 2u);
    EXPECT_EQ(step.facts[2].source, kAffinitySource);
    EXPECT_EQ(step.facts[3].source, limit_sources().dev_dir);
    EXPECT_EQ(step.facts[6].source, "");
}

TEST_F(WithinLimitsProbe, ANodeMustMatchAndBeOpenable) {
    struct Case {
        const char* name;
        const char* node;  // under dev/
        unsigned major_number, minor_number;
        const char* card;  // the card it would make usable
    };
    const Case cases[] = {
        {"another major, the card's minor", "dri/card2", 227, 2, "card2"},
        {"NVIDIA's minor, another major", "nvidia1", 1, 1, "card0"},
        {"the right numbers, but this process may not open it", "dri/card1", 226, 1, "card1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path() / "dev");
        ASSERT_TRUE(make_node(dir_.path() / "dev" / c.node, c.major_number, c.minor_number));
        const LimitedFacts probe = fill_limited_facts(probe_sources(), limit_sources());
        EXPECT_FALSE(usable(probe).at(c.card));
    }
    // With the card's own numbers and access, the same nodes count.
    fs::remove_all(dir_.path() / "dev");
    ASSERT_TRUE(make_node(dir_.path() / "dev" / "dri" / "card2", 226, 2));
    ASSERT_TRUE(make_node(dir_.path() / "dev" / "nvidia1", 195, 1));
    ASSERT_TRUE(make_node(dir_.path() / "dev" / "nvidiactl", 195, 255));
    LimitSources sources = limit_sources();
    sources.access_at = ::faccessat;
    ASSERT_TRUE(make_node(dir_.path() / "dev" / "dri" / "card1", 226, 1));
    EXPECT_EQ(usable(fill_limited_facts(probe_sources(), sources)),
              (std::map<std::string, bool>{{"card0", true}, {"card1", true}, {"card2", true}}));
    // A FIFO for a card's dev file or the driver's information file is not read.
    for (const fs::path& file : {sysfs_.drm_dir() / "card2" / "dev",
                                 dir_.path() / "nvidia" / "0000:00:02.0" / "information"}) {
        fs::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    EXPECT_EQ(usable(fill_limited_facts(probe_sources(), sources)),
              (std::map<std::string, bool>{{"card0", false}, {"card1", true}, {"card2", false}}));
}

TEST_F(WithinLimitsProbe, AffinityFailedBoundsNoCount) {
    write_file(dir_.path() / "sys/fs/cgroup/pod/cpu.max", "max\n");  // no quota either
    LimitSources sources = limit_sources();
    sources.get_affinity = affinity_fails;
    const LimitedFacts probe = fill_limited_facts(probe_sources(), sources);
    EXPECT_EQ(probe.effective.physical_cores, 8);
    EXPECT_EQ(probe.effective.logical_threads, 16);
    const LimitsStep step = limits_step(probe);
    for (const LimitedFact& row : step.facts) {
        EXPECT_NE(row.source, kAffinitySource) << fact_name(row.fact);
        if (row.fact != Fact::RamBytes) {
            EXPECT_FALSE(row.limit) << fact_name(row.fact);
        }
    }
}

// lxcfs serves a container's /proc/cpuinfo with its cpuset's processors renumbered
// from 0, while the mask keeps the real numbers: the listing is the container's own.
TEST_F(WithinLimitsProbe, AListingThatNamesNoneOfTheMasksCpus) {
    write_file(dir_.path() / "cpuinfo", "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n");
    write_file(dir_.path() / "sys/fs/cgroup/pod/cpu.max", "max\n");
    ProbeSources probe_from = probe_sources();
    probe_from.cpuinfo = (dir_.path() / "cpuinfo").string();
    LimitSources sources = limit_sources();
    sources.get_affinity = affinity_1;
    const LimitedFacts probe = fill_limited_facts(probe_from, sources);
    EXPECT_TRUE(probe.own_listing);
    EXPECT_EQ(probe.effective.physical_cores, 1);
    EXPECT_EQ(probe.effective.logical_threads, 1);
    const LimitsStep step = limits_step(probe);
    EXPECT_EQ(step.facts[1].limit, 1u);
    EXPECT_EQ(step.facts[1].source, kListingSource);
    // Sharing one CPU number is the host's listing: only the shared CPU counts.
    sources.get_affinity = affinity_0_and_2;
    const LimitedFacts shared = fill_limited_facts(probe_from, sources);
    EXPECT_FALSE(shared.own_listing);
    EXPECT_EQ(shared.effective.physical_cores, 1);
    EXPECT_EQ(limits_step(shared).facts[1].source, kAffinitySource);

    // The container's own listing of one core's two threads: one core, two threads.
    write_file(dir_.path() / "cpuinfo",
               "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
               "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\n");
    sources.get_affinity = affinity_4_and_5;
    const LimitedFacts two_threads = fill_limited_facts(probe_from, sources);
    EXPECT_TRUE(two_threads.own_listing);
    EXPECT_EQ(two_threads.effective.physical_cores, 1);
    EXPECT_EQ(two_threads.effective.logical_threads, 2);
    EXPECT_EQ(limits_step(two_threads).facts[1].limit, 1u);

    // A listing without core ids counts no cores: the mask bounds none.
    write_file(dir_.path() / "cpuinfo", "processor\t: 0\n\nprocessor\t: 1\n");
    sources.get_affinity = affinity_0_and_2;
    const LimitedFacts no_ids = fill_limited_facts(probe_from, sources);
    const LimitsStep no_ids_step = limits_step(no_ids);
    EXPECT_FALSE(no_ids_step.facts[1].limit);
    EXPECT_EQ(no_ids_step.facts[1].source, "");
}

}  // namespace
