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
    limits.nvidia_mig_minors = (root / "mig-minors").string();
    limits.nvidia_version = (root / "nvidia-version").string();
    return limits;
}

// The driver's version file of the open kernel modules at `version`; none for nullptr.
void write_driver_version(const fs::path& root, const char* version) {
    fs::remove(root / "nvidia-version");
    if (version == nullptr) return;
    std::ofstream(root / "nvidia-version") << "NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  " << version
                                           << "  Release Build  (dvs-builder@U16-I3-B03-4-3)  Thu Jan 23 2025\n"
                                              "GCC version:  gcc version 12.2.0 (Debian 12.2.0-14)\n";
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

    // Another domain's, or another function's, function of the same bus and device is another GPU.
    tree.add_driver_gpu("0001:00:02.0", {"0x10de\n", "0x2684\n"});
    tree.add_driver_gpu("0000:00:02.1", {"0x10de\n", "0x2684\n"});
    const std::vector<CardRecord> more = read_cards(sources);
    ASSERT_EQ(more.size(), 4u);
    EXPECT_EQ(more[1].pci_bus_id, "0000:00:02.1");
    EXPECT_EQ(more[3].pci_bus_id, "0001:00:02.0");
}

// On a vGPU host NVIDIA's driver binds each SR-IOV virtual function too; one leads back
// to its GPU by `physfn` and is no GPU of this host. In a guest the function passed in
// has no `physfn` and is the guest's GPU.
TEST(DriverGpus, VirtualFunctionsAreNotListed) {
    SysfsTree tree;
    for (const char* bus_id : {"0000:01:00.0", "0000:02:00.0", "0000:03:00.0", "0000:01:00.4"}) {
        tree.add_driver_gpu(bus_id, {"0x10de\n", "0x2330\n"});
    }
    tree.add_link("devices/pci0000:00/0000:01:00.4/physfn", "../0000:01:00.0");
    NvmlStubEnv stub("totals=");
    const std::vector<CardRecord> cards = read_cards(tree.sources(ORVEL_NVML_STUB_FULL));
    ASSERT_EQ(cards.size(), 3u);
    for (const CardRecord& card : cards) EXPECT_NE(card.pci_bus_id, "0000:01:00.4");
}

// A GPU of the driver's list without an information file takes its minor, and its name,
// from the library; with neither, its node cannot be told, and where nvidiactl and a node
// no other GPU's minor names are open its use is unknown, not refused.
TEST(DriverGpus, AGpuOfUnknownMinor) {
    SysfsTree tree;
    tree.add_driver_gpu("0000:01:00.0", {"0x10de\n", "0x2330\n"});
    const fs::path dev = tree.root() / "dev";
    if (!make_gpu_nodes(dev, 1)) GTEST_SKIP() << "needs root to make device nodes: " << std::strerror(errno);
    const LimitSources limits = tree_limits(tree.root());
    {
        NvmlStubEnv stub("totals=85899345920;bus_ids=00000000:01:00.0;minors=3");
        const std::vector<CardRecord> cards = read_cards(tree.sources(ORVEL_NVML_STUB_FULL));
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(cards[0].minor, 3u);
        EXPECT_EQ(cards[0].name, "nvidia3");
    }
    const LimitedFacts unnumbered = fill_limited_facts(tree.sources("no-such-library.so"), limits);
    ASSERT_EQ(unnumbered.cards.size(), 1u);
    EXPECT_EQ(unnumbered.cards[0].name, "0000:01:00.0");
    EXPECT_EQ(unnumbered.cards[0].usable, std::nullopt);
    EXPECT_NE(unnumbered.cards[0].unusable_reason.find((dev / "nvidia0").string()), std::string::npos)
        << unnumbered.cards[0].unusable_reason;
    EXPECT_EQ(unnumbered.totals.unknown_cards, std::vector<std::string>{"0000:01:00.0"});

    // A container given GPU 0 alone (the toolkit binds back its information file only):
    // the node there is GPU 0's, and the GPU of unknown minor is not this process's.
    tree.add_driver_gpu("0000:00:09.0", {"0x10de\n", "0x2330\n"});
    tree.add_nvidia_information("0000:00:09.0", information(0));
    const LimitedFacts container = fill_limited_facts(tree.sources("no-such-library.so"), limits);
    ASSERT_EQ(container.cards.size(), 2u);
    EXPECT_EQ(container.cards[0].name, "nvidia0");
    EXPECT_EQ(container.cards[0].usable, true);
    EXPECT_EQ(container.cards[1].usable, false);
    EXPECT_NE(container.cards[1].unusable_reason.find("minor is not known"), std::string::npos);
    EXPECT_TRUE(container.totals.unknown_cards.empty());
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
        // The current mode decides; a change waits for the GPU's reset.
        {"MIG mode pending, not current", ORVEL_NVML_STUB_FULL,
         base + "mig_modes=0:1;mig_slots=7;mig0=1/MIG-a/1/0/1g.10gb/10737418240/0", false, 0},
        {"MIG mode current, to be left", ORVEL_NVML_STUB_FULL,
         base + "mig_modes=1:0;mig_slots=7;mig0=1/MIG-a/1/0/1g.10gb/10737418240/0", true, 1},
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
    write_driver_version(root, "570.86.15");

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
    // Its nodes open, GPU 1 runs CUDA only on MIG devices, none of them known usable.
    EXPECT_EQ(within.cards[1].usable, std::nullopt);
    EXPECT_NE(within.cards[1].unusable_reason.find("no MIG device of this GPU known usable"), std::string::npos)
        << within.cards[1].unusable_reason;
    EXPECT_EQ(within.cards[2].usable, false);  // no /dev/nvidia2

    EXPECT_EQ(within.totals.usable_cards, 1u);
    // GPU 1 unknown, and GPU 0's two MIG devices of unknown use, each under its GPU.
    EXPECT_EQ(within.totals.unknown_cards,
              (std::vector<std::string>{"nvidia0/MIG-aaaa-3", "nvidia0/MIG-aaaa-5", "nvidia1"}));
    EXPECT_EQ(within.totals.usable_vram_bytes, 10 * kGiB);
    EXPECT_EQ(within.totals.largest_usable_vram_bytes, 10 * kGiB);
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

// Which MIG devices CUDA enumerates follows the driver's generation, with the variable
// unset as with a list: before R570 a single one, from R570 one of each GPU instance.
// Without the driver's version a device the two rules answer differently is unknown.
TEST(MigDevices, CudaEnumerationByTheDriversGeneration) {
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
        const char* driver;  // the version file's; nullptr for none
        const char* value;   // CUDA_VISIBLE_DEVICES; nullptr for unset
        std::uint64_t effective_vram;
        // usable of GPU 0, of its three MIG devices and of GPU 1's second: 1 yes, 0 no, -1 unknown
        std::vector<int> usable;
    };
    const Case cases[] = {
        // Unset: one of each GPU instance is all of them here; a single one of five is not known.
        {"570.86.15", nullptr, 80 * kGiB, {1, 1, 1, -1, 1}},
        {"535.216.01", nullptr, 0, {-1, -1, -1, -1, -1}},
        {nullptr, nullptr, 0, {-1, -1, -1, -1, -1}},
        // Two GPU instances of one GPU: both CUDA's from R570, the first alone before.
        {"570.86.15", "MIG-aaaa-0,MIG-aaaa-3", 40 * kGiB, {1, 1, 1, 0, 0}},
        {"550.127.05", "MIG-aaaa-0,MIG-aaaa-3", 10 * kGiB, {1, 1, 0, 0, 0}},
        {nullptr, "MIG-aaaa-0,MIG-aaaa-3", 10 * kGiB, {1, 1, -1, 0, 0}},
        {"570.86.15", " MIG-aaaa-0 ,MIG-bbbb-4", 80 * kGiB, {1, 1, 0, 0, 1}},
        {"535.216.01", " MIG-aaaa-0 ,MIG-bbbb-4", 10 * kGiB, {1, 1, 0, 0, 0}},
        {"570.86.15", "MIG-bbbb-4", 80 * kGiB, {0, 0, 0, 0, 1}},
        {"535.216.01", "MIG-aaaa-3", 40 * kGiB, {1, 0, 1, 0, 0}},
        // The same compute instance twice leaves open which CUDA takes of its GPU instance.
        {"570.86.15", "MIG-aaaa-3,MIG-aaaa-3", 0, {-1, 0, -1, 0, 0}},
        // A prefix of a MIG device's UUID, the form of drivers before R470.
        {"570.86.15", "MIG-aaaa", 0, {-1, -1, -1, -1, -1}},
        {"570.86.15", "MIG-GPU-h100-0/1/0", 0, {-1, -1, -1, -1, -1}},
        // A list of GPUs: which MIG device of a GPU it keeps CUDA gives is left open, however
        // the list goes on (an entry of another kind ends it).
        {"570.86.15", "0", 0, {-1, -1, -1, -1, 0}},
        {"570.86.15", "GPU-h100-0", 0, {-1, -1, -1, -1, 0}},
        {"570.86.15", "GPU-h100-0,MIG-bbbb-4", 0, {-1, -1, -1, -1, 0}},
        {"570.86.15", "0,MIG-x", 0, {-1, -1, -1, -1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.driver ? c.driver : "no version") + ", " + (c.value ? c.value : "unset"));
        write_driver_version(root, c.driver);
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
        auto code = [](const std::optional<bool>& usable) { return usable ? (*usable ? 1 : 0) : -1; };
        const std::vector<int> got = {code(within.cards[0].usable), code(within.cards[0].mig[0].usable),
                                      code(within.cards[0].mig[1].usable), code(within.cards[0].mig[2].usable),
                                      code(within.cards[1].mig[1].usable)};
        EXPECT_EQ(got, c.usable);
        // A list's MIG devices that CUDA enumerates are its devices from 0 in the list's order,
        // first of the devices, each selected by its uuid; no other device is numbered.
        const std::vector<DeviceRecord> devices = devices_of(within.cards);
        std::size_t numbered = 0;
        for (const DeviceRecord& d : devices) {
            if (!d.runtime_index) break;
            EXPECT_EQ(*d.runtime_index, numbered++) << *d.id;
            EXPECT_EQ(d.select_variable, std::string("CUDA_VISIBLE_DEVICES"));
            EXPECT_NE(std::string(c.value ? c.value : "").find(*d.id), std::string::npos) << *d.id;
        }
        EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](const DeviceRecord& d) { return d.runtime_index; }),
                  static_cast<std::ptrdiff_t>(numbered));
        if (c.value && std::string(c.value).find("MIG-") == std::string::npos) {
            EXPECT_EQ(numbered, 0u);
        }
        EXPECT_EQ(within.effective.vram_bytes, c.effective_vram);
        for (const CardRecord& card : within.cards) {
            for (const MigRecord& device : card.mig) {
                EXPECT_EQ(device.unusable_reason.empty(), device.usable == true) << device.unusable_reason;
            }
        }
    }
}

namespace {

// One H100 in MIG mode with one MIG device, gi1/ci0, whose capability files name minors
// 12 and 13; nvidia0 and nvidiactl are there, the capability nodes as each case makes them.
struct OneMigDevice {
    OneMigDevice() {
        tree.add_driver_gpu("0000:01:00.0", {"0x10de\n", "0x2330\n"});
        tree.add_nvidia_information("0000:01:00.0", information(0));
        write_driver_version(tree.root(), "570.86.15");
    }
    fs::path caps() const { return tree.root() / "capabilities" / "gpu0" / "mig"; }
    fs::path dev() const { return tree.root() / "dev"; }
    void give_files() const {
        fs::create_directories(caps() / "gi1" / "ci0");
        std::ofstream(caps() / "gi1" / "access") << "DeviceFileMinor: 12\nDeviceFileMode: 292\n";
        std::ofstream(caps() / "gi1" / "ci0" / "access") << "DeviceFileMinor: 13\nDeviceFileMode: 292\n";
    }
    void devices(const std::string& text) const { std::ofstream(tree.root() / "proc-devices") << text; }
    // The nvidia-caps nodes of gi1's two capability files, under the major /proc/devices names.
    void give_cap_nodes() const {
        devices("Character devices:\n235 nvidia-caps\n");
        for (unsigned minor : {12u, 13u}) {
            ::mknod((dev() / "nvidia-caps" / ("nvidia-cap" + std::to_string(minor))).c_str(), S_IFCHR | 0400,
                    makedev(235, minor));
        }
    }
    SysfsTree tree;
    static constexpr const char* kStub =
        "totals=85899345920;bus_ids=00000000:01:00.0;minors=0;mig_modes=1;mig_slots=7;"
        "mig0=0/MIG-aaaa-0/1/0/3g.40gb/42949672960/0";
};

}  // namespace

// A MIG device is usable by two character devices of the nvidia-caps major with the
// minors its capability files name, both; nvidia-caps is the character devices' entry
// of that exact name.
TEST(MigDevices, ItsTwoCapabilityNodes) {
    struct Node {
        const char* name;
        mode_t type;
        unsigned minor_number;
    };
    const Node gi{"nvidia-cap12", S_IFCHR, 12}, ci{"nvidia-cap13", S_IFCHR, 13};
    const std::string good = "Character devices:\n195 nvidia\n235 nvidia-caps\n\nBlock devices:\n  8 sd\n";
    struct Case {
        const char* name;
        std::vector<Node> nodes;
        std::string devices;
        std::optional<bool> usable;
    };
    const Case cases[] = {
        {"both nodes", {gi, ci}, good, true},
        {"the GPU instance's alone", {gi}, good, false},
        {"the compute instance's alone", {ci}, good, false},
        {"a node of another minor", {gi, {"nvidia-cap13", S_IFCHR, 14}}, good, false},
        {"a block device of the numbers", {gi, {"nvidia-cap13", S_IFBLK, 13}}, good, false},
        {"a longer name listed first", {gi, ci}, "Character devices:\n510 nvidia-caps-imex-channels\n235 nvidia-caps\n",
         true},
        {"nvidia-caps among the block devices only", {gi, ci}, "Character devices:\n195 nvidia\nBlock devices:\n235 nvidia-caps\n",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OneMigDevice node;
        if (!make_gpu_nodes(node.dev(), 1)) GTEST_SKIP() << "needs root to make device nodes: " << std::strerror(errno);
        node.give_files();
        node.devices(c.devices);
        for (const Node& made : c.nodes) {
            ASSERT_EQ(::mknod((node.dev() / "nvidia-caps" / made.name).c_str(), made.type | 0400,
                              makedev(235, made.minor_number)), 0);
        }
        NvmlStubEnv stub(OneMigDevice::kStub);
        const LimitedFacts within = fill_limited_facts(node.tree.sources(ORVEL_NVML_STUB_FULL), tree_limits(node.tree.root()));
        ASSERT_EQ(within.cards.size(), 1u);
        ASSERT_EQ(within.cards[0].mig.size(), 1u);
        EXPECT_EQ(within.cards[0].mig[0].usable, c.usable) << within.cards[0].mig[0].unusable_reason;
    }
}

// A container of the toolkit's legacy mode shows the capability files of the MIG device
// it was given only; mig-minors, which it leaves, names the others', whose nodes are not
// there: they are not usable, not unknown.
TEST(MigDevices, MigMinorsWhereTheFilesAreHidden) {
    const OneMigDevice node;
    if (!make_gpu_nodes(node.dev(), 1)) GTEST_SKIP() << "needs root to make device nodes: " << std::strerror(errno);
    node.give_files();
    node.give_cap_nodes();
    std::ofstream(node.tree.root() / "mig-minors") << "config 1\nmonitor 2\ngpu0/gi1/access 12\ngpu0/gi1/ci0/access 13\n"
                                                      "gpu0/gi2/access 21\ngpu0/gi2/ci0/access 22\n"
                                                      "gpu0/gi4/access 41\ngpu0/gi4/ci0/access 42\n";
    // A capability file that is there but cannot be read is the driver's word: not overruled.
    fs::create_directories(node.caps() / "gi4" / "ci0");
    ASSERT_EQ(::mkfifo((node.caps() / "gi4" / "access").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((node.caps() / "gi4" / "ci0" / "access").c_str(), 0600), 0);
    NvmlStubEnv stub("totals=85899345920;bus_ids=00000000:01:00.0;minors=0;mig_modes=1;mig_slots=7;"
                     "mig0=0/MIG-aaaa-0/1/0/3g.40gb/42949672960/0,3/MIG-aaaa-3/2/0/3g.40gb/42949672960/0,"
                     "5/MIG-aaaa-5/3/0/1g.10gb/10737418240/0,6/MIG-aaaa-6/4/0/1g.10gb/10737418240/0");
    const LimitedFacts within = fill_limited_facts(node.tree.sources(ORVEL_NVML_STUB_FULL), tree_limits(node.tree.root()));
    ASSERT_EQ(within.cards.size(), 1u);
    const std::vector<MigRecord>& mig = within.cards[0].mig;
    ASSERT_EQ(mig.size(), 4u);
    EXPECT_EQ(mig[0].usable, true) << mig[0].unusable_reason;
    EXPECT_EQ(mig[1].usable, false) << mig[1].unusable_reason;
    EXPECT_EQ(mig[3].usable, std::nullopt) << mig[3].unusable_reason;
    // Named by neither: unknown, with both places named.
    EXPECT_EQ(mig[2].usable, std::nullopt);
    EXPECT_NE(mig[2].unusable_reason.find("gpu0/gi3/access in"), std::string::npos) << mig[2].unusable_reason;
    EXPECT_EQ(within.effective.vram_bytes, 40 * kGiB);

    EXPECT_EQ(mig_minor("gpu0/gi1/access 12\ngpu0/gi1/ci0/access 13\n", "gpu0/gi1/ci0/access"), 13u);
    EXPECT_FALSE(mig_minor("gpu0/gi1/access 12\n", "gpu0/gi1"));
    EXPECT_FALSE(mig_minor("gpu10/gi1/access 12\n", "gpu0/gi1/access"));
    EXPECT_FALSE(mig_minor("gpu0/gi1/access x12\n", "gpu0/gi1/access"));
}

// A MIG device's use is its GPU's first: a GPU whose use is unknown leaves its MIG
// devices unknown, whatever their nodes.
TEST(MigDevices, AGpuOfUnknownUse) {
    const OneMigDevice node;
    if (!make_gpu_nodes(node.dev(), 1)) GTEST_SKIP() << "needs root to make device nodes: " << std::strerror(errno);
    node.give_files();
    node.give_cap_nodes();
    CardRecord gpu;
    gpu.name = "nvidia0", gpu.minor = 0, gpu.mig_mode = true;
    gpu.mig.resize(1);
    gpu.mig[0].gpu_instance_id = 1, gpu.mig[0].compute_instance_id = 0;
    const LimitSources limits = tree_limits(node.tree.root());
    gpu.usable = true;
    judge_mig_devices(gpu, limits);
    EXPECT_EQ(gpu.mig[0].usable, true) << gpu.mig[0].unusable_reason;
    gpu.usable.reset();
    gpu.unusable_reason = "why";
    judge_mig_devices(gpu, limits);
    EXPECT_EQ(gpu.mig[0].usable, std::nullopt);
}

// A GPU in MIG mode competes for the tier by its usable MIG device's memory, never by its
// own: the whole GPU, which takes the library's largest total as the tier's rule gives it
// every NVIDIA card, wins over GPU 0 and its 10 GiB device though GPU 0 comes first.
TEST(MigDevices, TheTierRestsOnTheMigDevice) {
    const MigNode node;
    const fs::path root = node.tree.root();
    const fs::path dev = root / "dev";
    if (!make_gpu_nodes(dev, 3)) GTEST_SKIP() << "needs root to make device nodes: " << std::strerror(errno);
    const fs::path gi = root / "capabilities" / "gpu0" / "mig" / "gi1";
    fs::create_directories(gi / "ci0");
    std::ofstream(gi / "access") << "DeviceFileMinor: 12\n";
    std::ofstream(gi / "ci0" / "access") << "DeviceFileMinor: 13\n";
    for (unsigned minor : {12u, 13u}) {
        ::mknod((dev / "nvidia-caps" / ("nvidia-cap" + std::to_string(minor))).c_str(), S_IFCHR | 0400,
                makedev(235, minor));
    }
    std::ofstream(root / "proc-devices") << "Character devices:\n235 nvidia-caps\n";
    write_driver_version(root, "570.86.15");
    std::string stub_settings = kMigStub;
    stub_settings.replace(stub_settings.find("85899345920,85899345920,85899345920"), 35,
                          "85899345920,85899345920,25769803776");
    NvmlStubEnv stub(stub_settings);
    const LimitedFacts within = fill_limited_facts(node.tree.sources(ORVEL_NVML_STUB_FULL), tree_limits(root));
    ASSERT_EQ(within.cards.size(), 3u);
    EXPECT_EQ(within.cards[0].mig[0].usable, true);
    EXPECT_EQ(within.effective.vram_bytes, k80GiB);
    EXPECT_TRUE(within.cards[2].chosen);
    EXPECT_FALSE(within.cards[0].chosen);
    EXPECT_EQ(within.totals.usable_vram_bytes, 34 * kGiB);
}

// A GPU in MIG mode with no MIG device runs nothing, though its nodes are open.
TEST(MigDevices, AGpuInMigModeWithoutInstances) {
    const OneMigDevice node;
    if (!make_gpu_nodes(node.dev(), 1)) GTEST_SKIP() << "needs root to make device nodes: " << std::strerror(errno);
    NvmlStubEnv stub("totals=85899345920;bus_ids=00000000:01:00.0;minors=0;mig_modes=1;mig_slots=7");
    const LimitedFacts within = fill_limited_facts(node.tree.sources(ORVEL_NVML_STUB_FULL), tree_limits(node.tree.root()));
    ASSERT_EQ(within.cards.size(), 1u);
    EXPECT_EQ(within.cards[0].usable, false);
    EXPECT_EQ(within.cards[0].unusable_reason, "in MIG mode with no MIG device");
    EXPECT_EQ(within.totals.usable_cards, 0u);
    EXPECT_EQ(within.effective.gpu_kind, GpuKind::None);
}
