// The pure parts of the view under limits on arbitrary bytes: the mountinfo and
// /proc/self/cgroup parsers, the limit files' syntax of both cgroup versions, the walk's
// directories, and the cores of the CPUs a mask allows.
//   parse_cgroup_mounts / parse_proc_cgroup: at most one entry per line, no field holding
//     a line feed it was split at (an escape may make one in a path, never in a type),
//     cgroup types only
//   the file syntax: a limit in bytes is the text's own digits; a CPU quota is positive
//   CgroupDirs: the process's own directory first, each one the next one's parent,
//     the mount point last
//   the dmem files: at most one line a line, a region holding no blank; a card's limit
//     never beside a reason, and only where the capacity reader finds a region too
//   parse_cpuinfo with a mask: never more cores than without one, the same with all CPUs
//   card_visibility with the input as each GPU runtime's variable: one answer a card, a
//     reason exactly where one is not visible, a runtime's numbers distinct and in range,
//     other vendors' cards and those no runtime may open visible and unnumbered
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "probe/gpu/card_files.hpp"
#include "probe/cpu/cpu_topology.hpp"
#include "probe/gpu/card_memory.hpp"
#include "probe/limits/controller.hpp"
#include "probe/limits/dmem.hpp"
#include "probe/limits/limits.hpp"
#include "probe/access/mig_access.hpp"
#include "probe/limits/mountinfo.hpp"
#include "probe/limits/proc_cgroup.hpp"
#include "probe/gpu/kfd_topology.hpp"
#include "probe/access/visibility.hpp"

namespace {

unsigned no_threads() { return 0; }

std::size_t lines(std::string_view text) {
    std::size_t count = 1;
    for (char c : text) count += c == '\n';
    return count;
}

bool digits_only(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

void check_parsers(std::string_view text) {
    // The driver's files: a minor and a major within the kernel's 20 and 12 bits.
    const std::optional<std::uint32_t> capability = parse_capability_minor(text);
    FUZZ_CHECK(!capability || *capability <= 0xfffff);
    const std::optional<std::uint32_t> major_number = parse_character_major(text, "nvidia-caps");
    FUZZ_CHECK(!major_number || *major_number <= 0xfff);
    const NvidiaInformation information = parse_nvidia_information(text);
    FUZZ_CHECK(!information.minor || *information.minor <= 0xfffff);
    FUZZ_CHECK(!information.uuid || information.uuid->rfind("GPU-", 0) == 0);
    const std::vector<MountEntry> mounts = parse_cgroup_mounts(text);
    FUZZ_CHECK(mounts.size() <= lines(text));
    for (const MountEntry& mount : mounts) {
        FUZZ_CHECK(mount.fs_type == "cgroup" || mount.fs_type == "cgroup2");
        FUZZ_CHECK(mount.super_options.find_first_of(" \n") == std::string_view::npos);
    }
    const std::vector<CgroupEntry> cgroups = parse_proc_cgroup(text);
    FUZZ_CHECK(cgroups.size() <= lines(text));
    for (const CgroupEntry& entry : cgroups) {
        FUZZ_CHECK(entry.hierarchy_id.find_first_of(":\n") == std::string_view::npos);
        FUZZ_CHECK(entry.path.find('\n') == std::string_view::npos);
        FUZZ_CHECK(entry.controllers.find_first_of(":\n") == std::string_view::npos);
    }
}

void check_dmem(std::string_view text) {
    const std::vector<DmemLine> parsed = parse_dmem_lines(text);
    FUZZ_CHECK(parsed.size() <= lines(text));
    for (const DmemLine& line : parsed) FUZZ_CHECK(line.region.find_first_of(" \t\n") == std::string_view::npos);
    std::vector<DmemRegion> regions;
    fold_dmem_current(regions, text);
    fold_dmem_max(regions, text, "/dmem.max");
    const std::string bus = "0000:03:00.0";
    const CardDmem card = card_dmem(regions, bus);
    FUZZ_CHECK(!card.max || card.unknown_reason.empty());
    FUZZ_CHECK(!card.max || !card.file.empty());
    // A card's limit is some region's line: the capacity reader sees one too.
    if (card.max) FUZZ_CHECK(dmem_vram_of(text, bus).has_value());
}

void check_files(std::string_view text) {
    for (const auto& bytes : {parse_memory_max(text), parse_memory_limit_in_bytes(text, 4096),
                              parse_cfs_microseconds(text)}) {
        if (bytes.state == FileState::Limit) FUZZ_CHECK(digits_only(text));
    }
    const LevelLimit<double> quota = parse_cpu_max(text);
    if (quota.state == FileState::Limit) FUZZ_CHECK(std::isfinite(quota.value) && quota.value > 0);
}

void check_dirs(std::string_view text) {
    // Three strings from the input, split at the first two NUL bytes.
    const std::size_t first = text.find('\0');
    const std::size_t second = first == std::string_view::npos ? first : text.find('\0', first + 1);
    if (second == std::string_view::npos) return;
    const std::string mount_point(text.substr(0, first));
    const std::string root(text.substr(first + 1, second - first - 1));
    const std::string path(text.substr(second + 1));
    std::vector<std::string> dirs;
    CgroupDirs walk(mount_point, root, path);
    do {
        dirs.push_back(walk.dir());
        FUZZ_CHECK(dirs.size() <= path.size() + 1);
    } while (walk.up());
    for (std::size_t i = 1; i < dirs.size(); ++i) {
        FUZZ_CHECK(dirs[i].size() < dirs[i - 1].size() || dirs[i] == "/");
        FUZZ_CHECK(dirs[i - 1].compare(0, dirs[i].size(), dirs[i]) == 0);
    }
    std::string base = mount_point;
    while (!base.empty() && base.back() == '/') base.pop_back();
    FUZZ_CHECK(dirs.back() == (base.empty() ? "/" : base));
}

void check_cores(std::string_view text) {
    // The first byte picks the CPUs allowed: bit n of it allows CPUs n, n + 8, ...
    if (text.empty()) return;
    static std::vector<CpuMask> masks(256);
    static const CpuMask all(kMaxCpus, true);
    const unsigned char bits = static_cast<unsigned char>(text.front());
    CpuMask& some = masks[bits];
    if (some.empty()) {
        some.resize(kMaxCpus);
        for (std::size_t cpu = 0; cpu < kMaxCpus; ++cpu) some[cpu] = (bits >> (cpu % 8)) & 1;
    }
    const CpuCounts plain = parse_cpuinfo(text, no_threads);
    const CpuCounts narrowed = parse_cpuinfo(text, no_threads, &some);
    const CpuCounts whole = parse_cpuinfo(text, no_threads, &all);
    FUZZ_CHECK(narrowed.physical_cores == plain.physical_cores);
    FUZZ_CHECK(narrowed.logical_threads == plain.logical_threads);
    FUZZ_CHECK(narrowed.allowed_physical_cores <= plain.physical_cores);
    FUZZ_CHECK(plain.allowed_physical_cores == plain.physical_cores);
    // A block without a processor number is no allowed CPU's, so all CPUs may count fewer.
    FUZZ_CHECK(whole.allowed_physical_cores <= plain.physical_cores);
}

void check_visibility(std::string_view text) {
    // card0 in MIG mode with three MIG devices, two of them on one GPU instance, card1 not;
    // card5, of unknown UUID, and card6 are cards this process may not open; so is KFD
    // node 3's render node.
    static const std::vector<CardIdentity> cards = [] {
        std::vector<CardIdentity> out = {
            {"card0", "0000:01:00.0", kVendorNvidia, 0x2684, "GPU-aaaa1111", 128},
            {"card1", "0000:02:00.0", kVendorNvidia, 0x1eb8, "GPU-aabb2222", 129},
            {"card2", "0000:03:00.0", kVendorAmd, 0x744c, "", 130},
            {"card3", "0000:04:00.0", kVendorAmd, 0x744c, "", 131},
            {"card4", "0000:00:02.0", kVendorIntel, 0x4680, "", 132},
            {"card5", "0000:05:00.0", kVendorNvidia, 0x2684, "", 133, false},
            {"card6", "0000:06:00.0", kVendorAmd, 0x744c, "", 134, false},
        };
        out[0].mig_mode = true;
        out[0].mig = {{"MIG-aaaa-0000", 1, true}, {"MIG-aabb-0001", 1, true}, {"MIG-aacc-0002", 2, true}};
        out[1].mig_mode = false;
        return out;
    }();
    static const KfdTopology kfd = {
        true, true, {{1, 131, 0x1111aaaa2222bbbbULL}, {2, 130, 0}, {3, 134, 0x3333cccc4444ddddULL, false}}};
    const std::string value(text);
    // Either generation's rule, or the driver's unknown: CUDA enumerates one MIG device at
    // most, or one per GPU instance; where the rules are unknown only their agreement stands.
    const CudaMigRule rules[] = {{MigEnumeration::OneDevice, {}}, {MigEnumeration::OnePerGpuInstance, {}},
                                 {std::nullopt, "no driver version"}};
    for (const CudaMigRule& rule : rules)
    for (const VisibilityVariables& variables :
         {VisibilityVariables{value, {}, {}, {}}, VisibilityVariables{value, value, {}, {}},
          VisibilityVariables{{}, {}, value, {}}, VisibilityVariables{{}, {}, "1,0", value}}) {
        const std::vector<CardVisibility> answers = card_visibility(cards, variables, kfd, rule);
        FUZZ_CHECK(answers.size() == cards.size());
        std::vector<unsigned> numbers[2];  // NVIDIA's, AMD's
        std::size_t visible_mig = 0;
        for (std::size_t card = 0; card < cards.size(); ++card) {
            const CardVisibility& answer = answers[card];
            FUZZ_CHECK(answer.mig.empty() || answer.mig.size() == cards[card].mig.size());
            for (const CardVisibility::Mig& device : answer.mig) {
                FUZZ_CHECK(device.reason.empty() == (device.state == Visibility::Visible));
                visible_mig += device.state == Visibility::Visible;
                if (device.state == Visibility::Visible) FUZZ_CHECK(answer.state == Visibility::Visible);
            }
            FUZZ_CHECK(answer.reason.empty() == (answer.state == Visibility::Visible));
            // Other vendors' cards, and those no runtime may open, are none of the variables' business.
            if (cards[card].vendor_id == kVendorIntel || !cards[card].runtime_may_open) {
                FUZZ_CHECK(answer.state == Visibility::Visible && !answer.runtime_index);
            }
            if (!answer.runtime_index) continue;
            FUZZ_CHECK(answer.state == Visibility::Visible && *answer.runtime_index < 2);
            numbers[cards[card].vendor_id == kVendorAmd].push_back(*answer.runtime_index);
        }
        FUZZ_CHECK(visible_mig <= (rule.enumeration == MigEnumeration::OnePerGpuInstance ? 2u : 1u));
        for (const std::vector<unsigned>& some : numbers) {
            FUZZ_CHECK(some.size() < 2 || some[0] != some[1]);
        }
    }
    parse_kfd_properties(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_parsers(text);
    check_dmem(text);
    check_files(text);
    check_dirs(text);
    check_cores(text);
    check_visibility(text);
    return 0;
}
