// The DRM scan over sysfs-shaped fixture trees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "probe/gpu/drm.hpp"
#include "sysfs_tree.hpp"

namespace fs = std::filesystem;
using orvel_test::CardFiles;
using orvel_test::SysfsTree;

namespace {

std::string describe(const GpuCandidate& c) {
    std::ostringstream out;
    out << std::hex << "vendor 0x" << c.vendor_id << " device 0x" << c.device_id << std::dec
        << (c.discrete ? " discrete" : "") << (c.intel_arc ? " arc" : "") << " memory "
        << c.memory_bytes;
    return out.str();
}

std::vector<std::string> describe_all(const std::vector<GpuCandidate>& cards) {
    std::vector<std::string> out;
    for (const GpuCandidate& c : cards) out.push_back(describe(c));
    return out;
}

// Names of the entries of `dir`, in the order the directory listing yields them.
std::vector<std::string> listing_order(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

}  // namespace

TEST(CardName, Rule) {
    for (const char* name : {"card0", "card12", "card007", "card4294967296"}) {
        EXPECT_TRUE(is_card_name(name)) << name;
    }
    for (const char* name : {"", "card", "cardX1", "card1X", "card0-DP-1", "card1-HDMI-A-1",
                             "renderD128", "version", "Card0", "xcard0", "card 1", "card-1"}) {
        EXPECT_FALSE(is_card_name(name)) << name;
    }
}

// Every entry here is a complete card with a readable vendor, so only the name rule
// can keep one out; the device number tells which card a record came from.
TEST(DrmScan, KeepsOnlyEntriesNamedCardDigits) {
    SysfsTree tree;
    const std::vector<std::pair<std::string, bool>> entries = {
        {"card0", true},       {"card12", true},      {"card007", true},   {"card", false},
        {"cardX1", false},     {"card0-DP-1", false}, {"renderD128", false}, {"card1-HDMI-A-1", false},
    };
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        tree.add_card(entries[i].first, {"0x1234\n", "0x" + std::to_string(i + 1) + "\n"});
    }
    for (const std::string& name : listing_order(tree.drm_dir())) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].first == name && entries[i].second) {
                expected.push_back(describe({0x1234, i + 1, false, false, 0}));
            }
        }
    }
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(describe_all(enumerate_drm_adapters(tree.drm_dir())), expected);
}

// The layout a one-card laptop has: connectors, a render node and the version file
// beside the card, all but the last of them links to directories.
TEST(DrmScan, RealisticDirectoryYieldsTheCardAlone) {
    SysfsTree tree;
    tree.add_card("card0", {"0x8086\n", "0x9a49\n"});
    tree.add_connector("card0", "DP-1");
    tree.add_connector("card0", "eDP-1");
    tree.add_render_node("card0", 128);
    tree.add_link("class/drm/card9", "../../devices/pci0000:00/0000:00:1f.0/drm/card9");  // dangling
    EXPECT_EQ(describe_all(enumerate_drm_adapters(tree.drm_dir())),
              std::vector<std::string>{describe({0x8086, 0x9a49, false, false, 0})});
}

TEST(DrmScan, RecordsFollowListingOrderNotNames) {
    SysfsTree tree;
    const std::vector<std::string> names = {"card3", "card10", "card0", "card7", "card1", "card22"};
    for (const std::string& name : names) {
        tree.add_card(name, {"0x1234\n", "0x" + name.substr(4) + "\n"});
    }
    std::vector<std::string> expected;
    for (const std::string& name : listing_order(tree.drm_dir())) {
        if (name == "version") continue;
        expected.push_back(describe({0x1234, std::stoull(name.substr(4), nullptr, 16), false, false, 0}));
    }
    ASSERT_EQ(expected.size(), names.size());
    EXPECT_EQ(describe_all(enumerate_drm_adapters(tree.drm_dir())), expected);
}

TEST(DrmScan, VendorTable) {
    const std::uint64_t kNv = 0x10de, kAmd = 0x1002, kIntel = 0x8086;
    struct Case {
        const char* what;
        CardFiles files;
        std::optional<GpuCandidate> expected;  // nullopt: the card is skipped
    };
    const std::vector<Case> cases = {
        {"nvidia, memory file ignored", {"0x10de\n", "0x2204\n", "8589934592\n"},
         GpuCandidate{kNv, 0x2204, true, false, 0}},
        {"amd with memory", {"0x1002\n", "0x73bf\n", "8589934592\n"},
         GpuCandidate{kAmd, 0x73bf, true, false, 8589934592}},
        {"amd memory zero", {"0x1002\n", "0x1638\n", "0\n"}, GpuCandidate{kAmd, 0x1638, false, false, 0}},
        {"amd memory missing", {"0x1002\n", "0x1638\n", std::nullopt},
         GpuCandidate{kAmd, 0x1638, false, false, 0}},
        {"amd memory garbage", {"0x1002\n", "0x1638\n", "lots\n"}, GpuCandidate{kAmd, 0x1638, false, false, 0}},
        {"amd memory overflows", {"0x1002\n", "0x1638\n", "18446744073709551616\n"},
         GpuCandidate{kAmd, 0x1638, false, false, 0}},
        {"intel arc low end", {"0x8086\n", "0x5600\n"}, GpuCandidate{kIntel, 0x5600, false, true, 0}},
        {"intel arc", {"0x8086\n", "0x56a0\n", "8589934592\n"}, GpuCandidate{kIntel, 0x56a0, false, true, 0}},
        {"intel arc high end", {"0x8086\n", "0x57ff\n"}, GpuCandidate{kIntel, 0x57ff, false, true, 0}},
        {"intel below arc", {"0x8086\n", "0x55ff\n"}, GpuCandidate{kIntel, 0x55ff, false, false, 0}},
        {"intel above arc", {"0x8086\n", "0x5800\n"}, GpuCandidate{kIntel, 0x5800, false, false, 0}},
        {"intel arc, high bits set", {"0x8086\n", "0x156a0\n"}, GpuCandidate{kIntel, 0x156a0, false, true, 0}},
        {"intel, device missing", {"0x8086\n", std::nullopt}, GpuCandidate{kIntel, 0, false, false, 0}},
        {"arc device number on another vendor", {"0x1234\n", "0x56a0\n", "8589934592\n"},
         GpuCandidate{0x1234, 0x56a0, false, false, 0}},
        {"vendor zero", {"0x0000\n", "0x56a0\n"}, std::nullopt},
        {"vendor missing", {std::nullopt, "0x2204\n"}, std::nullopt},
        {"vendor garbage", {"nvidia\n", "0x2204\n"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SysfsTree tree;
        tree.add_card("card0", c.files);
        std::vector<std::string> expected;
        if (c.expected) expected.push_back(describe(*c.expected));
        EXPECT_EQ(describe_all(enumerate_drm_adapters(tree.drm_dir())), expected);
    }
}

TEST(DrmScan, MissingDirectoryGivesEmptyList) {
    SysfsTree tree;
    tree.add_card("card0", {"0x10de\n", "0x2204\n"});
    tree.add_link("dangling", "nowhere/at/all");
    // Absent, under a plain file, and a link that leads nowhere.
    for (const fs::path& path : {tree.root() / "nothing" / "drm", tree.drm_dir() / "version" / "drm",
                                 tree.root() / "dangling"}) {
        SCOPED_TRACE(path.string());
        EXPECT_TRUE(enumerate_drm_adapters(path).empty());
    }
}

TEST(DrmScan, FileSystemErrorsEscapeNamingThePath) {
    struct Case {
        const char* what;
        void (*build)(SysfsTree&);
        const char* scanned;  // relative to the root
        const char* named;    // the path the exception names, relative to the root
    };
    const std::vector<Case> cases = {
        {"drm path is a plain file",
         [](SysfsTree& t) { t.add_file("plain/drm", "not a directory\n"); }, "plain/drm", "plain/drm"},
        {"drm path is a link loop", [](SysfsTree& t) { t.add_link("loop", "loop"); }, "loop", "loop"},
        {"card links to itself", [](SysfsTree& t) { t.add_link("class/drm/card1", "card1"); },
         "class/drm", "class/drm/card1"},
        {"two entries link to each other",
         [](SysfsTree& t) {
             t.add_card("card0", {"0x10de\n", "0x2204\n"});
             t.add_link("class/drm/a", "b");
             t.add_link("class/drm/b", "a");
         },
         "class/drm", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SysfsTree tree;
        c.build(tree);
        try {
            enumerate_drm_adapters(tree.root() / c.scanned);
            ADD_FAILURE() << "no exception";
        } catch (const fs::filesystem_error& e) {
            if (c.named) {
                EXPECT_EQ(e.path1(), tree.root() / c.named);
                EXPECT_NE(std::string(e.what()).find((tree.root() / c.named).string()), std::string::npos)
                    << e.what();
            } else {
                // Either link of the loop may be listed first.
                EXPECT_TRUE(e.path1() == tree.drm_dir() / "a" || e.path1() == tree.drm_dir() / "b")
                    << e.path1();
            }
        }
    }
}

TEST(DrmScan, UnreadableDirectoryThrows) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads directories whatever their permissions";
    }
    SysfsTree tree;
    tree.add_card("card0", {"0x10de\n", "0x2204\n"});
    fs::permissions(tree.drm_dir(), fs::perms::none);
    EXPECT_THROW(enumerate_drm_adapters(tree.drm_dir()), fs::filesystem_error);
}
