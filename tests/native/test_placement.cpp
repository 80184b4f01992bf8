// Where each card sits and what it is, and the NPUs of the accel class: the parsers of
// the kernel's files, and the inventory over the hosts' sysfs trees.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../nvml_stub/stub_env.hpp"
#include "host_fixture.hpp"
#include "probe/gpu/card_identity.hpp"
#include "probe/gpu/pci_place.hpp"
#include "probe/inventory.hpp"
#include "probe/npu/accel.hpp"
#include "probe/text_fields.hpp"
#include "probe/within_limits.hpp"
#include "classify/classify.hpp"
#include "report/command.hpp"
#include "report/render.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using orvel_test::HostFixture;
using orvel_test::NvmlStubEnv;

namespace {

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(PlacementParsers, NumaNode) {
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
        {"0", 0}, {"1", 1}, {"7", 7}, {"-1", std::nullopt}, {"-2", std::nullopt},
        {"abc", std::nullopt}, {"", std::nullopt}, {"1 ", std::nullopt}, {"99999999999", std::nullopt}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_numa_node(text), expected) << text;
}

TEST(PlacementParsers, CpuList) {
    using Cpus = std::vector<std::uint32_t>;
    EXPECT_EQ(parse_cpulist("0-3,8"), (Cpus{0, 1, 2, 3, 8}));
    EXPECT_EQ(parse_cpulist("5"), (Cpus{5}));
    EXPECT_EQ(parse_cpulist("4-5,0-1,5"), (Cpus{0, 1, 4, 5}));
    for (const char* junk : {"0-", "-3", "3-1", "x", "0,,1", "", "0-8192", "1-2-3"}) {
        EXPECT_EQ(parse_cpulist(junk), std::nullopt) << junk;
    }
}

TEST(PlacementParsers, LinkSpeedAndWidth) {
    const std::vector<std::pair<std::string, std::optional<double>>> speeds = {
        {"2.5 GT/s PCIe", 2.5}, {"16.0 GT/s PCIe", 16.0}, {"64.0 GT/s PCIe", 64.0}, {"8 GT/s", 8.0},
        {"Unknown", std::nullopt}, {"Unknown speed", std::nullopt}, {"0 GT/s", std::nullopt},
        {"2.55 GT/s", std::nullopt}, {"fast GT/s", std::nullopt}, {"16.0 MB/s", std::nullopt}};
    for (const auto& [text, expected] : speeds) EXPECT_EQ(parse_link_speed(text), expected) << text;
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> widths = {
        {"16", 16}, {"1", 1}, {"0", std::nullopt}, {"x16", std::nullopt}, {"", std::nullopt}, {"255", std::nullopt}};
    for (const auto& [text, expected] : widths) EXPECT_EQ(parse_link_width(text), expected) << text;
}

TEST(CardIdentity, GfxTargetByKfdRule) {
    const std::vector<std::pair<std::uint64_t, std::optional<std::string>>> cases = {
        {110501, "gfx1151"}, {90010, "gfx90a"}, {100300, "gfx1030"}, {90402, "gfx942"}, {120001, "gfx1201"},
        {0, std::nullopt}, {1100000, std::nullopt}, {91600, std::nullopt}, {101016, std::nullopt}, {99, std::nullopt}};
    for (const auto& [version, expected] : cases) EXPECT_EQ(gfx_target_name(version), expected) << version;
}

TEST(CardIdentity, NvidiaNumbersAsWords) {
    EXPECT_EQ(cuda_version_text(12040), "12.4");
    EXPECT_EQ(cuda_version_text(12080), "12.8");
    EXPECT_EQ(cuda_version_text(11020), "11.2");
    EXPECT_EQ(cuda_version_text(0), std::nullopt);
    EXPECT_EQ(nvidia_architecture_name(7), "ampere");
    EXPECT_EQ(nvidia_architecture_name(10), "blackwell");
    EXPECT_EQ(nvidia_architecture_name(1), std::nullopt);
    EXPECT_EQ(nvidia_architecture_name(0xffffffffu), std::nullopt);
}

TEST(CardIdentity, ModuleVersionIsOneLine) {
    const orvel_test::TempDir dir("orvel-modules");
    write_file(dir.path() / "nvidia" / "version", "550.54.14\n");
    write_file(dir.path() / "bare" / "version", "550.54.14");
    write_file(dir.path() / "two" / "version", "1.0\n2.0\n");
    write_file(dir.path() / "blank" / "version", "\n");
    fs::create_directories(dir.path() / "amdgpu");
    const std::string modules = dir.path().string();
    EXPECT_EQ(read_module_version(modules.c_str(), "nvidia"), "550.54.14");
    for (const char* module : {"bare", "two", "blank", "amdgpu", "absent", "..", "../nvidia"}) {
        EXPECT_EQ(read_module_version(modules.c_str(), module), std::nullopt) << module;
    }
}

const CardRecord& named(const std::vector<CardRecord>& cards, const std::string& name) {
    for (const CardRecord& card : cards) {
        if (card.name == name) return card;
    }
    throw std::runtime_error("no card " + name);
}

TEST(CardPlacement, TwoSocketHost) {
    const HostFixture host("two-socket");
    const NvmlStubEnv stub(orvel_test::kTwoSocketNvml);
    const std::vector<CardRecord> cards = read_cards(host.sources(ORVEL_NVML_STUB_FULL));
    ASSERT_EQ(cards.size(), 2u);
    const CardRecord& near = named(cards, "card0");
    EXPECT_EQ(near.placement.numa_node, 0);
    EXPECT_EQ(near.placement.local_cpulist, "0-15,32-47");
    EXPECT_EQ(near.placement.local_cpus, 32u);
    EXPECT_EQ(near.placement.current_link.speed_gts, 16.0);
    EXPECT_EQ(near.placement.path_link.width, 16u);
    EXPECT_EQ(near.placement.path_link_bus_id, "0000:01:00.0");
    EXPECT_EQ(near.placement.pcie_root, "pci0000:00");
    // Idle at 2.5 GT/s behind a switch whose x8 uplink is its real limit.
    const CardRecord& far = named(cards, "card1");
    EXPECT_EQ(far.placement.numa_node, 1);
    EXPECT_EQ(far.placement.current_link.speed_gts, 2.5);
    EXPECT_EQ(far.placement.current_link.width, 16u);
    EXPECT_EQ(far.placement.max_link.speed_gts, 16.0);
    EXPECT_EQ(far.placement.max_link.width, 16u);
    EXPECT_EQ(far.placement.path_link.speed_gts, 16.0);
    EXPECT_EQ(far.placement.path_link.width, 8u);
    EXPECT_EQ(far.placement.path_link_bus_id, "0000:81:00.0");
    EXPECT_EQ(far.placement.pcie_root, "pci0000:80");
    for (const CardRecord& card : cards) {
        EXPECT_EQ(card.product_name, "NVIDIA H100 PCIe");
        EXPECT_EQ(card.driver_version, "550.54.14");
        EXPECT_EQ(card.compute_capability, "9.0");
        EXPECT_EQ(card.architecture, "hopper");
        EXPECT_EQ(card.cuda_version, "12.4");
        EXPECT_EQ(card.gfx_target, std::nullopt);
    }
}

// Each of the library's calls answers on its own; without the library the driver's
// files still give the model and the module's version.
TEST(CardIdentity, NvidiaWithoutTheLibrary) {
    const HostFixture host("two-socket");
    const NvmlStubEnv stub("totals=85520809984,85520809984;bus_ids=00000000:01:00.0,00000000:83:00.0;archs=9");
    std::vector<CardRecord> cards = read_cards(host.sources(ORVEL_NVML_STUB_FULL));
    EXPECT_EQ(named(cards, "card0").architecture, "hopper");
    EXPECT_EQ(named(cards, "card0").compute_capability, std::nullopt);
    EXPECT_EQ(named(cards, "card0").cuda_version, std::nullopt);
    EXPECT_EQ(named(cards, "card0").driver_version, "550.54.14");
    EXPECT_EQ(named(cards, "card1").architecture, std::nullopt);
    const std::string missing = host.root() + "/no-library.so";
    cards = read_cards(host.sources(missing.c_str()));
    EXPECT_EQ(named(cards, "card1").product_name, "NVIDIA H100 PCIe");
    EXPECT_EQ(named(cards, "card1").driver_version, "550.54.14");
    EXPECT_EQ(named(cards, "card1").compute_capability, std::nullopt);
}

TEST(CardIdentity, StrixHaloGfxTarget) {
    const HostFixture host("strix-halo");
    const CardsProbe probe = fill_cards_probe(host.sources("no-such-library.so"));
    ASSERT_EQ(probe.cards.size(), 1u);
    const CardRecord& card = probe.cards[0];
    EXPECT_EQ(card.gfx_target, "gfx1151");
    EXPECT_EQ(card.driver_version, std::nullopt);  // amdgpu has no module version
    EXPECT_EQ(card.product_name, std::nullopt);
    EXPECT_EQ(card.placement.numa_node, 0);
    EXPECT_EQ(card.placement.pcie_root, "pci0000:00");
    ASSERT_EQ(probe.npus.size(), 1u);
    const NpuRecord& npu = probe.npus[0];
    EXPECT_EQ(npu.name, "accel0");
    EXPECT_EQ(npu.minor, 0u);
    EXPECT_EQ(npu.pci_bus_id, "0000:c5:00.1");
    EXPECT_EQ(npu.vendor_id, 0x1022u);
    EXPECT_EQ(npu.device_id, 0x17f0u);
    EXPECT_EQ(npu.driver, "amdxdna");
    EXPECT_EQ(npu.placement.numa_node, 0);
    using Identity = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(npu.identity, (Identity{{"vbnv", "RyzenAI-npu5"}, {"device_type", "1"}, {"fw_version", "1.0.0.166"}}));
    EXPECT_EQ(npu.problem, "");
    EXPECT_EQ(npu.usable, std::nullopt);
}

TEST(CardPlacement, MeteorLakeHasNoNumaNode) {
    const HostFixture host("meteor-lake");
    const CardsProbe probe = fill_cards_probe(host.sources("no-such-library.so"));
    ASSERT_EQ(probe.cards.size(), 1u);
    EXPECT_EQ(probe.cards[0].placement.numa_node, std::nullopt);
    EXPECT_EQ(probe.cards[0].placement.local_cpus, 22u);
    // An integrated GPU on the root bus has no link files.
    EXPECT_EQ(probe.cards[0].placement.current_link.speed_gts, std::nullopt);
    EXPECT_EQ(probe.cards[0].placement.path_link.width, std::nullopt);
    EXPECT_EQ(probe.cards[0].placement.pcie_root, "pci0000:00");
    ASSERT_EQ(probe.npus.size(), 1u);
    EXPECT_EQ(probe.npus[0].driver, "intel_vpu");
    EXPECT_EQ(probe.npus[0].vendor_id, 0x8086u);
    EXPECT_EQ(probe.npus[0].device_id, 0x7d1du);
    EXPECT_TRUE(probe.npus[0].identity.empty());
}

// Junk in the new files gives that field nothing, and leaves the others.
TEST(CardPlacement, JunkFilesGiveNothing) {
    const orvel_test::TempDir dir("orvel-placement");
    const fs::path root = dir.path() / "pci0000:00";
    const fs::path function = root / "0000:03:00.0";
    write_file(function / "numa_node", "abc\n");
    write_file(function / "local_cpulist", "0-\n");
    write_file(function / "current_link_speed", "Unknown\n");
    write_file(function / "current_link_width", "0\n");
    write_file(function / "max_link_speed", "8.0 GT/s PCIe\n");
    write_file(function / "max_link_width", "x4\n");
    fs::create_directories(function / "drm" / "card0");
    fs::create_directory_symlink("../../../0000:03:00.0", function / "drm" / "card0" / "device");
    const PciPlacement placement = read_pci_placement((function / "drm" / "card0" / "device").string());
    EXPECT_EQ(placement.numa_node, std::nullopt);
    EXPECT_EQ(placement.local_cpulist, std::nullopt);
    EXPECT_EQ(placement.local_cpus, std::nullopt);
    EXPECT_EQ(placement.current_link.speed_gts, std::nullopt);
    EXPECT_EQ(placement.current_link.width, std::nullopt);
    EXPECT_EQ(placement.max_link.speed_gts, 8.0);
    EXPECT_EQ(placement.max_link.width, std::nullopt);
    // A link with half its files is no link to rank.
    EXPECT_EQ(placement.path_link.width, std::nullopt);
    EXPECT_EQ(placement.pcie_root, "pci0000:00");
    // A platform device, and a link that leads nowhere, sit on no PCI function.
    fs::create_directories(dir.path() / "platform" / "fd00000.gpu");
    fs::create_directory_symlink(dir.path() / "platform" / "fd00000.gpu", dir.path() / "platform-link");
    EXPECT_EQ(read_pci_placement((dir.path() / "platform-link").string()).pcie_root, std::nullopt);
    EXPECT_EQ(read_pci_placement((dir.path() / "nowhere").string()).numa_node, std::nullopt);
}

TEST(Npus, EntriesWithoutTheirDevice) {
    const orvel_test::TempDir dir("orvel-accel");
    const fs::path accel = dir.path() / "class" / "accel";
    fs::create_directories(accel / "accel2");
    write_file(accel / "accel2" / "dev", "261:2\n");
    fs::create_directory_symlink("../../../devices/gone", accel / "accel2" / "device");
    fs::create_directories(accel / "accel10");
    write_file(accel / "accel10" / "dev", "261:x\n");
    fs::create_directories(accel / "accelerator");
    const std::string accel_dir = accel.string();
    const std::string modules = (dir.path() / "module").string();
    const std::vector<NpuRecord> npus = read_npus(accel_dir.c_str(), modules.c_str());
    ASSERT_EQ(npus.size(), 2u);
    EXPECT_EQ(npus[0].name, "accel2");
    EXPECT_EQ(npus[0].minor, 2u);
    EXPECT_EQ(npus[0].problem, "its device link leads nowhere");
    EXPECT_EQ(npus[0].pci_bus_id, std::nullopt);
    EXPECT_EQ(npus[1].name, "accel10");
    EXPECT_EQ(npus[1].minor, std::nullopt);
    EXPECT_EQ(npus[1].problem, "it has no device link");
    EXPECT_TRUE(read_npus((dir.path() / "absent").c_str(), modules.c_str()).empty());
}

int affinity_socket0(pid_t, std::size_t size, cpu_set_t* mask) {
    CPU_ZERO_S(size, mask);
    for (int cpu = 0; cpu < 16; ++cpu) CPU_SET_S(cpu, size, mask);
    return 0;
}

TEST(CardPlacement, PinnedAwayFromTheFarGpu) {
    const HostFixture host("two-socket");
    const NvmlStubEnv stub(orvel_test::kTwoSocketNvml);
    const orvel_test::TempDir dev("orvel-dev");
    LimitSources limits = host.limit_sources(dev.path().string());
    limits.get_affinity = affinity_socket0;
    const LimitedFacts within = fill_limited_facts(host.sources(ORVEL_NVML_STUB_FULL), limits);
    EXPECT_EQ(named(within.cards, "card0").local_cpus_allowed, 16u);
    EXPECT_EQ(named(within.cards, "card1").local_cpus_allowed, 0u);
    // One line of the report under limits, beside the CPUs allowed in all.
    const std::string report = render(Format::Text, classify_orvel(within.effective), within.effective, nullptr, &within);
    EXPECT_NE(report.find("CPUs allowed:       16\n"), std::string::npos) << report;
    EXPECT_NE(report.find("local CPUs allowed: card0 16 of 32 (NUMA node 0), card1 0 of 32 (NUMA node 1)\n"),
              std::string::npos)
        << report;
    // Without a mask every local CPU is allowed.
    EXPECT_EQ(allowed_local_cpus("16-31", {}), 16u);
    EXPECT_EQ(allowed_local_cpus("0-", {true}), std::nullopt);
}

// An NPU is usable through a character node of the class's numbers that this process
// may read and write.
TEST(Npus, UsableThroughTheirNode) {
    const HostFixture host("strix-halo");
    const orvel_test::TempDir dev("orvel-dev");
    const LimitSources limits = host.limit_sources(dev.path().string());
    LimitedFacts within = fill_limited_facts(host.sources("no-such-library.so"), limits);
    ASSERT_EQ(within.npus.size(), 1u);
    EXPECT_EQ(within.npus[0].usable, false);
    EXPECT_EQ(within.npus[0].unusable_reason,
              "no device node this process may read and write (" + dev.path().string() + "/accel/accel0)");
    fs::create_directories(dev.path() / "accel");
    const fs::path node = dev.path() / "accel" / "accel0";
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(kAccelMajor, 0)) != 0) {
        GTEST_SKIP() << "mknod needs CAP_MKNOD";
    }
    within = fill_limited_facts(host.sources("no-such-library.so"), limits);
    EXPECT_EQ(within.npus[0].usable, true);
    EXPECT_EQ(within.npus[0].unusable_reason, "");
    LimitSources refused = limits;
    refused.access_at = [](int, const char*, int, int) { return -1; };
    within = fill_limited_facts(host.sources("no-such-library.so"), refused);
    EXPECT_EQ(within.npus[0].usable, false);
}

CardsProbe two_socket_probe() {
    const HostFixture host("two-socket");
    return fill_cards_probe(host.sources("no-such-library.so"));
}

CardsProbe strix_halo_probe() {
    const HostFixture host("strix-halo");
    return fill_cards_probe(host.sources("no-such-library.so"));
}

HwFacts probe_not_expected() {
    ADD_FAILURE() << "the command probed for the tier";
    return {};
}

CommandResult cards_command(std::optional<std::string> columns, std::optional<std::string> format = std::nullopt,
                            CardsProbe (*probe)() = two_socket_probe) {
    CommandOptions options;
    options.cards = true;
    options.columns = std::move(columns);
    options.format = std::move(format);
    return run_command(options, -1, &probe_not_expected, nullptr, probe);
}

std::vector<std::vector<std::string>> words(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    for (const std::string_view line : split(text, '\n')) {
        if (line.empty()) continue;
        std::vector<std::string>& out = lines.emplace_back();
        for (const std::string_view word : split(line, ' ')) {
            if (!word.empty()) out.emplace_back(word);
        }
    }
    return lines;
}

TEST(CardColumns, ChosenColumnsInTheirOrder) {
    const CommandResult result = cards_command(std::string("name,path_link_width,numa_node,pcie_root,local_cpulist"));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(words(result.out), (std::vector<std::vector<std::string>>{
                                     {"card", "path", "width", "numa", "pcie", "root", "local", "cpus"},
                                     {"card0", "16", "0", "pci0000:00", "0-15,32-47"},
                                     {"card1", "8", "1", "pci0000:80", "16-31,48-63"}}));
    // The default table keeps its columns.
    const CommandResult plain = cards_command(std::nullopt);
    EXPECT_EQ(words(plain.out)[0][0], "card");
    EXPECT_EQ(words(plain.out)[0].back(), "by");
}

TEST(CardColumns, HelpAndMistakes) {
    const CommandResult help = cards_command(std::string("help"));
    ASSERT_EQ(help.status, 0);
    for (const char* key : {"name", "numa_node", "path_link_width", "gfx_target", "local_cpus_allowed"}) {
        EXPECT_NE(help.out.find(std::string(key) + " "), std::string::npos) << key;
    }
    const std::vector<std::pair<CommandResult, std::string>> mistakes = {
        {cards_command(std::string("name,bogus")), "orvel: unknown column \"bogus\"; see --columns help\n"},
        {cards_command(std::string("name,,numa_node")),
         "orvel: --columns lists column names between commas; see --columns help\n"},
        {cards_command(std::string("local_cpus_allowed")),
         "orvel: column \"local_cpus_allowed\" goes with --within-limits\n"},
        {cards_command(std::string("name"), std::string("json")), "orvel: --columns goes with --format text only\n"},
    };
    for (const auto& [result, message] : mistakes) {
        EXPECT_EQ(result.status, kExitUsage);
        EXPECT_EQ(result.err, message);
        EXPECT_EQ(result.out, "");
    }
    CommandOptions no_cards;
    no_cards.columns = "name";
    EXPECT_EQ(run_command(no_cards, -1, &probe_not_expected).err, "orvel: --columns goes with --cards\n");
}

// The NPUs follow the cards: in JSON a list, in text a table of their own.
TEST(CardColumns, NpusFollowTheCards) {
    const CommandResult json = cards_command(std::nullopt, std::string("json"), strix_halo_probe);
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json document = nlohmann::json::parse(json.out);
    EXPECT_EQ(document["cards"][0]["gfx_target"], "gfx1151");
    EXPECT_EQ(document["npus"][0]["identity"]["vbnv"], "RyzenAI-npu5");
    EXPECT_EQ(document["npus"][0]["node"], "/dev/accel/accel0");
    const CommandResult text = cards_command(std::nullopt, std::nullopt, strix_halo_probe);
    const std::vector<std::vector<std::string>> lines = words(text.out);
    // The card table, the memory a model can use on its card, then the NPUs' table.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2][0], "model");
    EXPECT_EQ(lines[3][0], "npu");
    EXPECT_EQ(lines[4], (std::vector<std::string>{"accel0", "/dev/accel/accel0", "0000:c5:00.1", "0x1022", "0x17f0",
                                                  "amdxdna", "-", "0",
                                                  "vbnv=RyzenAI-npu5,device_type=1,fw_version=1.0.0.166"}));
}

// NFD labels what the GPUs run only where every GPU that tells agrees, and as a label
// value may be.
TEST(CardLabels, NfdWhereEveryGpuAgrees) {
    std::vector<CardRecord> cards(2);
    cards[0].compute_capability = "9.0";
    cards[1].compute_capability = "8.6";
    cards[0].driver_version = cards[1].driver_version = "550.54.14";
    cards[0].gfx_target = "gfx 90a";
    const std::vector<NpuRecord> npus(1);
    const std::string nfd = render(Format::Nfd, classify_orvel(HwFacts{}), HwFacts{}, nullptr, nullptr, &cards, &npus);
    EXPECT_EQ(nfd.find("orvel-gpu-compute-capability"), std::string::npos);
    EXPECT_NE(nfd.find("feature.node.kubernetes.io/orvel-gpu-driver-version=550.54.14\n"), std::string::npos);
    EXPECT_EQ(nfd.find("orvel-gpu-gfx-target"), std::string::npos);
    EXPECT_NE(nfd.find("feature.node.kubernetes.io/orvel-npus=1\n"), std::string::npos);
}

}  // namespace
