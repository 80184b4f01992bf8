// The card inventory over sysfs-shaped fixtures of mixed hosts, with the management
// library's stand-in answering for several devices, and the rule of which cards this
// process may use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../nvml_stub/stub_env.hpp"
#include "probe/gpu/card_files.hpp"
#include "probe/inventory.hpp"
#include "probe/access/cards.hpp"
#include "probe/within_limits.hpp"
#include "sysfs_tree.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using orvel_test::NvmlStubEnv;
using orvel_test::SysfsTree;

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

bool make_node(const fs::path& path, mode_t type, unsigned major_number, unsigned minor_number,
               mode_t mode = 0600) {
    fs::create_directories(path.parent_path());
    return ::mknod(path.c_str(), type | mode, makedev(major_number, minor_number)) == 0;
}

// Two NVIDIA cards of different models, an AMD discrete card with memory in use and an
// Intel integrated one without a render node: 0000:00:02.0 to 0000:00:05.0 in turn.
// Every directory may be searched by anyone, as the kernel's are.
class MixedHostTree {
public:
    MixedHostTree() {
        sysfs_.add_card("card0", {"0x10de\n", "0x2204\n"});
        sysfs_.add_card("card1", {"0x10de\n", "0x2684\n"});
        sysfs_.add_card("card2", {"0x1002\n", "0x73bf\n", "17179869184\n"});
        sysfs_.add_card("card3", {"0x8086\n", "0x4680\n"});
        write_file(pci("card2") / "mem_info_vram_used", "1073741824\n");
        const char* drivers[] = {"nvidia", "nvidia", "amdgpu", "i915"};
        for (int i = 0; i < 4; ++i) {
            const std::string card = "card" + std::to_string(i);
            fs::create_symlink(std::string("../../../bus/pci/drivers/") + drivers[i], pci(card) / "driver");
            write_file(sysfs_.drm_dir() / card / "dev", "226:" + std::to_string(i) + "\n");
            if (i < 3) {
                const std::string render = "renderD" + std::to_string(128 + i);
                sysfs_.add_render_node(card, 128 + i);
                write_file(pci(card) / "drm" / render / "dev", "226:" + std::to_string(128 + i) + "\n");
            }
        }
        write_file(nvidia_dir() / "0000:00:02.0" / "information",
                   "Model: \t\t NVIDIA GeForce RTX 3090\nGPU UUID: \t GPU-aaaa-0\nDevice Minor: \t 0\n");
        write_file(nvidia_dir() / "0000:00:03.0" / "information",
                   "Model: \t\t NVIDIA GeForce RTX 4090\nGPU UUID: \t GPU-bbbb-1\nDevice Minor: \t 1\n");
        const fs::perms searchable = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
        fs::permissions(dir_.path(), searchable);
        fs::permissions(sysfs_.root(), searchable);
    }

    fs::path root() const { return dir_.path(); }
    fs::path pci(const std::string& card) const { return sysfs_.pci_dir(card); }
    fs::path nvidia_dir() const { return dir_.path() / "nvidia"; }
    fs::path dev() const { return dir_.path() / "dev"; }

    ProbeSources sources() const {
        ProbeSources s;
        s.drm_dir = sysfs_.drm_dir().string();
        s.nvml_library = ORVEL_NVML_STUB_FULL;
        s.nvidia_gpus_dir = nvidia_dir_.c_str();
        s.nvidia_driver_dir = no_driver_dir_.c_str();
        s.dxg_node = no_driver_dir_.c_str();
        s.dmem_capacity = no_driver_dir_.c_str();
        s.cpuinfo = (dir_.path() / "no-cpuinfo").string();
        return s;
    }

    LimitSources limit_sources() const {
        LimitSources s;
        s.proc_cgroup = (dir_.path() / "no-cgroup").string();
        s.mountinfo = (dir_.path() / "no-mountinfo").string();
        s.dev_dir = dev().string();
        s.visibility_variables = [] { return VisibilityVariables{}; };
        s.kfd_nodes_dir = (dir_.path() / "no-kfd").string();
        return s;
    }

private:
    orvel_test::TempDir dir_{"orvel-inventory"};
    const std::string nvidia_dir_ = (dir_.path() / "nvidia").string();
    const std::string no_driver_dir_ = (dir_.path() / "no-driver").string();
    SysfsTree sysfs_;
};

// The library lists the 4090 first, under its own spelling of the bus id, and a device
// no card shows, so that only matching by bus id gives each card its own size.
constexpr const char* kStub =
    "totals=25769803776,25769803776,10737418240;used=2147483648,0,4294967296;"
    "bus_ids=00000000:00:03.0,00000000:09:00.0,00000000:00:02.0;uuids=GPU-bbbb-1,GPU-cccc-2,GPU-aaaa-0;"
    "minors=1,2,0";

// The scan keeps the directory's listing order, which need not be the names' order.
const CardRecord& named(const std::vector<CardRecord>& cards, const std::string& name) {
    for (const CardRecord& card : cards) {
        if (card.name == name) return card;
    }
    throw std::runtime_error("no " + name + " in the inventory");
}

class MixedHost : public ::testing::Test {
protected:
    MixedHostTree host_;
};

TEST_F(MixedHost, EachCardItsOwn) {
    NvmlStubEnv stub(kStub);
    const std::vector<CardRecord> cards = read_cards(host_.sources());
    ASSERT_EQ(cards.size(), 4u);

        EXPECT_EQ(named(cards, "card0").pci_bus_id, "0000:00:02.0");
    EXPECT_EQ(named(cards, "card0").vendor_id, 0x10deu);
    EXPECT_EQ(named(cards, "card0").device_id, 0x2204u);
    EXPECT_EQ(named(cards, "card0").driver, "nvidia");
    EXPECT_EQ(named(cards, "card0").render_node, "renderD128");
    EXPECT_EQ(named(cards, "card0").render_minor, 128u);
    EXPECT_TRUE(named(cards, "card0").discrete);
    EXPECT_EQ(named(cards, "card0").memory_bytes, 10 * kGiB);
    EXPECT_EQ(named(cards, "card0").memory_source, MemorySource::Nvml);
    EXPECT_EQ(named(cards, "card0").memory_used_bytes, 4 * kGiB);
    EXPECT_EQ(named(cards, "card0").uuid, "GPU-aaaa-0");
    EXPECT_EQ(named(cards, "card0").minor, 0u);

    EXPECT_EQ(named(cards, "card1").memory_bytes, 24 * kGiB);
    EXPECT_EQ(named(cards, "card1").memory_used_bytes, 2 * kGiB);
    EXPECT_EQ(named(cards, "card1").uuid, "GPU-bbbb-1");
    EXPECT_EQ(named(cards, "card1").minor, 1u);

    EXPECT_EQ(named(cards, "card2").driver, "amdgpu");
    EXPECT_TRUE(named(cards, "card2").discrete);
    EXPECT_EQ(named(cards, "card2").memory_bytes, 16 * kGiB);
    EXPECT_EQ(named(cards, "card2").memory_source, MemorySource::Sysfs);
    EXPECT_EQ(named(cards, "card2").memory_used_bytes, 1 * kGiB);
    EXPECT_FALSE(named(cards, "card2").uuid);
    EXPECT_FALSE(named(cards, "card2").minor);

    EXPECT_EQ(named(cards, "card3").driver, "i915");
    EXPECT_FALSE(named(cards, "card3").discrete);
    EXPECT_FALSE(named(cards, "card3").render_node);
    EXPECT_FALSE(named(cards, "card3").memory_bytes);
    EXPECT_EQ(named(cards, "card3").memory_source, MemorySource::None);
    EXPECT_FALSE(named(cards, "card3").memory_used_bytes);

    // The tier gives every NVIDIA card the largest size, so the two tie and the first
    // is the one it rests on; the inventory keeps each card's own.
    const CardsProbe probe = fill_cards_probe(host_.sources());
    EXPECT_EQ(probe.facts.vram_bytes, 24 * kGiB);
    for (const CardRecord& card : probe.cards) EXPECT_EQ(card.chosen, card.name == "card0") << card.name;
}

// What one card's files or the library fail to give is that card's alone.
TEST(MixedHostInput, BadInputTouchesOneCard) {
    using Spoil = std::function<void(const MixedHostTree&)>;
    struct Case {
        const char* name;
        const char* stub;
        Spoil spoil;
        const char* card;
        std::function<void(const CardRecord&)> check;
    };
    auto no_memory = [](const CardRecord& card) {
        EXPECT_FALSE(card.memory_bytes);
        EXPECT_EQ(card.memory_source, MemorySource::None);
        EXPECT_FALSE(card.memory_used_bytes);
    };
    auto amd_file = [](const char* name, const char* text) -> Spoil {
        return [name, text](const MixedHostTree& host) { write_file(host.pci("card2") / name, text); };
    };
    auto amd_vram_as = [](std::function<void(const fs::path&)> make) -> Spoil {
        return [make](const MixedHostTree& host) {
            const fs::path file = host.pci("card2") / "mem_info_vram_total";
            fs::remove(file);
            make(file);
        };
    };
    const Spoil nothing = [](const MixedHostTree&) {};
    const Case cases[] = {
        {"junk memory file", kStub, amd_file("mem_info_vram_total", "lots\n"), "card2", no_memory},
        {"empty memory file", kStub, amd_file("mem_info_vram_total", ""), "card2", no_memory},
        {"memory file is a directory", kStub, amd_vram_as([](const fs::path& f) { fs::create_directory(f); }), "card2",
         no_memory},
        {"memory file is a FIFO", kStub, amd_vram_as([](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }), "card2",
         no_memory},
        // Not a plain decimal number: no size, though the tier's reader takes some of them.
        {"memory of -1", kStub, amd_file("mem_info_vram_total", "-1\n"), "card2", no_memory},
        {"memory in hex", kStub, amd_file("mem_info_vram_total", "0x400000000\n"), "card2", no_memory},
        {"memory with an exponent", kStub, amd_file("mem_info_vram_total", "1e9\n"), "card2", no_memory},
        {"memory with trailing text", kStub, amd_file("mem_info_vram_total", "17179869184 bytes\n"), "card2",
         no_memory},
        {"junk used memory", kStub, amd_file("mem_info_vram_used", "-1\n"), "card2",
         [](const CardRecord& card) {
             EXPECT_EQ(card.memory_bytes, 16 * kGiB);
             EXPECT_FALSE(card.memory_used_bytes);
         }},
        {"the library's PCI query fails for one device",
         "totals=25769803776,10737418240;bus_ids=00000000:00:03.0,00000000:00:02.0;pci_fail=1", nothing, "card0",
         no_memory},
        {"the library's memory query fails for one device",
         "totals=25769803776,10737418240;bus_ids=00000000:00:03.0,00000000:00:02.0;memory_fail=1", nothing, "card0",
         no_memory},
        {"a bus id of junk", "totals=25769803776,10737418240;bus_ids=00000000:00:03.0,0000:00:02", nothing, "card0",
         no_memory},
        {"no information file: the library's identities stand in", kStub,
         [](const MixedHostTree& host) { fs::remove_all(host.nvidia_dir() / "0000:00:02.0"); }, "card0",
         [](const CardRecord& card) {
             EXPECT_EQ(card.uuid, "GPU-aaaa-0");
             EXPECT_EQ(card.minor, 0u);
         }},
        {"an information file that is a FIFO", "totals=25769803776;bus_ids=00000000:00:03.0",
         [](const MixedHostTree& host) {
             const fs::path file = host.nvidia_dir() / "0000:00:02.0" / "information";
             fs::remove(file);
             ::mkfifo(file.c_str(), 0600);
         },
         "card0",
         [](const CardRecord& card) {
             EXPECT_FALSE(card.uuid);
             EXPECT_FALSE(card.minor);
         }},
        {"no driver bound", kStub, [](const MixedHostTree& host) { fs::remove(host.pci("card2") / "driver"); }, "card2",
         [](const CardRecord& card) { EXPECT_FALSE(card.driver); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MixedHostTree host;
        c.spoil(host);
        NvmlStubEnv stub(c.stub);
        const std::vector<CardRecord> cards = read_cards(host.sources());
        ASSERT_EQ(cards.size(), 4u);
        c.check(named(cards, c.card));
        // Card 1 is never spoilt: it keeps its own whatever the others' files say.
        EXPECT_EQ(named(cards, "card1").memory_bytes, 24 * kGiB);
        EXPECT_EQ(named(cards, "card1").uuid, "GPU-bbbb-1");
        EXPECT_EQ(named(cards, "card3").driver, "i915");
    }
}

// A card whose device link is missing or loops has no vendor to read: the scan lists
// the others, as the tier's scan does, and the call does not fail.
TEST(InventoryScan, MissingOrLoopingDeviceLinks) {
    for (const char* target : {"", "device"}) {
        SCOPED_TRACE(*target ? "looping" : "missing");
        SysfsTree sysfs;
        sysfs.add_card("card0", {"0x1002\n", "0x73bf\n", "8589934592\n"});
        sysfs.add_card("card1", {"0x1002\n", "0x73ff\n", "4294967296\n"});
        const fs::path link = sysfs.pci_dir("card0") / "drm" / "card0" / "device";
        fs::remove(link);
        if (*target) fs::create_symlink(target, link);
        ProbeSources s;
        s.drm_dir = sysfs.drm_dir().string();
        const std::vector<CardRecord> cards = read_cards(s);
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(cards[0].name, "card1");
        EXPECT_EQ(cards[0].memory_bytes, 4 * kGiB);
        EXPECT_TRUE(cards[0].chosen);
    }
}

TEST(PciAddress, Forms) {
    EXPECT_EQ(parse_pci_address("0000:01:00.0"), (PciAddress{0, 1, 0, 0}));
    EXPECT_EQ(parse_pci_address("00000000:C1:1f.7"), (PciAddress{0, 0xc1, 0x1f, 7}));
    for (const char* text : {"", "virtio0", "0000:01:00", "01:00.0", "0000:01:00.8", "0000:0g:00.0",
                             "0000:01:00.0.1", "000000000:01:00.0", "0000::00.0", "0000:00:01:02.0"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_pci_address(text));
    }
}

// A card of a virtio device sits on a PCI function without being one: the function is
// the card's bus id.
TEST(InventoryScan, BusIdOfADeviceOnAFunction) {
    SysfsTree sysfs;
    sysfs.add_file("devices/pci0000:00/0000:00:01.0/virtio0/vendor", "0x1af4\n");
    sysfs.add_file("devices/pci0000:00/0000:00:01.0/virtio0/device", "0x0010\n");
    sysfs.add_link("devices/pci0000:00/0000:00:01.0/virtio0/drm/card0/device", "../../../virtio0");
    sysfs.add_link("class/drm/card0", "../../devices/pci0000:00/0000:00:01.0/virtio0/drm/card0");
    ProbeSources s;
    s.drm_dir = sysfs.drm_dir().string();
    const std::vector<CardRecord> cards = read_cards(s);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].pci_bus_id, "0000:00:01.0");
    EXPECT_EQ(cards[0].vendor_id, 0x1af4u);
}

// An ARM SoC's GPU is a platform device, without a vendor file: the inventory lists it,
// integrated and never chosen, and the tier's scan skips it, as it skips any card
// without a vendor.
TEST(InventoryScan, APlatformCard) {
    SysfsTree sysfs;
    const std::string gpu = "devices/platform/soc/fde60000.gpu";
    sysfs.add_file(gpu + "/uevent", "DRIVER=panfrost\n");
    sysfs.add_link(gpu + "/driver", "../../../../bus/platform/drivers/panfrost");
    sysfs.add_link(gpu + "/drm/card0/device", "../../../fde60000.gpu");
    sysfs.add_link(gpu + "/drm/renderD128/device", "../../../fde60000.gpu");
    sysfs.add_link("class/drm/card0", "../../" + gpu + "/drm/card0");
    ProbeSources s;
    s.drm_dir = sysfs.drm_dir().string();
    s.cpuinfo = "/nonexistent";
    const CardsProbe probe = fill_cards_probe(s);
    ASSERT_EQ(probe.cards.size(), 1u);
    const CardRecord& card = probe.cards[0];
    EXPECT_EQ(card.name, "card0");
    EXPECT_EQ(card.vendor_id, 0u);
    EXPECT_FALSE(card.pci_bus_id);
    EXPECT_EQ(card.driver, "panfrost");
    EXPECT_EQ(card.render_node, "renderD128");
    EXPECT_FALSE(card.discrete);
    EXPECT_FALSE(card.chosen);
    EXPECT_EQ(probe.facts.gpu_kind, GpuKind::None);
    EXPECT_EQ(fill_hw_facts(s).gpu_kind, GpuKind::None);
}

// Which node makes a card usable, as the kernel answers for this process.
class NodeRule : public MixedHost {
protected:
    void SetUp() override {
        if (!make_node(host_.root() / "probe-node", S_IFCHR, 1, 3)) {
            GTEST_SKIP() << "needs root to make device nodes (mknod: " << std::strerror(errno) << ")";
        }
    }
    fs::path dev() const { return host_.dev(); }
    // Whether card `index` is usable, asked in a child whose real and effective ids
    // are set first (the test's own stay as they are).
    bool usable_as(const char* name, uid_t real, uid_t effective) {
        CardRecord card = named(read_cards(host_.sources()), name);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setresgid(real, effective, 0) != 0 || ::setresuid(real, effective, 0) != 0) ::_exit(3);
            judge_card_nodes(card, host_.sources().drm_dir, host_.limit_sources());
            ::_exit(card.usable == true ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "child failed: " << status;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

TEST_F(NodeRule, Table) {
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* name;
        const char* card;
        const char* node;  // under dev/
        mode_t type;
        unsigned major_number, minor_number;
        mode_t mode;
        uid_t owner, real, effective;
        bool usable;
    };
    const Case cases[] = {
        {"the primary node", "card2", "dri/card2", S_IFCHR, 226, 2, 0600, 0, 0, 0, true},
        {"the render node alone", "card2", "dri/renderD130", S_IFCHR, 226, 130, 0600, 0, 0, 0, true},
        {"a render node with the primary node's numbers", "card2", "dri/renderD130", S_IFCHR, 226, 2, 0600, 0, 0, 0, false},
        {"a block device with the card's numbers", "card2", "dri/card2", S_IFBLK, 226, 2, 0600, 0, 0, 0, false},
        {"an AMD card has no NVIDIA node", "card2", "nvidia0", S_IFCHR, 195, 0, 0600, 0, 0, 0, false},
        {"readable, not writable", "card2", "dri/renderD130", S_IFCHR, 226, 130, 0400, kOther, kOther, kOther, false},
        {"readable and writable by its owner", "card2", "dri/renderD130", S_IFCHR, 226, 130, 0600, kOther, kOther,
         kOther, true},
        // Effective root, real other: the effective ids decide.
        {"the effective ids, not the real ones", "card2", "dri/card2", S_IFCHR, 226, 2, 0600, 0, kOther, 0, true},
        {"the real ids do not lend access", "card2", "dri/card2", S_IFCHR, 226, 2, 0600, 0, 0, kOther, false},
        {"another owner's node", "card2", "dri/card2", S_IFCHR, 226, 2, 0600, 0, kOther, kOther, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dev());
        const fs::path node = dev() / c.node;
        ASSERT_TRUE(make_node(node, c.type, c.major_number, c.minor_number, c.mode));
        ASSERT_EQ(::chown(node.c_str(), c.owner, c.owner), 0);
        EXPECT_EQ(usable_as(c.card, c.real, c.effective), c.usable);
    }
}

// A card of NVIDIA's driver needs nvidiactl and its own nvidia<minor>, both, as CUDA
// and the management library open them; its DRM nodes give no compute. A card of
// another driver for NVIDIA's GPUs (nouveau) keeps the DRM rule.
TEST_F(NodeRule, TheNvidiaDriverNeedsItsTwoNodes) {
    struct Node {
        const char* name;
        unsigned major_number, minor_number;
    };
    const Node control{"nvidiactl", 195, 255}, gpu{"nvidia0", 195, 0};
    struct Case {
        const char* name;
        std::vector<Node> nodes;
        bool usable;
    };
    const Case cases[] = {
        {"both nodes", {control, gpu}, true},
        {"the GPU's node alone", {gpu}, false},
        {"the control node alone", {control}, false},
        {"the DRM nodes alone (--device /dev/dri)", {{"dri/card0", 226, 0}, {"dri/renderD128", 226, 128}}, false},
        {"the GPU's node of another minor", {control, {"nvidia0", 195, 1}}, false},
        {"a control node of another minor", {{"nvidiactl", 195, 0}, gpu}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dev());
        for (const Node& node : c.nodes) {
            ASSERT_TRUE(make_node(dev() / node.name, S_IFCHR, node.major_number, node.minor_number));
        }
        EXPECT_EQ(usable_as("card0", 0, 0), c.usable);
    }
    // nouveau's compute is its DRM nodes.
    fs::remove_all(dev());
    ASSERT_TRUE(make_node(dev() / "dri" / "renderD128", S_IFCHR, 226, 128));
    fs::remove(host_.pci("card0") / "driver");
    fs::create_symlink("../../../bus/pci/drivers/nouveau", host_.pci("card0") / "driver");
    EXPECT_TRUE(usable_as("card0", 0, 0));
}

// Without a primary node, the render node alone changes the tier under limits.
TEST_F(NodeRule, ARenderNodeAloneCarriesTheTier) {
    NvmlStubEnv stub(kStub);
    ASSERT_TRUE(make_node(dev() / "dri" / "renderD130", S_IFCHR, 226, 130));
    const LimitedFacts probe = fill_limited_facts(host_.sources(), host_.limit_sources());
    ASSERT_EQ(probe.cards.size(), 4u);
    EXPECT_EQ(named(probe.cards, "card2").usable, true);
    EXPECT_TRUE(named(probe.cards, "card2").chosen);
    EXPECT_EQ(named(probe.cards, "card0").usable, false);
    EXPECT_EQ(named(probe.cards, "card0").unusable_reason,
              "no device node this process may read and write (" + dev().string() + "/nvidiactl, " + dev().string() +
                  "/nvidia0)");
    EXPECT_EQ(named(probe.cards, "card3").unusable_reason,
              "no device node this process may read and write (" + dev().string() + "/dri/card3)");
    EXPECT_EQ(probe.effective.gpu_kind, GpuKind::Discrete);
    EXPECT_EQ(probe.effective.vram_bytes, 16 * kGiB);
    EXPECT_EQ(probe.host.vram_bytes, 24 * kGiB);
    EXPECT_EQ(probe.totals.usable_cards, 1u);
    EXPECT_EQ(probe.totals.usable_vram_bytes, 16 * kGiB);
    EXPECT_TRUE(probe.totals.unknown_cards.empty());
}

// The runtimes' variables narrow what the nodes leave; what orvel cannot resolve is
// unknown, named, and counted in neither total.
TEST_F(NodeRule, VisibilityVariablesOverTheNodes) {
    NvmlStubEnv stub(kStub);
    ASSERT_TRUE(make_node(dev() / "nvidiactl", S_IFCHR, 195, 255));
    ASSERT_TRUE(make_node(dev() / "nvidia0", S_IFCHR, 195, 0));
    ASSERT_TRUE(make_node(dev() / "nvidia1", S_IFCHR, 195, 1));
    ASSERT_TRUE(make_node(dev() / "dri" / "renderD130", S_IFCHR, 226, 130));
    ASSERT_TRUE(make_node(dev() / "dri" / "card3", S_IFCHR, 226, 3));
    struct Case {
        const char* name;
        VisibilityVariables (*variables)();
        std::map<std::string, std::optional<bool>> usable;
        std::uint32_t usable_cards;
        std::uint64_t usable_vram;
        std::vector<std::string> unknown;
    };
    const Case cases[] = {
        {"none set", [] { return VisibilityVariables{}; },
         {{"card0", true}, {"card1", true}, {"card2", true}, {"card3", true}}, 4, 50 * kGiB, {}},
        {"CUDA's second card in bus order",
         [] { return VisibilityVariables{"1", "PCI_BUS_ID", std::nullopt, std::nullopt}; },
         // HIP reads CUDA's variable where its own is unset, as some of its releases do.
         {{"card0", false}, {"card1", true}, {"card2", std::nullopt}, {"card3", true}}, 2, 24 * kGiB, {"card2"}},
        {"an index among cards of two models, the order unset",
         [] { return VisibilityVariables{"0", std::nullopt, std::nullopt, std::nullopt}; },
         {{"card0", std::nullopt}, {"card1", std::nullopt}, {"card2", true}, {"card3", true}}, 2, 16 * kGiB,
         {"card0", "card1"}},
        {"a UUID needs no order, and ROCm's none",
         [] { return VisibilityVariables{"GPU-bbbb", std::nullopt, "-1", std::nullopt}; },
         {{"card0", false}, {"card1", true}, {"card2", false}, {"card3", true}}, 2, 24 * kGiB, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LimitSources sources = host_.limit_sources();
        sources.visibility_variables = c.variables;
        const LimitedFacts probe = fill_limited_facts(host_.sources(), sources);
        std::map<std::string, std::optional<bool>> usable;
        for (const CardRecord& card : probe.cards) {
            usable[card.name] = card.usable;
            if (card.usable == true) {
                EXPECT_EQ(card.unusable_reason, "") << card.name;
            } else {
                EXPECT_NE(card.unusable_reason, "") << card.name;
            }
        }
        EXPECT_EQ(usable, c.usable);
        EXPECT_EQ(probe.totals.usable_cards, c.usable_cards);
        EXPECT_EQ(probe.totals.usable_vram_bytes, c.usable_vram);
        EXPECT_EQ(probe.totals.unknown_cards, c.unknown);
    }
    LimitSources hidden = host_.limit_sources();
    hidden.visibility_variables = [] { return VisibilityVariables{"", std::nullopt, std::nullopt, std::nullopt}; };
    const LimitedFacts probe = fill_limited_facts(host_.sources(), hidden);
    EXPECT_EQ(named(probe.cards, "card0").unusable_reason.find("hidden by CUDA_VISIBLE_DEVICES"), 0u);
    // Only the cards left carry the tier: the AMD card.
    EXPECT_TRUE(named(probe.cards, "card2").chosen);
    EXPECT_EQ(probe.effective.vram_bytes, 16 * kGiB);
}

// A runtime numbers only the cards it opens: CUDA those of NVIDIA's driver whose two
// nodes are open, ROCm those whose render node is; a card no node opens stays so
// whatever a variable says.
TEST_F(NodeRule, WhatEachRuntimeCounts) {
    NvmlStubEnv stub(kStub);
    struct Node {
        const char* name;
        unsigned major_number, minor_number;
    };
    struct Case {
        const char* name;
        bool nouveau;  // card0 bound to nouveau
        std::vector<Node> nodes;
        VisibilityVariables variables;
        std::optional<bool> card0, card1, card2;
        const char* card2_render_dev = "226:130\n";  // the render node's numbers as sysfs gives them
    };
    const Case cases[] = {
        {"a nouveau card is none of CUDA's", true,
         {{"nvidiactl", 195, 255}, {"nvidia1", 195, 1}, {"dri/renderD128", 226, 128}},
         {"0", std::nullopt, "-1", std::nullopt}, true, true, false},
        {"an AMD card without its render node is none of ROCm's", false, {{"dri/card2", 226, 2}},
         {"-1", std::nullopt, "1", std::nullopt}, false, false, true},
        // ROCm's thunk opens the render node by its minor; the card's own rule asks sysfs.
        {"a render node whose numbers sysfs does not give", false, {{"dri/renderD130", 226, 130}},
         {"-1", std::nullopt, ",0", std::nullopt}, false, false, false, "226:2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dev());
        for (const Node& node : c.nodes) {
            ASSERT_TRUE(make_node(dev() / node.name, S_IFCHR, node.major_number, node.minor_number));
        }
        fs::remove(host_.pci("card0") / "driver");
        fs::create_symlink(std::string("../../../bus/pci/drivers/") + (c.nouveau ? "nouveau" : "nvidia"),
                           host_.pci("card0") / "driver");
        write_file(host_.pci("card2") / "drm" / "renderD130" / "dev", c.card2_render_dev);
        static VisibilityVariables variables;
        variables = c.variables;
        LimitSources sources = host_.limit_sources();
        sources.visibility_variables = [] { return variables; };
        const LimitedFacts probe = fill_limited_facts(host_.sources(), sources);
        EXPECT_EQ(named(probe.cards, "card0").usable, c.card0) << named(probe.cards, "card0").unusable_reason;
        EXPECT_EQ(named(probe.cards, "card1").usable, c.card1) << named(probe.cards, "card1").unusable_reason;
        EXPECT_EQ(named(probe.cards, "card2").usable, c.card2) << named(probe.cards, "card2").unusable_reason;
    }
}

// A container given one GPU (docker --gpus device=1, a Kubernetes GPU pod): sysfs lists
// every card, /dev holds nvidiactl and that GPU's node, and CUDA calls it device 0.
// `--device /dev/dri` adds the DRM nodes, which give an NVIDIA card no compute.
TEST_F(NodeRule, AContainerGivenOneGpu) {
    ASSERT_TRUE(make_node(dev() / "nvidiactl", S_IFCHR, 195, 255));
    ASSERT_TRUE(make_node(dev() / "nvidia1", S_IFCHR, 195, 1));
    ASSERT_TRUE(make_node(dev() / "dri" / "renderD128", S_IFCHR, 226, 128));
    ASSERT_TRUE(make_node(dev() / "dri" / "renderD129", S_IFCHR, 226, 129));
    // The library in the container sees its one GPU; the other card's UUID is unknown.
    fs::remove_all(host_.nvidia_dir() / "0000:00:02.0");
    NvmlStubEnv stub("totals=25769803776;bus_ids=00000000:00:03.0;uuids=GPU-bbbb-1;minors=1");
    struct Case {
        const char* cuda_visible_devices;
        std::optional<bool> card1;
        const char* card1_reason;
    };
    const Case cases[] = {
        {nullptr, true, ""},
        {"0", true, ""},
        {"1", false, "hidden by CUDA_VISIBLE_DEVICES (its list ends at \"1\")"},
        {"GPU-bbbb-1", true, ""},
        {"GPU-aaaa", false, "hidden by CUDA_VISIBLE_DEVICES (its list ends at \"GPU-aaaa\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cuda_visible_devices ? c.cuda_visible_devices : "unset");
        static const char* value;
        value = c.cuda_visible_devices;
        LimitSources sources = host_.limit_sources();
        sources.visibility_variables = [] {
            VisibilityVariables variables;
            if (value) variables.cuda_visible_devices = value;
            variables.rocr_visible_devices = "-1";  // the AMD card is none of this test's business
            return variables;
        };
        const LimitedFacts probe = fill_limited_facts(host_.sources(), sources);
        EXPECT_EQ(named(probe.cards, "card1").usable, c.card1);
        EXPECT_EQ(named(probe.cards, "card1").unusable_reason, c.card1_reason);
        // The other card is not this process's whatever the variable says: its node is not there.
        EXPECT_EQ(named(probe.cards, "card0").usable, false);
        EXPECT_EQ(named(probe.cards, "card0").unusable_reason.rfind("no device node", 0), 0u)
            << named(probe.cards, "card0").unusable_reason;
        EXPECT_EQ(named(probe.cards, "card1").chosen, c.card1 == true);
        // CUDA numbers the one GPU it can open 0, whatever the host's order.
        EXPECT_EQ(named(probe.cards, "card1").runtime_index, c.card1 == true ? std::optional<unsigned>(0) : std::nullopt);
        EXPECT_FALSE(named(probe.cards, "card0").runtime_index);
    }
}

// The driver's information file of a GPU not yet initialised holds a placeholder UUID;
// the library's, read once it initialised the GPU, is the card's.
TEST_F(NodeRule, ThePlaceholderUuidGivesWayToTheLibrarys) {
    ASSERT_TRUE(make_node(dev() / "nvidiactl", S_IFCHR, 195, 255));
    ASSERT_TRUE(make_node(dev() / "nvidia0", S_IFCHR, 195, 0));
    ASSERT_TRUE(make_node(dev() / "nvidia1", S_IFCHR, 195, 1));
    write_file(host_.nvidia_dir() / "0000:00:02.0" / "information",
               "GPU UUID: \t GPU-" + std::string(8, '?') + "-" + std::string(4, '?') + "-" + std::string(4, '?') +
                   "-" + std::string(4, '?') + "-" + std::string(12, '?') + "\nDevice Minor: \t 0\n");
    NvmlStubEnv stub(kStub);
    LimitSources sources = host_.limit_sources();
    sources.visibility_variables = [] {
        return VisibilityVariables{"GPU-aaaa-0", std::nullopt, std::nullopt, std::nullopt};
    };
    const LimitedFacts probe = fill_limited_facts(host_.sources(), sources);
    EXPECT_EQ(named(probe.cards, "card0").uuid, "GPU-aaaa-0");
    EXPECT_EQ(named(probe.cards, "card0").usable, true);
    EXPECT_EQ(named(probe.cards, "card1").usable, false);
}

// Two AMD cards, the KFD topology numbering card1 after card0, and a container given
// card1's render node only: ROCm's thunk leaves out the GPU nodes it cannot open, and
// those whose properties the kernel refuses, so card1 is its device 0.
TEST(RocmNumbering, TheNodesTheThunkCanOpen) {
    const orvel_test::TempDir root("orvel-rocm");
    if (!make_node(root.path() / "probe-node", S_IFCHR, 1, 3)) {
        GTEST_SKIP() << "needs root to make device nodes (mknod: " << std::strerror(errno) << ")";
    }
    SysfsTree sysfs;
    sysfs.add_card("card0", {"0x1002\n", "0x744c\n", "25769803776\n"});
    sysfs.add_card("card1", {"0x1002\n", "0x744c\n", "25769803776\n"});
    for (int i = 0; i < 2; ++i) {
        const std::string card = "card" + std::to_string(i), render = "renderD" + std::to_string(128 + i);
        sysfs.add_render_node(card, 128 + i);
        write_file(sysfs.drm_dir() / card / "dev", "226:" + std::to_string(i) + "\n");
        write_file(sysfs.pci_dir(card) / "drm" / render / "dev", "226:" + std::to_string(128 + i) + "\n");
    }
    const fs::path nodes = root.path() / "kfd";
    write_file(nodes / "0" / "properties", "cpu_cores_count 16\nsimd_count 0\n");
    write_file(nodes / "1" / "properties", "simd_count 256\ndrm_render_minor 128\nunique_id 17\n");
    write_file(nodes / "2" / "properties", "simd_count 256\ndrm_render_minor 129\nunique_id 18\n");
    ASSERT_TRUE(make_node(root.path() / "dev" / "dri" / "renderD129", S_IFCHR, 226, 129));
    ProbeSources probe_sources;
    probe_sources.drm_dir = sysfs.drm_dir().string();
    probe_sources.cpuinfo = (root.path() / "no-cpuinfo").string();
    LimitSources sources;
    sources.proc_cgroup = (root.path() / "no-cgroup").string();
    sources.mountinfo = (root.path() / "no-mountinfo").string();
    sources.dev_dir = (root.path() / "dev").string();
    sources.kfd_nodes_dir = nodes.string();
    sources.visibility_variables = [] { return VisibilityVariables{std::nullopt, std::nullopt, "0", std::nullopt}; };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::optional<bool> card1;
    };
    const Case cases[] = {
        {"card0's render node is not there", [] {}, true},
        // Under a device cgroup the kernel refuses a denied GPU's properties; a FIFO
        // stands in for a file that cannot be read.
        {"a GPU node whose properties cannot be read",
         [&nodes] {
             fs::create_directories(nodes / "3");
             ASSERT_EQ(::mkfifo((nodes / "3" / "properties").c_str(), 0600), 0);
         },
         true},
        // (One that is there but cannot be listed, as root never finds it, leaves the
        // numbering unknown: the rule table shows it.)
        {"no topology: the cards it may open, in bus order",
         [&nodes] {
             fs::remove_all(nodes);
             write_file(nodes, "");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const LimitedFacts probe = fill_limited_facts(probe_sources, sources);
        EXPECT_EQ(named(probe.cards, "card1").usable, c.card1) << named(probe.cards, "card1").unusable_reason;
        // The thunk's device 0, with the id ROCR_VISIBLE_DEVICES takes, from its KFD node.
        EXPECT_EQ(named(probe.cards, "card1").runtime_index, 0u);
        EXPECT_EQ(named(probe.cards, "card1").rocm_uuid,
                  fs::is_directory(nodes) ? std::optional<std::string>("GPU-0000000000000012") : std::nullopt);
        // A card no node opens is not usable whatever the variable says, never unknown.
        EXPECT_EQ(named(probe.cards, "card0").usable, false);
        EXPECT_EQ(named(probe.cards, "card0").unusable_reason.rfind("no device node", 0), 0u);
    }
}

TEST(CardTotals, CountOnlyTheKnownUsable) {
    std::vector<CardRecord> cards(4);
    const char* names[] = {"card0", "card1", "card2", "card3"};
    for (std::size_t i = 0; i < cards.size(); ++i) cards[i].name = names[i];
    cards[0].usable = true, cards[0].discrete = true, cards[0].memory_bytes = 8 * kGiB;
    cards[1].usable = true, cards[1].discrete = false, cards[1].memory_bytes = 1 * kGiB;  // integrated
    cards[2].usable = false, cards[2].discrete = true, cards[2].memory_bytes = 16 * kGiB;
    cards[3].discrete = true, cards[3].memory_bytes = 24 * kGiB;  // unknown
    const CardTotals totals = card_totals(cards);
    EXPECT_EQ(totals.usable_cards, 2u);
    EXPECT_EQ(totals.usable_vram_bytes, 8 * kGiB);
    EXPECT_EQ(totals.unknown_cards, std::vector<std::string>{"card3"});

    // Two DRM cards of one PCI function are one device.
    cards[0].pci_bus_id = cards[1].pci_bus_id = "0000:01:00.0";
    cards[1].discrete = true;
    EXPECT_EQ(card_totals(cards).usable_cards, 1u);
    EXPECT_EQ(card_totals(cards).usable_vram_bytes, 8 * kGiB);
}

// A GPU in MIG mode counts the memory of its usable MIG devices' GPU instances, each
// once: compute instances of one GPU instance share its memory. A MIG device of unknown
// use is named under its GPU.
TEST(CardTotals, MigDevicesByGpuInstance) {
    CardRecord gpu;
    gpu.name = "nvidia0";
    gpu.usable = true, gpu.discrete = true, gpu.memory_bytes = 80 * kGiB, gpu.mig_mode = true;
    auto device = [](const char* uuid, std::uint32_t gi, std::uint32_t ci, std::uint64_t gib, std::optional<bool> usable) {
        MigRecord out;
        if (uuid != nullptr) out.uuid = uuid;
        out.gpu_instance_id = gi, out.compute_instance_id = ci, out.memory_bytes = gib * kGiB, out.usable = usable;
        return out;
    };
    gpu.mig = {device("MIG-a", 1, 0, 40, true), device("MIG-b", 1, 1, 40, true), device("MIG-c", 2, 0, 20, true),
               device("MIG-d", 3, 0, 10, false), device(nullptr, 4, 0, 10, std::nullopt),
               device("MIG-f", 5, 0, 10, std::nullopt)};
    const CardTotals totals = card_totals({gpu});
    EXPECT_EQ(totals.usable_cards, 1u);
    EXPECT_EQ(totals.usable_vram_bytes, 60 * kGiB);
    EXPECT_EQ(totals.unknown_cards, (std::vector<std::string>{"nvidia0/gi4/ci0", "nvidia0/MIG-f"}));
}

}  // namespace
