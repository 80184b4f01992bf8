#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/sysinfo.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "classify/classify.hpp"
#include "probe/probe.hpp"
#include "probe/probe_sources.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// A call that fails after scribbling a total, so a probe that ignores the result shows.
int sysinfo_fails(struct sysinfo* info) {
    info->totalram = 4'194'304;
    info->mem_unit = 4096;
    return -1;
}

// 16 GiB in 4 KiB units: the product needs more than 32 bits.
int sysinfo_16gib(struct sysinfo* info) {
    info->totalram = 4'194'304;
    info->freeram = 1;
    info->mem_unit = 4096;
    return 0;
}

unsigned concurrency_7() { return 7; }
unsigned concurrency_0() { return 0; }

const fs::path kCpuinfo16 = ORVEL_FIXTURES "/cpuinfo/16em64t-4s2c2t-offlines.cpuinfo";

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One Intel Arc-class card.
        const fs::path device = dir_ / "drm" / "card0" / "device";
        fs::create_directories(device);
        std::ofstream(device / "vendor") << "0x8086\n";
        std::ofstream(device / "device") << "0x56a0\n";
    }

    ProbeSources sources() const {
        ProbeSources s;
        s.query_memory = sysinfo_16gib;
        s.hardware_concurrency = concurrency_7;
        s.cpuinfo = kCpuinfo16;
        s.drm_dir = dir_ / "drm";
        s.nvml_library = "liborvel-test-no-such-library.so.1";
        return s;
    }

    orvel_test::TempDir tmp_{"orvel-probe"};
    const fs::path dir_ = tmp_.path();
};

void expect_arc_card(const HwFacts& facts) {
    EXPECT_EQ(facts.gpu_kind, GpuKind::Integrated);
    EXPECT_TRUE(facts.is_intel_arc);
    EXPECT_FALSE(facts.has_discrete_gpu);
    EXPECT_EQ(facts.vram_bytes, 0u);
    EXPECT_FALSE(facts.is_apple_silicon);
}

// 4,194,304 pages of 4 KiB: 16 GiB, which needs the widened product.
TEST_F(ProbeTest, AllSourcesFillTheirFields) {
    const HwFacts facts = fill_hw_facts(sources());
    EXPECT_EQ(facts.ram_bytes, 17'179'869'184u);
    EXPECT_EQ(facts.physical_cores, 8);
    EXPECT_EQ(facts.logical_threads, 16);
    expect_arc_card(facts);
}

TEST_F(ProbeTest, SysinfoFailureStillProbesTheRest) {
    ProbeSources s = sources();
    s.query_memory = sysinfo_fails;
    const HwFacts facts = fill_hw_facts(s);
    EXPECT_EQ(facts.ram_bytes, 0u);
    EXPECT_EQ(facts.physical_cores, 8);
    EXPECT_EQ(facts.logical_threads, 16);
    expect_arc_card(facts);
}

TEST_F(ProbeTest, MissingCpuinfoTakesThreadsFromConcurrency) {
    struct {
        unsigned (*concurrency)();
        int threads;
    } const cases[] = {{concurrency_7, 7}, {concurrency_0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threads);
        ProbeSources s = sources();
        s.cpuinfo = dir_ / "no-cpuinfo";
        s.hardware_concurrency = c.concurrency;
        const HwFacts facts = fill_hw_facts(s);
        EXPECT_EQ(facts.ram_bytes, 17'179'869'184u);
        EXPECT_EQ(facts.physical_cores, 0);
        EXPECT_EQ(facts.logical_threads, c.threads);
        expect_arc_card(facts);
    }
}

TEST_F(ProbeTest, DefaultConcurrencyIsTheStandardLibrarys) {
    ProbeSources s = sources();
    s.cpuinfo = dir_ / "no-cpuinfo";
    s.hardware_concurrency = ProbeSources{}.hardware_concurrency;
    EXPECT_EQ(fill_hw_facts(s).logical_threads,
              static_cast<std::int32_t>(std::thread::hardware_concurrency()));
}

TEST_F(ProbeTest, CpuinfoWithoutTopologyOrProcessors) {
    ProbeSources s = sources();
    s.cpuinfo = ORVEL_FIXTURES "/cpuinfo/128arm-2pa2n8cluster4co.cpuinfo";
    HwFacts facts = fill_hw_facts(s);
    EXPECT_EQ(facts.physical_cores, 0);
    EXPECT_EQ(facts.logical_threads, 128);

    // An empty file is opened but names no processor: the concurrency value stands in.
    s.cpuinfo = dir_ / "empty";
    std::ofstream(s.cpuinfo).close();
    facts = fill_hw_facts(s);
    EXPECT_EQ(facts.physical_cores, 0);
    EXPECT_EQ(facts.logical_threads, 7);
}

TEST_F(ProbeTest, NoDrmDirectoryLeavesGraphicsUnset) {
    ProbeSources s = sources();
    s.drm_dir = dir_ / "no-drm";
    const HwFacts facts = fill_hw_facts(s);
    EXPECT_EQ(facts.ram_bytes, 17'179'869'184u);
    EXPECT_EQ(facts.logical_threads, 16);
    EXPECT_EQ(facts.gpu_kind, GpuKind::None);
    EXPECT_EQ(facts.vram_bytes, 0u);
    EXPECT_FALSE(facts.has_discrete_gpu);
    EXPECT_FALSE(facts.is_apple_silicon);
    EXPECT_FALSE(facts.is_intel_arc);
}

void expect_same(const HwFacts& a, const HwFacts& b) {
    EXPECT_EQ(a.ram_bytes, b.ram_bytes);
    EXPECT_EQ(a.physical_cores, b.physical_cores);
    EXPECT_EQ(a.logical_threads, b.logical_threads);
    EXPECT_EQ(a.gpu_kind, b.gpu_kind);
    EXPECT_EQ(a.vram_bytes, b.vram_bytes);
    EXPECT_EQ(a.has_discrete_gpu, b.has_discrete_gpu);
    EXPECT_EQ(a.is_apple_silicon, b.is_apple_silicon);
    EXPECT_EQ(a.is_intel_arc, b.is_intel_arc);
}

// "processor", optional blanks, then a colon.
bool is_processor_line(const std::string& line) {
    if (line.compare(0, 9, "processor") != 0) {
        return false;
    }
    const std::size_t colon = line.find_first_not_of(" \t", 9);
    return colon != std::string::npos && line[colon] == ':';
}

// This machine, through the exported entry points.
TEST(LiveProbe, ThisMachine) {
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    int processors = 0;
    std::ifstream cpuinfo("/proc/cpuinfo");
    ASSERT_TRUE(cpuinfo.is_open());
    for (std::string line; std::getline(cpuinfo, line);) {
        processors += is_processor_line(line) ? 1 : 0;
    }
    ASSERT_GT(processors, 0);

    const HwFacts facts = fill_hw_facts_platform();
    EXPECT_EQ(facts.ram_bytes, static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
    EXPECT_EQ(facts.logical_threads, processors);
    EXPECT_GE(facts.physical_cores, 0);
    EXPECT_TRUE(facts.gpu_kind == GpuKind::None || facts.gpu_kind == GpuKind::Integrated ||
                facts.gpu_kind == GpuKind::Discrete);
    EXPECT_EQ(facts.has_discrete_gpu, facts.gpu_kind == GpuKind::Discrete);
    if (facts.gpu_kind != GpuKind::Discrete) {
        EXPECT_EQ(facts.vram_bytes, 0u);
    }
    if (facts.gpu_kind == GpuKind::None) {
        EXPECT_FALSE(facts.is_intel_arc);
    }
    EXPECT_FALSE(facts.is_apple_silicon);

    {
        SCOPED_TRACE("detect_hw_facts");
        expect_same(detect_hw_facts(), facts);
    }
    const Classification classified = detect_orvel();
    const Classification expected = classify_orvel(facts);
    EXPECT_EQ(classified.tier, expected.tier);
    EXPECT_EQ(classified.reason, expected.reason);
    const std::string word = detect_orvel_word();
    EXPECT_EQ(word, orvel_name(classified.tier));
    EXPECT_NE(word, "Unknown");
}

}  // namespace
