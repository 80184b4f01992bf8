#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "classify/classify.hpp"
#include "classify/explain.hpp"

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kGate = 8'053'063'680;

// Records around every threshold: index i picks one value per field, digit by digit.
HwFacts grid_record(std::size_t i) {
    static const std::uint64_t rams[] = {0,         kGate - 1,     kGate,     16 * kGiB - 1,
                                         16 * kGiB, 24 * kGiB - 1, 24 * kGiB, 32 * kGiB,
                                         64 * kGiB - 1, 64 * kGiB, UINT64_MAX};
    static const std::int32_t counts[][2] = {{INT32_MIN, 11}, {-1, 0}, {0, 11}, {0, 12},
                                             {1, 0},          {5, 64}, {6, 4},  {INT32_MAX, 1}};
    static const std::int32_t kinds[] = {-5, 0, 1, 2, 3, 7};
    static const std::uint64_t vrams[] = {0, 6 * kGiB - 1, 6 * kGiB, 16 * kGiB, 24 * kGiB};
    HwFacts f;
    f.ram_bytes = rams[i % std::size(rams)];
    i /= std::size(rams);
    f.physical_cores = counts[i % std::size(counts)][0];
    f.logical_threads = counts[i % std::size(counts)][1];
    i /= std::size(counts);
    f.gpu_kind = static_cast<GpuKind>(kinds[i % std::size(kinds)]);
    i /= std::size(kinds);
    f.vram_bytes = vrams[i % std::size(vrams)];
    i /= std::size(vrams);
    f.has_discrete_gpu = i & 1;
    f.is_apple_silicon = i & 2;
    f.is_intel_arc = i & 4;
    return f;
}
constexpr std::size_t kGridSize = 11 * 8 * 6 * 5 * 8;

TEST(ExplainOrvel, AgreesWithClassifyOnTheGrid) {
    const Rule order[] = {Rule::RamGate, Rule::BaseTier, Rule::ArcFloor, Rule::RamCap, Rule::CpuCap};
    for (std::size_t i = 0; i < kGridSize; ++i) {
        const HwFacts f = grid_record(i);
        const Classification expected = classify_orvel(f);
        const Explanation e = explain_orvel(f);
        SCOPED_TRACE(testing::Message() << "record " << i << ": " << expected.reason);
        ASSERT_EQ(e.result.tier, expected.tier);
        ASSERT_EQ(e.result.reason, expected.reason);
        ASSERT_EQ(e.steps.size(), expected.tier == Orvel::Mini ? 1U : 5U);
        std::string phrases;
        for (std::size_t s = 0; s < e.steps.size(); ++s) {
            const RuleStep& step = e.steps[s];
            ASSERT_EQ(step.rule, order[s]);
            phrases += step.phrase;
            // Every bound a rule names is on a fact it read.
            for (std::size_t t = 0; t < step.threshold_count; ++t) {
                ASSERT_TRUE(reads(step, step.thresholds[t].fact)) << rule_name(step.rule);
            }
        }
        ASSERT_EQ(phrases, expected.reason);
        ASSERT_TRUE(e.steps.back().decided);
        ASSERT_EQ(e.steps.back().tier, expected.tier);
        // The gate decides alone; passed, it leaves the tier open.
        ASSERT_EQ(e.steps[0].fired, expected.tier == Orvel::Mini);
        ASSERT_EQ(e.steps[0].decided, e.steps[0].fired);
    }
}

TEST(ExplainOrvel, StepsOfOneRecord) {
    // Cores unknown and 8 threads: the CPU cap reads both counts; 48 GiB caps the RAM.
    HwFacts f;
    f.ram_bytes = 48 * kGiB;
    f.physical_cores = 0;
    f.logical_threads = 8;
    f.gpu_kind = GpuKind::Discrete;
    f.vram_bytes = 16 * kGiB;
    f.has_discrete_gpu = true;
    const Explanation e = explain_orvel(f);
    ASSERT_EQ(e.steps.size(), 5U);

    const RuleStep& base = e.steps[1];
    EXPECT_TRUE(reads(base, Fact::VramBytes));
    EXPECT_FALSE(reads(base, Fact::RamBytes));
    ASSERT_EQ(base.threshold_count, 3U);
    EXPECT_STREQ(base.thresholds[1].name, "vram_bytes_workstation");
    EXPECT_EQ(base.thresholds[1].value, 16 * kGiB);
    EXPECT_EQ(base.tier, Orvel::Workstation);

    const RuleStep& arc = e.steps[2];
    EXPECT_FALSE(arc.fired);
    EXPECT_STREQ(arc.phrase, "");
    EXPECT_EQ(arc.threshold_count, 0U);

    const RuleStep& ram = e.steps[3];
    EXPECT_TRUE(ram.fired);
    EXPECT_EQ(ram.tier, Orvel::Workstation);

    const RuleStep& cpu = e.steps[4];
    EXPECT_TRUE(reads(cpu, Fact::PhysicalCores));
    EXPECT_TRUE(reads(cpu, Fact::LogicalThreads));
    ASSERT_EQ(cpu.threshold_count, 2U);
    EXPECT_EQ(cpu.thresholds[1].value, 12U);
    EXPECT_TRUE(cpu.fired);
    EXPECT_EQ(cpu.tier, Orvel::User);
    EXPECT_STREQ(cpu.phrase, "; CPU cap applied");
}

}  // namespace
