// Scoring and choosing one adapter, alone and behind the DRM scan and the NVML query.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "../nvml_stub/stub_env.hpp"
#include "probe/gpu/gpu_select.hpp"
#include "sysfs_tree.hpp"

using orvel_test::CardFiles;
using orvel_test::NvmlStubEnv;
using orvel_test::SysfsTree;

namespace {

constexpr std::uint64_t kNv = 0x10de, kAmd = 0x1002, kIntel = 0x8086;
constexpr std::uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;
constexpr char kNoLibrary[] = "/nonexistent/libnvidia-ml.so.1";

// The graphics fields, plus every field the graphics step must not touch.
std::string describe(const HwFacts& f) {
    std::ostringstream out;
    out << "kind " << static_cast<int>(f.gpu_kind) << " vram " << f.vram_bytes
        << (f.has_discrete_gpu ? " discrete" : "") << (f.is_intel_arc ? " arc" : "")
        << " | ram " << f.ram_bytes << " cores " << f.physical_cores << " threads "
        << f.logical_threads << (f.is_apple_silicon ? " apple" : "");
    return out.str();
}

// What the earlier probe steps left behind; the graphics step keeps all of it.
HwFacts earlier_steps() {
    HwFacts f;
    f.ram_bytes = 24 * kGiB;
    f.physical_cores = 2;
    f.logical_threads = 4;
    return f;
}

HwFacts graphics(GpuKind kind, std::uint64_t vram, bool arc) {
    HwFacts f = earlier_steps();
    f.gpu_kind = kind;
    f.vram_bytes = vram;
    f.has_discrete_gpu = kind == GpuKind::Discrete;
    f.is_intel_arc = arc;
    return f;
}

const HwFacts kNothing = earlier_steps();

}  // namespace

TEST(CandidateScore, Terms) {
    struct Case {
        GpuCandidate candidate;
        std::uint64_t score;
    };
    const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases = {
        {{0x1234, 0, false, false, 0}, 0},
        {{kIntel, 0x9a49, false, false, 0}, 1'000},
        {{kIntel, 0x56a0, false, true, 0}, 3'000},
        {{kAmd, 0x1638, false, false, 0}, 5'000},
        {{kNv, 0x2204, true, false, 0}, 1'000'010'000},
        {{kAmd, 0, true, false, 998'999'999}, 1'999'004'999},
        {{kAmd, 0, true, false, 999'000'000}, 1'999'005'000},
        {{kAmd, 0, true, false, 999'000'001}, 1'999'005'000},
        {{kAmd, 0, true, false, 16 * kGiB}, 1'999'005'000},
        {{0x1234, 0, true, false, kMax}, 1'999'000'000},
        {{0x1234, 0, false, false, kMax}, 999'000'000},  // memory counts without the bonus
        {{0x1234, 0, false, true, 0}, 2'000},            // the Arc term does not look at the vendor
        {{kNv, 0, true, true, kMax}, 1'999'012'000},     // the largest score there is
    };
    for (const Case& c : cases) {
        EXPECT_EQ(candidate_score(c.candidate), c.score)
            << std::hex << "vendor 0x" << c.candidate.vendor_id << std::dec << " discrete "
            << c.candidate.discrete << " arc " << c.candidate.intel_arc << " memory "
            << c.candidate.memory_bytes;
    }
}

TEST(ChooseGpu, Table) {
    struct Case {
        const char* what;
        std::vector<GpuCandidate> candidates;
        HwFacts expected;
    };
    const GpuCandidate intel{kIntel, 0x9a49, false, false, 0};
    const GpuCandidate arc{kIntel, 0x56a0, false, true, 0};
    const GpuCandidate nvidia_unknown{kNv, 0x2204, true, false, 0};
    const GpuCandidate amd_16g{kAmd, 0x73bf, true, false, 16 * kGiB};
    const std::vector<Case> cases = {
        {"nothing listed", {}, kNothing},
        {"arc alone", {arc}, graphics(GpuKind::Integrated, 0, true)},
        {"intel and amd 8 GiB", {intel, {kAmd, 0x73bf, true, false, 8 * kGiB}},
         graphics(GpuKind::Discrete, 8 * kGiB, false)},
        {"arc and nvidia without memory", {arc, nvidia_unknown}, graphics(GpuKind::Discrete, 0, false)},
        {"amd 16 GiB and nvidia 4 GiB: both capped, vendor decides",
         {{kAmd, 0x73bf, true, false, 16 * kGiB}, {kNv, 0x2204, true, false, 4 * kGiB}},
         graphics(GpuKind::Discrete, 4 * kGiB, false)},
        {"amd 512 MiB and nvidia without memory: memory decides",
         {{kAmd, 0x73bf, true, false, 512 * kMiB}, nvidia_unknown},
         graphics(GpuKind::Discrete, 512 * kMiB, false)},
        {"nvidia without memory and amd 512 MiB", {nvidia_unknown, {kAmd, 0x73bf, true, false, 512 * kMiB}},
         graphics(GpuKind::Discrete, 512 * kMiB, false)},
        {"two intel, the second arc", {intel, arc}, graphics(GpuKind::Integrated, 0, true)},
        {"arc mark on another vendor", {{0x1234, 0x56a0, false, true, 0}},
         graphics(GpuKind::Integrated, 0, false)},
        {"integrated card with a memory size", {{0x1234, 0, false, false, 5 * kGiB}},
         graphics(GpuKind::Integrated, 0, false)},
        // Equal scores: the card with more memory wins either way round.
        {"amd 4 GiB and amd 16 GiB: both capped", {{kAmd, 0x73ff, true, false, 4 * kGiB}, amd_16g},
         graphics(GpuKind::Discrete, 16 * kGiB, false)},
        {"amd 16 GiB and amd 4 GiB", {amd_16g, {kAmd, 0x73ff, true, false, 4 * kGiB}},
         graphics(GpuKind::Discrete, 16 * kGiB, false)},
        {"tie, other vendor with memory first", {{0x1234, 0, true, false, 10'000}, nvidia_unknown},
         graphics(GpuKind::Discrete, 10'000, false)},
        {"tie, nvidia without memory first", {nvidia_unknown, {0x1234, 0, true, false, 10'000}},
         graphics(GpuKind::Discrete, 10'000, false)},
        {"tie, arc first", {arc, {0x1234, 0, false, false, 3'000}}, graphics(GpuKind::Integrated, 0, false)},
        {"tie, arc second", {{0x1234, 0, false, false, 3'000}, arc},
         graphics(GpuKind::Integrated, 0, false)},
        {"best card last of three", {intel, {kAmd, 0x1638, false, false, 0}, {kAmd, 0x73bf, true, false, kGiB}},
         graphics(GpuKind::Discrete, kGiB, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HwFacts facts = earlier_steps();
        facts.is_intel_arc = !c.candidates.empty();  // stale: must be written whenever a card is chosen
        if (c.candidates.empty()) {
            // Nothing at all may be written: keep odd values in every graphics field.
            facts.gpu_kind = GpuKind::Unified;
            facts.vram_bytes = 7;
            facts.has_discrete_gpu = true;
            facts.is_intel_arc = true;
            HwFacts expected = facts;
            choose_gpu(c.candidates, facts);
            EXPECT_EQ(describe(facts), describe(expected));
            continue;
        }
        choose_gpu(c.candidates, facts);
        EXPECT_EQ(describe(facts), describe(c.expected));
    }
}

// The whole graphics step on fixture trees, with the management library's stand-in
// (or no library at all) behind the NVIDIA cards.
TEST(ProbeGraphics, Table) {
    struct Card {
        const char* name;
        CardFiles files;
    };
    struct Case {
        const char* what;
        std::vector<Card> cards;
        const char* stub;      // ORVEL_NVML_STUB
        const char* library;
        HwFacts expected;
    };
    const Card nvidia0{"card0", {"0x10de\n", "0x2204\n"}};
    const Card nvidia1{"card1", {"0x10de\n", "0x2484\n"}};
    const Card arc{"card0", {"0x8086\n", "0x56a0\n"}};
    const Card amd_16g{"card0", {"0x1002\n", "0x73bf\n", "17179869184\n"}};
    const Card amd_512m{"card0", {"0x1002\n", "0x73bf\n", "536870912\n"}};
    const std::vector<Case> cases = {
        {"nvidia with two devices", {nvidia0}, "totals=4294967296,8589934592", ORVEL_NVML_STUB_FULL,
         graphics(GpuKind::Discrete, 8 * kGiB, false)},
        {"arc and nvidia without library", {arc, nvidia1}, "", kNoLibrary,
         graphics(GpuKind::Discrete, 0, false)},
        {"arc and nvidia, library lacks memory query", {arc, nvidia1}, "totals=8589934592",
         ORVEL_NVML_STUB_NO_MEMORY_INFO, graphics(GpuKind::Discrete, 0, false)},
        {"amd 16 GiB and nvidia 4 GiB", {amd_16g, nvidia1}, "totals=4294967296", ORVEL_NVML_STUB_FULL,
         graphics(GpuKind::Discrete, 4 * kGiB, false)},
        {"amd 512 MiB and nvidia, init fails", {amd_512m, nvidia1}, "init=1;totals=4294967296",
         ORVEL_NVML_STUB_FULL, graphics(GpuKind::Discrete, 512 * kMiB, false)},
        {"amd 512 MiB and nvidia, device reports 0", {amd_512m, nvidia1}, "totals=0", ORVEL_NVML_STUB_FULL,
         graphics(GpuKind::Discrete, 512 * kMiB, false)},
        {"two nvidia, largest total for both", {nvidia0, nvidia1}, "totals=25769803776,8589934592",
         ORVEL_NVML_STUB_FULL, graphics(GpuKind::Discrete, 24 * kGiB, false)},
        {"no cards", {}, "totals=8589934592", ORVEL_NVML_STUB_FULL, kNothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SysfsTree tree;
        for (const Card& card : c.cards) tree.add_card(card.name, card.files);
        NvmlStubEnv stub(c.stub);
        HwFacts facts = earlier_steps();
        probe_graphics(facts, tree.sources(c.library));
        EXPECT_EQ(describe(facts), describe(c.expected));
    }
}

TEST(ProbeGraphics, ScanErrorWritesNothing) {
    SysfsTree tree;
    tree.add_file("class/drm-file", "not a directory\n");
    HwFacts facts = earlier_steps();
    ProbeSources sources = tree.sources(ORVEL_NVML_STUB_FULL);
    sources.drm_dir = (tree.root() / "class" / "drm-file").string();
    EXPECT_THROW(probe_graphics(facts, sources),
                 std::filesystem::filesystem_error);
    EXPECT_EQ(describe(facts), describe(kNothing));
}
