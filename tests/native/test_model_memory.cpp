// The memory a model can use: the kind of a card's memory from the kernel's and the
// library's statements, amdgpu's GTT, Intel's own memory, WSL's GPUs, the dmem
// controller's limits, and the tier under limits on a unified card, over fixture hosts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../nvml_stub/stub_env.hpp"
#include "classify/classify.hpp"
#include "classify/limits_step.hpp"
#include "probe/gpu/card_memory.hpp"
#include "probe/inventory.hpp"
#include "probe/limits/dmem.hpp"
#include "probe/probe_sources.hpp"
#include "probe/within_limits.hpp"
#include "sysfs_tree.hpp"

namespace fs = std::filesystem;
using orvel_test::NvmlStubEnv;
using orvel_test::SysfsTree;

namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;

template <std::uint64_t Bytes>
int sysinfo_of(struct sysinfo* info) {
    *info = {};
    info->totalram = Bytes;
    info->mem_unit = 1;
    return 0;
}

int affinity_32(pid_t, std::size_t size, cpu_set_t* mask) {
    CPU_ZERO_S(size, mask);
    for (int cpu = 0; cpu < 32; ++cpu) CPU_SET_S(cpu, size, mask);
    return 0;
}

const LimitedFact& row_of(const LimitsStep& step, Fact fact) {
    for (const LimitedFact& row : step.facts) {
        if (row.fact == fact) return row;
    }
    throw std::runtime_error("no such row");
}

const CardRecord& named(const std::vector<CardRecord>& cards, const std::string& name) {
    for (const CardRecord& card : cards) {
        if (card.name == name) return card;
    }
    throw std::runtime_error("no " + name + " in the inventory");
}

TEST(AmdMemoryKind, TheKernelsStatementsBeforeTheShape) {
    struct Case {
        const char* what;
        AmdMemoryFiles files;
        MemoryKind kind;
        const char* source;
    };
    const std::optional<std::uint64_t> carve_out = 512 * kMiB;
    const Case cases[] = {
        {"uma/ is shown for APUs only", {true, false, false, 96 * kGiB, 16 * kGiB}, MemoryKind::Unified, "uma"},
        {"board_info is hidden for AMD_IS_APU", {false, true, false, 512 * kMiB, 96 * kGiB}, MemoryKind::Dedicated,
         "board_info"},
        {"a VRAM vendor is a dGPU's chips", {false, false, true, 2 * kGiB, 24 * kGiB}, MemoryKind::Dedicated,
         "mem_info_vram_vendor"},
        {"a carve-out under a larger GTT", {false, false, false, carve_out, 96 * kGiB}, MemoryKind::Unified, "shape"},
        {"no VRAM at all beside a GTT", {std::nullopt, std::nullopt, std::nullopt, 0, 8 * kGiB}, MemoryKind::Unified,
         "shape"},
        {"VRAM past a carve-out's size", {false, false, false, 8 * kGiB, 24 * kGiB}, MemoryKind::Dedicated, "shape"},
        {"a look that failed states nothing", {std::nullopt, std::nullopt, std::nullopt, 16 * kGiB, 24 * kGiB},
         MemoryKind::Dedicated, "shape"},
        {"no shape without a GTT", {false, false, false, 512 * kMiB, std::nullopt}, MemoryKind::Unknown, ""},
        {"nothing known", {false, false, false, std::nullopt, std::nullopt}, MemoryKind::Unknown, ""},
    };
    for (const Case& c : cases) {
        const KindDecision decision = decide_amd_memory_kind(c.files);
        EXPECT_EQ(decision.kind, c.kind) << c.what;
        EXPECT_STREQ(decision.source, c.source) << c.what;
    }
}

TEST(ModelMemory, ByKindAndLimits) {
    struct Case {
        const char* what;
        MemoryKind kind;
        std::optional<std::uint64_t> own, gtt, dmem;
        std::uint64_t ram;
        std::optional<std::uint64_t> host_limit;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"a dedicated card's GTT is never added", MemoryKind::Dedicated, 24 * kGiB, 48 * kGiB, {}, 64 * kGiB, {}, 24 * kGiB},
        {"a carve-out under its GTT", MemoryKind::Unified, 512 * kMiB, 96 * kGiB, {}, 128 * kGiB, {}, 96 * kGiB},
        {"a carve-out over its GTT", MemoryKind::Unified, 96 * kGiB, 16 * kGiB, {}, 32 * kGiB, {}, 96 * kGiB},
        {"a GTT past the installed memory is capped", MemoryKind::Unified, 512 * kMiB, 1ULL << 62, {}, 64 * kGiB, {},
         64 * kGiB},
        {"ATS without a GTT addresses the installed memory", MemoryKind::Unified, {}, {}, {}, 128 * kGiB, {}, 128 * kGiB},
        {"the host share within the memory limit", MemoryKind::Unified, 512 * kMiB, 96 * kGiB, {}, 128 * kGiB,
         16 * kGiB, 16 * kGiB},
        {"the carve-out is not charged to the memory limit", MemoryKind::Unified, 96 * kGiB, 16 * kGiB, {}, 32 * kGiB,
         8 * kGiB, 96 * kGiB},
        {"a dmem limit holds the card's own memory", MemoryKind::Dedicated, 24 * kGiB, {}, 8 * kGiB, 64 * kGiB, {},
         8 * kGiB},
        {"an unknown kind keeps its own memory", MemoryKind::Unknown, {}, {}, {}, 64 * kGiB, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        CardRecord card;
        card.memory_kind = c.kind;
        card.memory_bytes = c.own;
        card.gtt_bytes = c.gtt;
        card.dmem_max_bytes = c.dmem;
        EXPECT_EQ(model_memory(card, c.ram, c.host_limit), c.expected) << c.what;
    }
}

TEST(DmemFiles, EachLineOnItsOwn) {
    const std::string bus = "0000:03:00.0";
    std::vector<DmemRegion> regions;
    fold_dmem_current(regions, "drm/0000:03:00.0/vram0 12550144\ndrm/0000:03:00.0/stolen 8650752\n");
    fold_dmem_max(regions,
                  "drm/0000:03:00.0/vram0 8589934592\ndrm/0000:03:00.0/stolen max\ndrm/0000:99:00.0/vram0 1\n",
                  "/pod/dmem.max");
    fold_dmem_max(regions, "drm/0000:03:00.0/vram0 17179869184\n", "/dmem.max");
    CardDmem card = card_dmem(regions, bus);
    EXPECT_EQ(card.max, 8 * kGiB);
    EXPECT_EQ(card.file, "/pod/dmem.max");
    EXPECT_EQ(card.current, 12550144u);
    EXPECT_EQ(card.unknown_reason, "");
    // An unknown region's line limits no card; "max" everywhere is no limit.
    EXPECT_FALSE(card_dmem(regions, "0000:04:00.0").max);

    for (const char* junk : {"drm/0000:03:00.0/vram0\n", "drm/0000:03:00.0/vram0 8G\n", "drm/0000:03:00.0/vram0 -1\n",
                             "drm/0000:03:00.0/vram0 0x200000000\n"}) {
        std::vector<DmemRegion> bad;
        fold_dmem_max(bad, junk, "/pod/dmem.max");
        const CardDmem out = card_dmem(bad, bus);
        EXPECT_FALSE(out.max) << junk;
        EXPECT_EQ(out.unknown_reason, "/pod/dmem.max: not a number") << junk;
    }
    EXPECT_TRUE(is_card_vram_region("drm/0000:03:00.0/vram", bus));
    EXPECT_FALSE(is_card_vram_region("drm/0000:03:00.0/vram0x", bus));
    EXPECT_FALSE(is_card_vram_region("drm/0000:03:00.0/stolen", bus));
    EXPECT_FALSE(is_card_vram_region("drm/0000:03:00.00/vram0", bus));
}

// One host's tree: its sysfs, its cgroup files under <root>/sys/fs/cgroup as mountinfo
// names them, its device nodes under <root>/dev.
class ModelHost : public ::testing::Test {
protected:
    SysfsTree tree_;

    fs::path root() const { return tree_.root(); }

    // An amdgpu card: its memory files, its driver, its primary node's numbers.
    fs::path add_amd(const std::string& card, std::uint64_t vram, std::optional<std::uint64_t> gtt) {
        const fs::path pci = tree_.add_card(card, {"0x1002\n", "0x1586\n", std::to_string(vram) + "\n"});
        if (gtt) {
            tree_.add_file(relative(pci / "mem_info_gtt_total"), std::to_string(*gtt) + "\n");
            tree_.add_file(relative(pci / "mem_info_gtt_used"), "1073741824\n");
        }
        driver(card, pci, "amdgpu");
        return pci;
    }

    void driver(const std::string& card, const fs::path& pci, const std::string& name) {
        fs::create_directories(root() / "bus/pci/drivers" / name);
        fs::create_directory_symlink("../../../bus/pci/drivers/" + name, pci / "driver");
        tree_.add_file("class/drm/" + card + "/dev", "226:0\n");
    }

    std::string relative(const fs::path& path) const { return fs::relative(path, root()).string(); }

    ProbeSources sources(std::uint64_t ram_gib, const char* library = ORVEL_NVML_STUB_FULL) const {
        ProbeSources s = tree_.sources(library);
        s.query_memory = ram_gib == 128 ? sysinfo_of<128 * kGiB> : ram_gib == 32 ? sysinfo_of<32 * kGiB>
                                                                                 : sysinfo_of<64 * kGiB>;
        // No CPU cap: the machines these are have 16 cores and more.
        s.hardware_concurrency = [] { return 32u; };
        return s;
    }

    // The process in `cgroup` of a v2 hierarchy at /sys/fs/cgroup.
    LimitSources limit_sources(const std::string& cgroup = "/") {
        tree_.add_file("proc/cgroup", "0::" + cgroup + "\n");
        tree_.add_file("proc/mountinfo", "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n");
        LimitSources s;
        s.proc_cgroup = (root() / "proc/cgroup").string();
        s.mountinfo = (root() / "proc/mountinfo").string();
        s.mount_prefix = root().string();
        s.dev_dir = (root() / "dev").string();
        s.visibility_variables = [] { return VisibilityVariables{}; };
        s.kfd_nodes_dir = (root() / "no-kfd").string();
        s.get_affinity = affinity_32;
        return s;
    }

    bool node(const std::string& name, unsigned major_number, unsigned minor_number) {
        const fs::path path = root() / "dev" / name;
        fs::create_directories(path.parent_path());
        return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(major_number, minor_number)) == 0;
    }
};

TEST_F(ModelHost, StrixHaloCarveOutAndGtt) {
    add_amd("card0", 512 * kMiB, 96 * kGiB);
    // The plain tier is left as it is: the carve-out counts as a discrete card's memory.
    const HwFacts plain = fill_hw_facts(sources(128));
    EXPECT_EQ(plain.gpu_kind, GpuKind::Discrete);
    EXPECT_EQ(plain.vram_bytes, 512 * kMiB);

    const CardRecord card = named(read_cards(sources(128)), "card0");
    EXPECT_EQ(card.memory_kind, MemoryKind::Unified);
    EXPECT_EQ(card.memory_kind_source, "shape");
    EXPECT_EQ(card.memory_bytes, 512 * kMiB);
    EXPECT_EQ(card.gtt_bytes, 96 * kGiB);
    EXPECT_EQ(card.gtt_used_bytes, 1 * kGiB);
    EXPECT_EQ(card.model_memory_bytes, 96 * kGiB);

    if (!node("dri/card0", 226, 0)) GTEST_SKIP() << "needs root to make device nodes";
    LimitedFacts view = fill_limited_facts(sources(128), limit_sources());
    EXPECT_EQ(view.effective.gpu_kind, GpuKind::Unified);
    EXPECT_FALSE(view.effective.has_discrete_gpu);
    EXPECT_EQ(view.effective.ram_bytes, 96 * kGiB);
    EXPECT_EQ(view.unified_memory_bytes, 96 * kGiB);
    EXPECT_EQ(classify_orvel(view.effective).reason, "unified memory (Apple Silicon) orvel by RAM");

    // GTT pages are host memory, charged to the memory cgroup first.
    tree_.add_file("sys/fs/cgroup/box/memory.max", std::to_string(16 * kGiB) + "\n");
    view = fill_limited_facts(sources(128), limit_sources("/box"));
    EXPECT_EQ(view.effective.ram_bytes, 16 * kGiB);
    EXPECT_EQ(classify_orvel(view.effective).tier, Orvel::User);
    // The explanation names the figure and why.
    const LimitsStep step = limits_step(view, (root() / "dev").string());
    EXPECT_EQ(row_of(step, Fact::RamBytes).limit, 16 * kGiB);
    EXPECT_EQ(row_of(step, Fact::RamBytes).source,
              "card0's unified memory (shape): its host share (mem_info_gtt_total), held to " +
                  (root() / "sys/fs/cgroup/box/memory.max").string());
    EXPECT_EQ(row_of(step, Fact::GpuKind).source, "card0's unified memory (shape)");
}

TEST_F(ModelHost, StrixHaloWithALargeCarveOut) {
    const fs::path pci = add_amd("card0", 96 * kGiB, 16 * kGiB);
    fs::create_directories(pci / "uma");
    const CardRecord card = named(read_cards(sources(32)), "card0");
    EXPECT_EQ(card.memory_kind, MemoryKind::Unified);
    EXPECT_EQ(card.memory_kind_source, "uma");
    EXPECT_EQ(card.model_memory_bytes, 96 * kGiB);
}

TEST_F(ModelHost, DiscreteAmdKeepsItsOwnMemory) {
    const fs::path pci = add_amd("card0", 24 * kGiB, 48 * kGiB);
    tree_.add_file(relative(pci / "board_info"), "type : cem\n");
    const CardRecord card = named(read_cards(sources(64)), "card0");
    EXPECT_EQ(card.memory_kind, MemoryKind::Dedicated);
    EXPECT_EQ(card.memory_kind_source, "board_info");
    EXPECT_EQ(card.gtt_bytes, 48 * kGiB);
    EXPECT_EQ(card.model_memory_bytes, 24 * kGiB);
}

TEST_F(ModelHost, JunkGttIsNoGtt) {
    for (const char* junk : {"-1\n", "0x1000\n", "\n", "99999999999999999999999\n", "12 GiB\n"}) {
        SysfsTree tree;
        const fs::path pci = tree.add_card("card0", {"0x1002\n", "0x1586\n", "536870912\n"});
        tree.add_file(fs::relative(pci / "mem_info_gtt_total", tree.root()).string(), junk);
        ProbeSources s = tree.sources(ORVEL_NVML_STUB_FULL);
        s.query_memory = sysinfo_of<64 * kGiB>;
        const CardRecord card = named(read_cards(s), "card0");
        EXPECT_FALSE(card.gtt_bytes) << junk;
        EXPECT_EQ(card.memory_kind, MemoryKind::Unknown) << junk;
        EXPECT_EQ(card.model_memory_bytes, 512 * kMiB) << junk;
    }
}

// GB10 (DGX Spark): the library has no framebuffer to report and says ATS.
TEST_F(ModelHost, IntegratedNvidiaShareTheHostsMemory) {
    tree_.add_driver_gpu("000f:01:00.0", {"0x10de\n", "0x2e12\n"});
    struct Case {
        const char* what;
        const char* stub;
        const char* library;
        MemoryKind kind;
        std::optional<std::uint64_t> model;
    };
    const Case cases[] = {
        {"ATS", "totals=0;memory_fail=0;addressing=2;bus_ids=0000000F:01:00.0;minors=0", ORVEL_NVML_STUB_FULL,
         MemoryKind::Unified, 128 * kGiB},
        {"HMM is no statement of sharing", "totals=0;memory_fail=0;addressing=1;bus_ids=0000000F:01:00.0",
         ORVEL_NVML_STUB_FULL, MemoryKind::Unknown, std::nullopt},
        {"a mode nvml.h does not define", "totals=0;memory_fail=0;addressing=7;bus_ids=0000000F:01:00.0",
         ORVEL_NVML_STUB_FULL, MemoryKind::Unknown, std::nullopt},
        {"a library without the call", "totals=0;memory_fail=0;addressing=2;bus_ids=0000000F:01:00.0",
         ORVEL_NVML_STUB_NO_MIG, MemoryKind::Unknown, std::nullopt},
    };
    for (const Case& c : cases) {
        NvmlStubEnv stub(c.stub);
        const CardRecord card = read_cards(sources(128, c.library)).at(0);
        EXPECT_EQ(card.memory_kind, c.kind) << c.what;
        EXPECT_FALSE(card.memory_bytes) << c.what;
        EXPECT_NE(card.memory_unknown_reason, "") << c.what;
        EXPECT_EQ(card.model_memory_bytes, c.model) << c.what;
    }
    // A framebuffer's card is never asked for its addressing.
    NvmlStubEnv stub("totals=25769803776;addressing=2;bus_ids=0000000F:01:00.0");
    const CardRecord card = read_cards(sources(128)).at(0);
    EXPECT_EQ(card.memory_kind, MemoryKind::Dedicated);
    EXPECT_EQ(card.memory_kind_source, "nvml");
    for (const std::string& call : stub.calls()) EXPECT_EQ(call.rfind("addressing", 0), std::string::npos);
}

TEST_F(ModelHost, Gb10UnderLimitsClimbsTheUnifiedLadder) {
    tree_.add_driver_gpu("000f:01:00.0", {"0x10de\n", "0x2e12\n"});
    NvmlStubEnv stub("totals=0;memory_fail=0;addressing=2;bus_ids=0000000F:01:00.0;minors=0");
    // The plain probe: a discrete NVIDIA card of no memory, as before.
    const HwFacts plain = fill_hw_facts(sources(128));
    EXPECT_EQ(plain.gpu_kind, GpuKind::Discrete);
    EXPECT_EQ(plain.vram_bytes, 0u);
    if (!node("nvidiactl", 195, 255) || !node("nvidia0", 195, 0)) GTEST_SKIP() << "needs root to make device nodes";
    const LimitedFacts view = fill_limited_facts(sources(128), limit_sources());
    EXPECT_EQ(view.effective.gpu_kind, GpuKind::Unified);
    EXPECT_EQ(view.effective.ram_bytes, 128 * kGiB);
    EXPECT_EQ(classify_orvel(view.effective).tier, Orvel::Rig);
}

TEST_F(ModelHost, WslGpuBehindDxg) {
    // WSL's platform card has no vendor; the GPU is the library's alone.
    NvmlStubEnv stub("totals=25769803776;bus_ids=00000000:01:00.0;uuids=GPU-4090-aaaa;minors=0");
    {
        tree_.add_file("dev/dxg", "");
        const std::vector<CardRecord> cards = read_cards(sources(64));
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(cards[0].name, "nvml0");
        EXPECT_EQ(cards[0].found_by, FoundBy::Dxg);
        EXPECT_EQ(cards[0].memory_bytes, 24 * kGiB);
        EXPECT_EQ(cards[0].uuid, "GPU-4090-aaaa");
        EXPECT_EQ(cards[0].pci_bus_id, "00000000:01:00.0");
        const HwFacts plain = fill_hw_facts(sources(64));
        EXPECT_EQ(plain.gpu_kind, GpuKind::Discrete);
        EXPECT_EQ(plain.vram_bytes, 24 * kGiB);
    }
    fs::remove(root() / "dev/dxg");
    EXPECT_EQ(fill_hw_facts(sources(64)).gpu_kind, GpuKind::None);
    EXPECT_TRUE(read_cards(sources(64)).empty());

    if (!node("dxg", 10, 63)) GTEST_SKIP() << "needs root to make device nodes";
    const LimitedFacts view = fill_limited_facts(sources(64), limit_sources());
    EXPECT_EQ(view.cards.at(0).usable, true);
    EXPECT_EQ(view.effective.vram_bytes, 24 * kGiB);
    ::chmod((root() / "dev/dxg").c_str(), 0);
    LimitSources denied = limit_sources();
    denied.access_at = [](int, const char*, int, int) { return errno = EACCES, -1; };
    EXPECT_EQ(fill_limited_facts(sources(64), denied).effective.gpu_kind, GpuKind::None);
}

TEST_F(ModelHost, IntelsOwnMemory) {
    const fs::path b580 = tree_.add_card("card0", {"0x8086\n", "0xe20b\n"});
    driver("card0", b580, "xe");
    const fs::path a770 = tree_.add_card("card1", {"0x8086\n", "0x56a0\n"});
    driver("card1", a770, "xe");
    tree_.add_file(relative(a770 / "tile0/memory/physical_vram_size_bytes"), "17179869184\n");
    const fs::path old = tree_.add_card("card2", {"0x8086\n", "0x56a5\n"});
    driver("card2", old, "i915");
    tree_.add_file("class/drm/card2/lmem_total_bytes", "8589934592\n");
    const fs::path igpu = tree_.add_card("card3", {"0x8086\n", "0x4680\n"});
    driver("card3", igpu, "i915");
    tree_.add_file("fs/cgroup/dmem.capacity", "drm/0000:00:02.0/vram0 12868124672\ndrm/0000:00:02.0/stolen 67108864\n");

    const std::vector<CardRecord> cards = read_cards(sources(64));
    struct Expected {
        const char* card;
        std::optional<std::uint64_t> memory;
        MemorySource source;
        const char* kind_source;
    };
    for (const Expected& e : {Expected{"card0", 12868124672u, MemorySource::Dmem, "dmem.capacity"},
                              Expected{"card1", 16 * kGiB, MemorySource::Sysfs, "physical_vram_size_bytes"},
                              Expected{"card2", 8 * kGiB, MemorySource::Sysfs, "lmem_total_bytes"},
                              Expected{"card3", std::nullopt, MemorySource::None, ""}}) {
        const CardRecord& card = named(cards, e.card);
        EXPECT_EQ(card.memory_bytes, e.memory) << e.card;
        EXPECT_EQ(card.memory_source, e.source) << e.card;
        EXPECT_EQ(card.memory_kind_source, e.kind_source) << e.card;
        EXPECT_FALSE(card.discrete) << e.card;
    }
    // Intel's cards stay out of the tier's discrete rule.
    EXPECT_EQ(fill_hw_facts(sources(64)).gpu_kind, GpuKind::Integrated);
}

TEST_F(ModelHost, PodHeldToADmemLimit) {
    const fs::path pci = add_amd("card0", 24 * kGiB, 32 * kGiB);
    tree_.add_file(relative(pci / "board_info"), "type : cem\n");
    tree_.add_file("sys/fs/cgroup/kubepods/dmem.max", "drm/0000:00:02.0/vram max\n");
    tree_.add_file("sys/fs/cgroup/kubepods/pod1/dmem.max",
                   "drm/0000:00:02.0/vram 8589934592\ndrm/0000:09:00.0/vram 1\n");
    tree_.add_file("sys/fs/cgroup/kubepods/pod1/dmem.current", "drm/0000:00:02.0/vram 2147483648\n");
    if (!node("dri/card0", 226, 0)) GTEST_SKIP() << "needs root to make device nodes";
    LimitedFacts view = fill_limited_facts(sources(64), limit_sources("/kubepods/pod1"));
    const CardRecord& card = view.cards.at(0);
    EXPECT_EQ(card.dmem_max_bytes, 8 * kGiB);
    EXPECT_EQ(card.dmem_file, (root() / "sys/fs/cgroup/kubepods/pod1/dmem.max").string());
    EXPECT_EQ(card.dmem_current_bytes, 2 * kGiB);
    EXPECT_EQ(card.model_memory_bytes, 8 * kGiB);
    EXPECT_EQ(view.effective.vram_bytes, 8 * kGiB);
    EXPECT_EQ(view.host.vram_bytes, 24 * kGiB);
    EXPECT_EQ(view.totals.usable_vram_bytes, 8 * kGiB);
    const LimitsStep step = limits_step(view, (root() / "dev").string());
    EXPECT_EQ(row_of(step, Fact::VramBytes).limit, 8 * kGiB);
    EXPECT_EQ(row_of(step, Fact::VramBytes).source, card.dmem_file);

    // A file that cannot be read: the card's limit unknown, its memory as it is.
    fs::remove(root() / "sys/fs/cgroup/kubepods/dmem.max");
    fs::create_directories(root() / "sys/fs/cgroup/kubepods/dmem.max");
    view = fill_limited_facts(sources(64), limit_sources("/kubepods/pod1"));
    EXPECT_FALSE(view.cards.at(0).dmem_max_bytes);
    EXPECT_EQ(view.cards.at(0).dmem_unknown_reason,
              (root() / "sys/fs/cgroup/kubepods/dmem.max").string() + ": unreadable");
    EXPECT_EQ(view.effective.vram_bytes, 24 * kGiB);
}

}  // namespace
