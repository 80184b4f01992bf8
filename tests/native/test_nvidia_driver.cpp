// GPUs that NVIDIA's driver has bound without a DRM card (no nvidia-drm): found in the
// driver's PCI list, counted by the tier, listed by the inventory, judged by their node.
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../nvml_stub/stub_env.hpp"
#include "probe/gpu/gpu_select.hpp"
#include "probe/inventory.hpp"
#include "probe/access/cards.hpp"
#include "probe/access/mig_access.hpp"
#include "probe/devices.hpp"
#include "probe/within_limits.hpp"
#include "probe/gpu/nvml.hpp"
#include "sysfs_tree.hpp"

namespace fs = std::filesystem;
using orvel_test::NvmlStubEnv;
using orvel_test::SysfsTree;

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t k80GiB = 80 * kGiB;

std::string information(unsigned minor, bool excluded = false) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "Model: \t\t NVIDIA H100 80GB HBM3\nIRQ:   \t\t 0\nGPU UUID: \t GPU-h100-%u\n"
                  "Video BIOS: \t 96.00.74.00.01\nBus Type: \t PCIe\nDMA Size: \t 52 bits\n"
                  "DMA Mask: \t 0xfffffffffffff\nBus Location: \t 0000:00:00.0\nDevice Minor: \t %u\n"
                  "GPU Excluded:\t %s\n",
                  minor, minor, excluded ? "Yes" : "No");
    return text;
}

// The stub's settings for `count` 80 GiB devices at the given bus ids, minors 0 up.
std::string eighty_gib_devices(const std::vector<std::string>& bus_ids) {
    std::string totals, ids, minors;
    for (std::size_t i = 0; i < bus_ids.size(); ++i) {
        const char* comma = i == 0 ? "" : ",";
        totals += comma + std::to_string(k80GiB);
        ids += comma + ("0000" + bus_ids[i]);
        minors += comma + std::to_string(i);
    }
    return "totals=" + totals + ";bus_ids=" + ids + ";minors=" + minors;
}

// An ASPEED BMC's card beside eight H100s bound to NVIDIA's driver without nvidia-drm,
// added out of bus order.
struct EightGpuNode {
    EightGpuNode() {
        tree.add_card("card0", {"0x1a03\n", "0x2000\n"});
        const std::vector<std::size_t> order = {5, 0, 7, 2, 4, 1, 6, 3};
        for (const std::size_t i : order) {
            tree.add_driver_gpu(bus_ids[i], {"0x10de\n", "0x2330\n"});
            tree.add_nvidia_information(bus_ids[i], information(static_cast<unsigned>(i)));
        }
    }
    SysfsTree tree;
    const std::vector<std::string> bus_ids = {"0000:18:00.0", "0000:2a:00.0", "0000:3a:00.0", "0000:5d:00.0",
                                              "0000:9a:00.0", "0000:ab:00.0", "0000:ba:00.0", "0000:db:00.0"};
};

// /dev/nvidiactl, /dev/nvidia0 to /dev/nvidia<count - 1> and an empty nvidia-caps/ under
// `dev`; false when device nodes cannot be made here.
bool make_gpu_nodes(const fs::path& dev, unsigned count) {
    fs::create_directories(dev / "nvidia-caps");
    if (::mknod((dev / "nvidiactl").c_str(), S_IFCHR | 0600, makedev(kNvidiaMajor, kNvidiaControlMinor)) != 0) {
        return false;
    }
    for (unsigned minor = 0; minor < count; ++minor) {
        const fs::path node = dev / ("nvidia" + std::to_string(minor));
        if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(kNvidiaMajor, minor)) != 0) return false;
    }
    return true;
}

// The view's sources under `root`: no cgroup, the tree's dev/, no variables set, the
// driver's capability files under capabilities/ and /proc/devices as proc-devices.
LimitSources tree_limits(const fs::path& root) {
    LimitSources limits;
    limits.proc_cgroup = (root / "no-cgroup").string();
    limits.mountinfo = (root / "no-mountinfo").string();
    limits.dev_dir = (root / "dev").string();
    limits.visibility_variables = [] { return VisibilityVariables{}; };
    limits.kfd_nodes_dir = (root / "no-kfd").string();
    limits.nvidia_capabilities_dir = (root / "capabilities").string();
    limits.proc_devices = (root / "proc-devices").string();
    return limits;
}

}  // namespace

TEST(DriverGpus, EightWithoutDrmGiveTheTierAndTheInventory) {
    const EightGpuNode node;
    NvmlStubEnv stub(eighty_gib_devices(node.bus_ids));
    const ProbeSources sources = node.tree.sources(ORVEL_NVML_STUB_FULL);

    const HwFacts facts = fill_hw_facts(sources);
    EXPECT_EQ(facts.gpu_kind, GpuKind::Discrete);
    EXPECT_TRUE(facts.has_discrete_gpu);
    EXPECT_EQ(facts.vram_bytes, k80GiB);

    const CardsProbe probe = fill_cards_probe(sources);
    EXPECT_EQ(probe.facts.vram_bytes, k80GiB);
    ASSERT_EQ(probe.cards.size(), 9u);
    EXPECT_EQ(probe.cards[0].name, "card0");
    EXPECT_EQ(probe.cards[0].found_by, FoundBy::Drm);
    EXPECT_FALSE(probe.cards[0].chosen);
    for (std::size_t i = 0; i < 8; ++i) {
        const CardRecord& card = probe.cards[i + 1];
        SCOPED_TRACE(card.name);
        EXPECT_EQ(card.name, "nvidia" + std::to_string(i));
        EXPECT_EQ(card.found_by, FoundBy::Pci);
        EXPECT_EQ(card.pci_bus_id, node.bus_ids[i]);
        EXPECT_EQ(card.vendor_id, 0x10deu);
        EXPECT_EQ(card.device_id, 0x2330u);
        EXPECT_EQ(card.driver, "nvidia");
        EXPECT_FALSE(card.render_node);
        EXPECT_TRUE(card.discrete);
        EXPECT_EQ(card.memory_bytes, k80GiB);
        EXPECT_EQ(card.memory_source, MemorySource::Nvml);
        EXPECT_EQ(card.uuid, "GPU-h100-" + std::to_string(i));
        EXPECT_EQ(card.minor, i);
        EXPECT_EQ(card.chosen, i == 0);
    }
}

// A GPU that DRM lists is the DRM scan's alone, though the driver lists it too.
TEST(DriverGpus, ListedOnceWhenDrmHasIt) {
    SysfsTree tree;
    tree.add_card("card0", {"0x10de\n", "0x2204\n"});  // 0000:00:02.0
    tree.bind_card("card0");
    tree.add_nvidia_information("0000:00:02.0", information(0));
    tree.add_driver_gpu("0000:41:00.0", {"0x10de\n", "0x2684\n"});
    tree.add_nvidia_information("0000:41:00.0", information(1));
    NvmlStubEnv stub("totals=10737418240,25769803776;bus_ids=00000000:00:02.0,00000000:41:00.0");
    const ProbeSources sources = tree.sources(ORVEL_NVML_STUB_FULL);

    EXPECT_EQ(graphics_candidates(sources).size(), 2u);
    EXPECT_EQ(fill_hw_facts(sources).vram_bytes, 24 * kGiB);
    const std::vector<CardRecord> cards = read_cards(sources);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].name, "card0");
    EXPECT_EQ(cards[0].found_by, FoundBy::Drm);
    EXPECT_EQ(cards[0].memory_bytes, 10 * kGiB);
    EXPECT_EQ(cards[1].name, "nvidia1");
    EXPECT_EQ(cards[1].found_by, FoundBy::Pci);
    EXPECT_EQ(cards[1].memory_bytes, 24 * kGiB);
}

// A GPU given to a virtual machine (vfio-pci) is not this host's; one the driver
// excludes is listed but never carries the tier.
TEST(DriverGpus, VfioBoundIsNotListedAndExcludedIsNotChosen) {
    SysfsTree tree;
    tree.add_card("card0", {"0x8086\n", "0x4680\n"});
    tree.add_driver_gpu("0000:17:00.0", {"0x10de\n", "0x2330\n"}, "vfio-pci");
    tree.add_driver_gpu("0000:65:00.0", {"0x10de\n", "0x2330\n"});
    tree.add_nvidia_information("0000:65:00.0", information(3, true));
    NvmlStubEnv stub("totals=");
    const ProbeSources sources = tree.sources(ORVEL_NVML_STUB_FULL);

    const HwFacts facts = fill_hw_facts(sources);
    EXPECT_EQ(facts.gpu_kind, GpuKind::Integrated);
    EXPECT_FALSE(facts.has_discrete_gpu);
    const std::vector<CardRecord> cards = read_cards(sources);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_TRUE(cards[0].chosen);
    EXPECT_EQ(cards[1].name, "nvidia3");
    EXPECT_TRUE(cards[1].excluded);
    EXPECT_FALSE(cards[1].chosen);
}

// What the driver's directory holds besides bus id links, and links that lead nowhere
// or to a device without a vendor, list nothing and fail nothing; an information file of
// junk leaves the GPU named by its bus id.
TEST(DriverGpus, OddEntriesListNothing) {
    SysfsTree tree;
    tree.add_driver_gpu("0000:01:00.0", {"0x10de\n", "0x2330\n"});
    tree.add_nvidia_information("0000:01:00.0", "\x01\x02 junk\nDevice Minor: lots\nGPU UUID: none\n");
    const std::string driver = "bus/pci/drivers/nvidia/";
    tree.add_file(driver + "bind", "");
    tree.add_file(driver + "new_id", "");
    tree.add_link(driver + "module", "../../../../module/nvidia");
    tree.add_file(driver + "0000:02:00.0", "a plain file named by a bus id\n");
    fs::create_directories(tree.root() / driver / "0000:03:00.0");  // a directory, not a link
    tree.add_link(driver + "0000:04:00.0", "../../../../devices/pci0000:00/0000:04:00.0");  // dangling
    tree.add_driver_gpu("0000:05:00.0", {std::nullopt, "0x2330\n"});                    // no vendor
    tree.add_driver_gpu("0000:06:00.0", {"junk\n", "0x2330\n"});
    tree.add_driver_gpu("0000:07:00.0", {"0x0000\n", "0x2330\n"});
    tree.add_link(driver + "0000:08:00.0", "0000:08:00.0");  // loops
    NvmlStubEnv stub("totals=");
    const std::vector<CardRecord> cards = read_cards(tree.sources(ORVEL_NVML_STUB_FULL));
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].name, "0000:01:00.0");
    EXPECT_FALSE(cards[0].minor);
    EXPECT_FALSE(cards[0].uuid);
    EXPECT_TRUE(cards[0].chosen);
}

// Under limits a GPU of the driver's list is usable by /dev/nvidia<minor> with
// /dev/nvidiactl, as an NVIDIA DRM card is: it needs both. One the driver excludes is
// never usable.
TEST(DriverGpus, UsableByTheirNode) {
    SysfsTree tree;
    for (unsigned minor = 0; minor < 3; ++minor) {
        const std::string bus_id = "0000:0" + std::to_string(minor + 1) + ":00.0";
        tree.add_driver_gpu(bus_id, {"0x10de\n", "0x2330\n"});
        tree.add_nvidia_information(bus_id, information(minor, minor == 2));
    }
    const fs::path dev = tree.root() / "dev";
    fs::create_directories(dev);
    if (::mknod((dev / "nvidia0").c_str(), S_IFCHR | 0600, makedev(kNvidiaMajor, 0)) != 0) {
        GTEST_SKIP() << "needs root to make device nodes (mknod: " << std::strerror(errno) << ")";
    }
    ::mknod((dev / "nvidia2").c_str(), S_IFCHR | 0600, makedev(kNvidiaMajor, 2));
    NvmlStubEnv stub("totals=85899345920,85899345920,85899345920;"
                     "bus_ids=00000000:01:00.0,00000000:02:00.0,00000000:03:00.0");
    const LimitSources limits = tree_limits(tree.root());

    // Without the control node no GPU of the driver is CUDA's.
    const LimitedFacts uncontrolled = fill_limited_facts(tree.sources(ORVEL_NVML_STUB_FULL), limits);
    ASSERT_EQ(uncontrolled.cards.size(), 3u);
    EXPECT_EQ(uncontrolled.cards[0].usable, false);
    EXPECT_EQ(uncontrolled.cards[0].unusable_reason,
              std::string(kNoDeviceNode) + " this process may read and write (" + (dev / "nvidiactl").string() +
                  "): a card of the nvidia driver needs both " + (dev / "nvidiactl").string() + " and " +
                  (dev / "nvidia0").string());
    EXPECT_EQ(uncontrolled.totals.usable_vram_bytes, 0u);

    ::mknod((dev / "nvidiactl").c_str(), S_IFCHR | 0600, makedev(kNvidiaMajor, kNvidiaControlMinor));

    const LimitedFacts within = fill_limited_facts(tree.sources(ORVEL_NVML_STUB_FULL), limits);
    ASSERT_EQ(within.cards.size(), 3u);
    EXPECT_EQ(within.cards[0].usable, true);
    EXPECT_TRUE(within.cards[0].chosen);
    EXPECT_EQ(within.cards[1].usable, false);
    EXPECT_EQ(within.cards[1].unusable_reason, std::string(kNoDeviceNode) + " this process may read and write (" +
                                                   (dev / "nvidia1").string() + "): a card of the nvidia driver needs both " +
                                                   (dev / "nvidiactl").string() + " and " + (dev / "nvidia1").string());
    EXPECT_EQ(within.cards[2].usable, false);
    EXPECT_EQ(within.cards[2].unusable_reason, kExcludedByDriver);
    EXPECT_EQ(within.totals.usable_cards, 1u);
    EXPECT_EQ(within.totals.usable_vram_bytes, k80GiB);
    EXPECT_EQ(within.effective.vram_bytes, k80GiB);
}

namespace {

// Two H100s in MIG mode and one not, all bound to the driver without DRM cards.
struct MigNode {
    MigNode() {
        for (unsigned minor = 0; minor < 3; ++minor) {
            tree.add_driver_gpu(bus_ids[minor], {"0x10de\n", "0x2330\n"});
            tree.add_nvidia_information(bus_ids[minor], information(minor));
        }
    }
    SysfsTree tree;
    const std::vector<std::string> bus_ids = {"0000:01:00.0", "0000:02:00.0", "0000:03:00.0"};
};

constexpr const char* kMigStub =
    "totals=85899345920,85899345920,85899345920;bus_ids=00000000:01:00.0,00000000:02:00.0,00000000:03:00.0;"
    "minors=0,1,2;mig_modes=1,1,0;mig_slots=7,7,7;"
    "mig0=0/MIG-aaaa-0/1/0/1g.10gb/10737418240/1073741824,3/MIG-aaaa-3/2/0/3g.40gb/42949672960/0,"
    "5/MIG-aaaa-5//0/1g.10gb/10737418240/0;"
    "mig1=2/!,4/MIG-bbbb-4/5/0/7g.80gb/85899345920/0";

}  // namespace

// Each GPU in MIG mode lists its MIG devices in slot order; an empty slot gives none, a
// failed call gives its field alone a null, a failed handle that device alone nulls.
TEST(MigDevices, ListedUnderTheirGpu) {
    const MigNode node;
    NvmlStubEnv stub(kMigStub);
    const std::vector<CardRecord> cards = read_cards(node.tree.sources(ORVEL_NVML_STUB_FULL));
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].mig_mode, true);
    ASSERT_EQ(cards[0].mig.size(), 3u);
    const MigRecord& first = cards[0].mig[0];
    EXPECT_EQ(first.uuid, "MIG-aaaa-0");
    EXPECT_EQ(first.gpu_instance_id, 1u);
    EXPECT_EQ(first.compute_instance_id, 0u);
    EXPECT_EQ(first.profile, "1g.10gb");
    EXPECT_EQ(first.memory_bytes, 10 * kGiB);
    EXPECT_EQ(first.memory_used_bytes, 1 * kGiB);
    EXPECT_EQ(cards[0].mig[1].profile, "3g.40gb");
    EXPECT_EQ(cards[0].mig[2].uuid, "MIG-aaaa-5");
    EXPECT_FALSE(cards[0].mig[2].gpu_instance_id);
    EXPECT_EQ(cards[0].mig[2].memory_bytes, 10 * kGiB);

    EXPECT_EQ(cards[1].mig_mode, true);
    ASSERT_EQ(cards[1].mig.size(), 2u);
    EXPECT_FALSE(cards[1].mig[0].uuid);
    EXPECT_FALSE(cards[1].mig[0].memory_bytes);
    EXPECT_EQ(cards[1].mig[1].uuid, "MIG-bbbb-4");

    EXPECT_EQ(cards[2].mig_mode, false);
    EXPECT_TRUE(cards[2].mig.empty());
    // The whole GPUs keep their memory.
    for (const CardRecord& card : cards) EXPECT_EQ(card.memory_bytes, k80GiB) << card.name;
}

// Where the library cannot tell: MIG calls missing from an older library, a failed mode
// query, a slot count past any sane bound. None of them fails the call or the memory.
TEST(MigDevices, WhatTheLibraryCannotTell) {
    struct Case {
        const char* what;
        const char* library;
        std::string stub;
        std::optional<bool> mode;
        std::size_t devices;
    };
    const std::string base = "totals=85899345920;bus_ids=00000000:01:00.0;minors=0;";
    const Case cases[] = {
        {"a library older than MIG", ORVEL_NVML_STUB_NO_MIG, base + "mig_modes=1;mig_slots=7;mig0=0/MIG-a/1/0/1g.10gb/1/0",
         std::nullopt, 0},
        {"the mode query fails", ORVEL_NVML_STUB_FULL, base + "mig_modes=-", std::nullopt, 0},
        {"the slot count fails", ORVEL_NVML_STUB_FULL, base + "mig_modes=1", true, 0},
        {"a slot count past any bound", ORVEL_NVML_STUB_FULL,
         base + "mig_modes=1;mig_slots=4000000000;mig0=1/MIG-a/1/0/1g.10gb/10737418240/0", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SysfsTree tree;
        tree.add_driver_gpu("0000:01:00.0", {"0x10de\n", "0x2330\n"});
        NvmlStubEnv stub(c.stub);
        const std::vector<CardRecord> cards = read_cards(tree.sources(c.library));
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(cards[0].memory_bytes, k80GiB);
        EXPECT_EQ(cards[0].mig_mode, c.mode);
        EXPECT_EQ(cards[0].mig.size(), c.devices);
    }
    EXPECT_EQ(mig_profile("NVIDIA A100-SXM4-80GB MIG 1g.10gb"), "1g.10gb");
    EXPECT_EQ(mig_profile("NVIDIA H100 80GB HBM3 MIG 1c.2g.20gb"), "1c.2g.20gb");
    EXPECT_FALSE(mig_profile("NVIDIA H100 80GB HBM3"));
}

// Under limits a MIG device is usable when this process may read both of its capability
// nodes, besides its GPU's node; without the capability files its use is unknown. The
// totals count the usable MIG devices' memory, and the tier rests on the largest one.
TEST(MigDevices, UsableByTheirCapabilityNodes) {
    const MigNode node;
    const fs::path root = node.tree.root();
    const fs::path dev = root / "dev";
    if (!make_gpu_nodes(dev, 2)) GTEST_SKIP() << "needs root to make device nodes: " << std::strerror(errno);
    // GPU 0: gi1/ci0 (slot 0) has both nodes; gi2/ci0 (slot 3) its files but no nodes; slot
    // 5 has no GPU instance id. GPU 1 has no capability files at all.
    const fs::path caps = root / "capabilities" / "gpu0" / "mig";
    auto access = [](unsigned minor) {
        return "DeviceFileMinor: " + std::to_string(minor) + "\nDeviceFileMode: 292\nDeviceFileModify: 1\n";
    };
    fs::create_directories(caps / "gi1" / "ci0");
    fs::create_directories(caps / "gi2" / "ci0");
    std::ofstream(caps / "gi1" / "access") << access(12);
    std::ofstream(caps / "gi1" / "ci0" / "access") << access(13);
    std::ofstream(caps / "gi2" / "access") << access(21);
    std::ofstream(caps / "gi2" / "ci0" / "access") << "junk\n";
    ::mknod((dev / "nvidia-caps" / "nvidia-cap12").c_str(), S_IFCHR | 0400, makedev(235, 12));
    ::mknod((dev / "nvidia-caps" / "nvidia-cap13").c_str(), S_IFCHR | 0400, makedev(235, 13));
    std::ofstream(root / "proc-devices") << "Character devices:\n  1 mem\n195 nvidia\n235 nvidia-caps\n\n"
                                       "Block devices:\n  8 sd\n";
    NvmlStubEnv stub(kMigStub);
    const LimitSources limits = tree_limits(root);

    const LimitedFacts within = fill_limited_facts(node.tree.sources(ORVEL_NVML_STUB_FULL), limits);
    ASSERT_EQ(within.cards.size(), 3u);
    const std::vector<MigRecord>& first = within.cards[0].mig;
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].usable, true) << first[0].unusable_reason << " / card: " << within.cards[0].unusable_reason;
    EXPECT_EQ(first[1].usable, std::nullopt);
    EXPECT_NE(first[1].unusable_reason.find("gi2/ci0/access"), std::string::npos) << first[1].unusable_reason;
    EXPECT_EQ(first[2].usable, std::nullopt);
    const std::vector<MigRecord>& second = within.cards[1].mig;
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1].usable, std::nullopt);
    EXPECT_EQ(within.cards[2].usable, false);  // no /dev/nvidia2

    EXPECT_EQ(within.totals.usable_vram_bytes, 10 * kGiB);
    EXPECT_EQ(within.totals.largest_usable_vram_bytes, 10 * kGiB);
    // A usable GPU's MIG devices of unknown use are named, by uuid where it is known.
    EXPECT_EQ(within.totals.unknown_cards,
              (std::vector<std::string>{"MIG-aaaa-3", "MIG-aaaa-5", "nvidia1 MIG device 0", "MIG-bbbb-4"}));
    EXPECT_EQ(within.host.vram_bytes, k80GiB);
    EXPECT_EQ(within.effective.vram_bytes, 10 * kGiB);
    EXPECT_TRUE(within.cards[0].chosen);

    // With the nodes of gi2 too, its 3g.40gb device is the one the tier rests on.
    std::ofstream(caps / "gi2" / "ci0" / "access") << access(22);
    ::mknod((dev / "nvidia-caps" / "nvidia-cap21").c_str(), S_IFCHR | 0400, makedev(235, 21));
    ::mknod((dev / "nvidia-caps" / "nvidia-cap22").c_str(), S_IFCHR | 0400, makedev(235, 22));
    const LimitedFacts both = fill_limited_facts(node.tree.sources(ORVEL_NVML_STUB_FULL), limits);
    EXPECT_EQ(both.totals.usable_vram_bytes, 50 * kGiB);
    EXPECT_EQ(both.totals.largest_usable_vram_bytes, 40 * kGiB);
    EXPECT_EQ(both.effective.vram_bytes, 40 * kGiB);
}

TEST(MigDevices, DriverFileForms) {
    EXPECT_EQ(parse_capability_minor("DeviceFileMinor: 12\nDeviceFileMode: 292\n"), 12u);
    EXPECT_FALSE(parse_capability_minor("DeviceFileMinor: -1\n"));
    EXPECT_FALSE(parse_capability_minor("junk"));
    const char* devices = "Character devices:\n  1 mem\n235 nvidia-caps\n\nBlock devices:\n236 nvidia-caps\n";
    EXPECT_EQ(parse_character_major(devices, "nvidia-caps"), 235u);
    EXPECT_FALSE(parse_character_major("Block devices:\n236 nvidia-caps\n", "nvidia-caps"));
}

// CUDA_VISIBLE_DEVICES with MIG devices: CUDA enumerates one, the first the list names.
TEST(MigDevices, CudaVisibleDevicesSelectsOne) {
    const MigNode node;
    const fs::path root = node.tree.root();
    const fs::path dev = root / "dev";
    if (!make_gpu_nodes(dev, 2)) GTEST_SKIP() << "needs root to make device nodes: " << std::strerror(errno);
    unsigned next_minor = 10;
    auto give = [&](unsigned gpu, unsigned gi) {
        const fs::path dir = root / "capabilities" / ("gpu" + std::to_string(gpu)) / "mig" / ("gi" + std::to_string(gi));
        fs::create_directories(dir / "ci0");
        for (const fs::path& file : {dir / "access", dir / "ci0" / "access"}) {
            std::ofstream(file) << "DeviceFileMinor: " << next_minor << "\n";
            ::mknod((dev / "nvidia-caps" / ("nvidia-cap" + std::to_string(next_minor))).c_str(), S_IFCHR | 0400,
                    makedev(235, next_minor));
            ++next_minor;
        }
    };
    give(0, 1);
    give(0, 2);
    give(1, 5);
    std::ofstream(root / "proc-devices") << "Character devices:\n195 nvidia\n235 nvidia-caps\n";
    NvmlStubEnv stub(kMigStub);

    struct Case {
        const char* value;
        std::uint64_t effective_vram;
        // usable of GPU 0's three MIG devices and GPU 1's second: 1 yes, 0 no, -1 unknown
        std::vector<int> usable;
    };
    const Case cases[] = {
        {nullptr, 80 * kGiB, {1, 1, -1, 1}},
        {"MIG-bbbb-4", 80 * kGiB, {0, 0, 0, 1}},
        {"MIG-aaaa-3", 40 * kGiB, {0, 1, 0, 0}},
        {" MIG-aaaa-0 ,MIG-bbbb-4", 10 * kGiB, {1, 0, 0, 0}},
        // A prefix of three, beside a device whose UUID the library did not give.
        {"MIG-aaaa", 0, {-1, -1, -1, -1}},
        {"MIG-GPU-h100-0/1/0", 0, {-1, -1, -1, -1}},
        {"0", 0, {-1, -1, -1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        LimitSources limits = tree_limits(root);
        static const char* value = nullptr;
        value = c.value;
        limits.visibility_variables = [] {
            VisibilityVariables v;
            if (value) v.cuda_visible_devices = value;
            return v;
        };
        const LimitedFacts within = fill_limited_facts(node.tree.sources(ORVEL_NVML_STUB_FULL), limits);
        ASSERT_EQ(within.cards.size(), 3u);
        auto code = [](const MigRecord& device) { return device.usable ? (*device.usable ? 1 : 0) : -1; };
        const std::vector<int> got = {code(within.cards[0].mig[0]), code(within.cards[0].mig[1]),
                                      code(within.cards[0].mig[2]), code(within.cards[1].mig[1])};
        EXPECT_EQ(got, c.usable);
        // The one MIG device CUDA enumerates is its device 0, and first of the devices.
        const std::vector<DeviceRecord> devices = devices_of(within.cards);
        const auto given = std::find_if(got.begin(), got.end(), [](int u) { return u == 1; });
        if (c.value && given != got.end() && std::count(got.begin(), got.end(), 1) == 1) {
            ASSERT_FALSE(devices.empty());
            EXPECT_EQ(devices[0].runtime_index, 0u);
            EXPECT_EQ(devices[0].select_variable, std::string("CUDA_VISIBLE_DEVICES"));
            EXPECT_EQ(std::string(c.value).find(*devices[0].id), std::string(c.value).find_first_not_of(' '));
            EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](const DeviceRecord& d) { return d.runtime_index; }),
                      1);
        } else {
            for (const DeviceRecord& d : devices) EXPECT_FALSE(d.runtime_index) << *d.id;
        }
        EXPECT_EQ(within.effective.vram_bytes, c.effective_vram);
    }
}
