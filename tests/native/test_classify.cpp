#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "classify/classify.hpp"

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kGate = 8'053'063'680;  // 7.5 GiB

// Flags of a hand-built record, or-ed together.
enum : unsigned {
    kNoFlags = 0,
    kHasDiscrete = 1,
    kApple = 2,
    kArc = 4,
};

HwFacts rec(std::uint64_t ram, std::int32_t cores, std::int32_t threads,
            GpuKind kind = GpuKind::None, std::uint64_t vram = 0, unsigned flags = kNoFlags) {
    HwFacts f;
    f.ram_bytes = ram;
    f.physical_cores = cores;
    f.logical_threads = threads;
    f.gpu_kind = kind;
    f.vram_bytes = vram;
    f.has_discrete_gpu = (flags & kHasDiscrete) != 0;
    f.is_apple_silicon = (flags & kApple) != 0;
    f.is_intel_arc = (flags & kArc) != 0;
    return f;
}

// A discrete adapter as the probe reports one.
HwFacts dgpu(std::uint64_t ram, std::int32_t cores, std::int32_t threads, std::uint64_t vram) {
    return rec(ram, cores, threads, GpuKind::Discrete, vram, kHasDiscrete);
}

GpuKind kind_code(std::int32_t code) { return static_cast<GpuKind>(code); }

// The texts are part of the user-visible result, so they are spelt out once here and
// their lengths pinned, which guards against a typo shared by test and code.
#define DGPU "discrete GPU VRAM orvel"
#define UNIFIED "unified memory (Apple Silicon) orvel by RAM"
#define IGPU "integrated GPU orvel"
#define NOGPU "no discrete GPU detected"
#define ARC_FLOOR "; Arc-class iGPU with >=16GB RAM => Developer floor"
#define ARC_NO_BUMP "; Arc-class iGPU but <16GB RAM => no bump"
#define RAM_CAP "; RAM cap applied"
#define CPU_CAP "; CPU cap applied"
#define GATE "RAM < ~7.5GB"
static_assert(sizeof(DGPU) - 1 == 23);
static_assert(sizeof(UNIFIED) - 1 == 43);
static_assert(sizeof(IGPU) - 1 == 20);
static_assert(sizeof(NOGPU) - 1 == 24);
static_assert(sizeof(ARC_FLOOR) - 1 == 51);
static_assert(sizeof(ARC_NO_BUMP) - 1 == 41);
static_assert(sizeof(RAM_CAP) - 1 == 17);
static_assert(sizeof(CPU_CAP) - 1 == 17);

struct ClassifyCase {
    const char* name;
    HwFacts facts;
    Orvel tier;
    const char* reason;
};

const ClassifyCase kCases[] = {
    // The fifteen reference machines.
    {"ex1 7GiB beside a big dGPU", dgpu(7 * kGiB, 8, 16, 12 * kGiB), Orvel::Mini, GATE},
    {"ex2 16GiB 12GiB dGPU", dgpu(16 * kGiB, 8, 16, 12 * kGiB), Orvel::User, DGPU RAM_CAP},
    {"ex3 4 cores", dgpu(64 * kGiB, 4, 8, 24 * kGiB), Orvel::User, DGPU CPU_CAP},
    {"ex4 Arc 32GiB", rec(32 * kGiB, 8, 16, GpuKind::Integrated, 0, kArc), Orvel::Developer,
     IGPU ARC_FLOOR RAM_CAP},
    {"ex5 Arc 16GiB", rec(16 * kGiB, 8, 16, GpuKind::Integrated, 0, kArc), Orvel::User,
     IGPU ARC_FLOOR RAM_CAP},
    {"ex6 Arc 12GiB", rec(12 * kGiB, 8, 16, GpuKind::Integrated, 0, kArc), Orvel::User,
     IGPU ARC_NO_BUMP RAM_CAP},
    {"ex7 128GiB 24GiB dGPU", dgpu(128 * kGiB, 16, 32, 24 * kGiB), Orvel::Rig, DGPU},
    {"ex8 no GPU 64GiB", rec(64 * kGiB, 16, 32), Orvel::User, NOGPU},
    {"ex9 cores unknown 8 threads", dgpu(48 * kGiB, 0, 8, 16 * kGiB), Orvel::User,
     DGPU RAM_CAP CPU_CAP},
    {"ex10 cores unknown 12 threads", dgpu(48 * kGiB, 0, 12, 16 * kGiB), Orvel::Workstation,
     DGPU RAM_CAP},
    {"ex11 unified 96GiB", rec(96 * kGiB, 12, 12, GpuKind::Unified, 0, kApple), Orvel::Rig,
     UNIFIED},
    {"ex12 exactly the gate", rec(kGate, 8, 16), Orvel::User, NOGPU RAM_CAP},
    {"ex13 62.5GiB", dgpu(67'108'864'000, 16, 32, 24 * kGiB), Orvel::Workstation, DGPU RAM_CAP},
    {"ex14 1GiB dGPU", dgpu(64 * kGiB, 8, 16, 1 * kGiB), Orvel::User, DGPU},
    {"ex15 15.5GiB iGPU 4 cores", rec(16'642'998'272, 4, 8, GpuKind::Integrated), Orvel::User,
     IGPU RAM_CAP CPU_CAP},

    // RAM gate: nothing else is read below it.
    {"gate-1 beside 24GiB dGPU", dgpu(kGate - 1, 16, 32, 24 * kGiB), Orvel::Mini, GATE},
    {"gate-1 Arc unified", rec(kGate - 1, 16, 32, GpuKind::Unified, 0, kApple | kArc), Orvel::Mini,
     GATE},
    {"ram 0", rec(0, 0, 0), Orvel::Mini, GATE},
    {"gate with dGPU", dgpu(kGate, 16, 32, 24 * kGiB), Orvel::User, DGPU RAM_CAP},

    // VRAM ladder, with no cap in the way.
    {"vram 0", dgpu(64 * kGiB, 16, 32, 0), Orvel::User, DGPU},
    {"vram 6GiB-1", dgpu(64 * kGiB, 16, 32, 6 * kGiB - 1), Orvel::User, DGPU},
    {"vram 6GiB", dgpu(64 * kGiB, 16, 32, 6 * kGiB), Orvel::Developer, DGPU},
    {"vram 16GiB-1", dgpu(64 * kGiB, 16, 32, 16 * kGiB - 1), Orvel::Developer, DGPU},
    {"vram 16GiB", dgpu(64 * kGiB, 16, 32, 16 * kGiB), Orvel::Workstation, DGPU},
    {"vram 24GiB-1", dgpu(64 * kGiB, 16, 32, 24 * kGiB - 1), Orvel::Workstation, DGPU},
    {"vram 24GiB", dgpu(64 * kGiB, 16, 32, 24 * kGiB), Orvel::Rig, DGPU},
    {"vram max", dgpu(64 * kGiB, 16, 32, UINT64_MAX), Orvel::Rig, DGPU},

    // RAM cap over a Rig-class adapter; the suffix goes on below 64 GiB only.
    {"ram 24GiB-1", dgpu(24 * kGiB - 1, 16, 32, 24 * kGiB), Orvel::User, DGPU RAM_CAP},
    {"ram 24GiB", dgpu(24 * kGiB, 16, 32, 24 * kGiB), Orvel::Developer, DGPU RAM_CAP},
    {"ram 32GiB-1", dgpu(32 * kGiB - 1, 16, 32, 24 * kGiB), Orvel::Developer, DGPU RAM_CAP},
    {"ram 32GiB", dgpu(32 * kGiB, 16, 32, 24 * kGiB), Orvel::Workstation, DGPU RAM_CAP},
    {"ram 64GiB-1", dgpu(64 * kGiB - 1, 16, 32, 24 * kGiB), Orvel::Workstation, DGPU RAM_CAP},
    {"ram 64GiB", dgpu(64 * kGiB, 16, 32, 24 * kGiB), Orvel::Rig, DGPU},
    {"ram max", dgpu(UINT64_MAX, 16, 32, 24 * kGiB), Orvel::Rig, DGPU},
    {"cap below base changes nothing but says so", dgpu(32 * kGiB, 16, 32, 6 * kGiB),
     Orvel::Developer, DGPU RAM_CAP},

    // Unified ladder.
    {"unified 24GiB-1", rec(24 * kGiB - 1, 16, 32, GpuKind::Unified, 0, kApple), Orvel::User,
     UNIFIED RAM_CAP},
    {"unified 24GiB", rec(24 * kGiB, 16, 32, GpuKind::Unified, 0, kApple), Orvel::Developer,
     UNIFIED RAM_CAP},
    {"unified 32GiB-1", rec(32 * kGiB - 1, 16, 32, GpuKind::Unified, 0, kApple), Orvel::Developer,
     UNIFIED RAM_CAP},
    {"unified 32GiB", rec(32 * kGiB, 16, 32, GpuKind::Unified, 0, kApple), Orvel::Workstation,
     UNIFIED RAM_CAP},
    {"unified 64GiB-1", rec(64 * kGiB - 1, 16, 32, GpuKind::Unified, 0, kApple),
     Orvel::Workstation, UNIFIED RAM_CAP},
    {"unified 64GiB", rec(64 * kGiB, 16, 32, GpuKind::Unified, 0, kApple), Orvel::Rig, UNIFIED},
    {"Unified kind alone", rec(32 * kGiB, 16, 32, GpuKind::Unified), Orvel::Workstation,
     UNIFIED RAM_CAP},
    {"apple flag with no kind", rec(32 * kGiB, 16, 32, GpuKind::None, 0, kApple),
     Orvel::Workstation, UNIFIED RAM_CAP},
    {"apple beats Integrated", rec(64 * kGiB, 16, 32, GpuKind::Integrated, 0, kApple), Orvel::Rig,
     UNIFIED},
    {"unified ignores vram", rec(64 * kGiB, 16, 32, GpuKind::Unified, 1 * kGiB, kApple),
     Orvel::Rig, UNIFIED},

    // Arc floor.
    {"Arc 16GiB-1", rec(16 * kGiB - 1, 16, 32, GpuKind::Integrated, 0, kArc), Orvel::User,
     IGPU ARC_NO_BUMP RAM_CAP},
    {"Arc 16GiB", rec(16 * kGiB, 16, 32, GpuKind::Integrated, 0, kArc), Orvel::User,
     IGPU ARC_FLOOR RAM_CAP},
    {"Arc 24GiB-1", rec(24 * kGiB - 1, 16, 32, GpuKind::Integrated, 0, kArc), Orvel::User,
     IGPU ARC_FLOOR RAM_CAP},
    {"Arc 24GiB", rec(24 * kGiB, 16, 32, GpuKind::Integrated, 0, kArc), Orvel::Developer,
     IGPU ARC_FLOOR RAM_CAP},
    {"Arc 64GiB", rec(64 * kGiB, 16, 32, GpuKind::Integrated, 0, kArc), Orvel::Developer,
     IGPU ARC_FLOOR},
    {"Arc floor never lowers", rec(64 * kGiB, 16, 32, GpuKind::Unified, 0, kApple | kArc),
     Orvel::Rig, UNIFIED ARC_FLOOR},
    {"Arc with no kind", rec(20 * kGiB, 16, 32, GpuKind::None, 0, kArc), Orvel::User,
     NOGPU ARC_FLOOR RAM_CAP},
    {"Arc with kind 7", rec(20 * kGiB, 16, 32, kind_code(7), 0, kArc), Orvel::User,
     NOGPU ARC_FLOOR RAM_CAP},
    {"Arc with kind 7 at 32GiB", rec(32 * kGiB, 16, 32, kind_code(7), 0, kArc), Orvel::Developer,
     NOGPU ARC_FLOOR RAM_CAP},
    {"Arc then CPU cap", rec(64 * kGiB, 4, 8, GpuKind::Integrated, 0, kArc), Orvel::User,
     IGPU ARC_FLOOR CPU_CAP},
    {"Arc beside has_discrete_gpu", rec(64 * kGiB, 16, 32, GpuKind::Integrated, 6 * kGiB,
                                        kHasDiscrete | kArc),
     Orvel::Developer, DGPU},
    {"Arc beside Discrete kind", rec(20 * kGiB, 16, 32, GpuKind::Discrete, 0, kArc), Orvel::User,
     DGPU RAM_CAP},

    // Row precedence and codes outside the enumeration.
    {"has_discrete_gpu with Integrated", rec(64 * kGiB, 16, 32, GpuKind::Integrated, 16 * kGiB,
                                             kHasDiscrete),
     Orvel::Workstation, DGPU},
    {"Discrete kind without the flag", rec(64 * kGiB, 16, 32, GpuKind::Discrete, 16 * kGiB),
     Orvel::Workstation, DGPU},
    {"apple with Discrete", rec(64 * kGiB, 16, 32, GpuKind::Discrete, 1 * kGiB, kApple),
     Orvel::User, DGPU},
    {"apple with has_discrete_gpu", rec(64 * kGiB, 16, 32, GpuKind::Unified, 6 * kGiB,
                                        kApple | kHasDiscrete),
     Orvel::Developer, DGPU},
    {"kind 7", rec(64 * kGiB, 16, 32, kind_code(7), 24 * kGiB), Orvel::User, NOGPU},
    {"kind -5", rec(64 * kGiB, 16, 32, kind_code(-5), 24 * kGiB), Orvel::User, NOGPU},
    {"kind 7 with has_discrete_gpu", rec(64 * kGiB, 16, 32, kind_code(7), 24 * kGiB, kHasDiscrete),
     Orvel::Rig, DGPU},
    {"Integrated ignores vram", rec(64 * kGiB, 16, 32, GpuKind::Integrated, 24 * kGiB),
     Orvel::User, IGPU},

    // CPU cap over a Rig; threads count only while cores are undetermined.
    {"cores 5 threads 4", dgpu(64 * kGiB, 5, 4, 24 * kGiB), Orvel::User, DGPU CPU_CAP},
    {"cores 6 threads 4", dgpu(64 * kGiB, 6, 4, 24 * kGiB), Orvel::Rig, DGPU},
    {"cores 1 threads 0", dgpu(64 * kGiB, 1, 0, 24 * kGiB), Orvel::User, DGPU CPU_CAP},
    {"cores 5 threads 64", dgpu(64 * kGiB, 5, 64, 24 * kGiB), Orvel::User, DGPU CPU_CAP},
    {"cores 0 threads 11", dgpu(64 * kGiB, 0, 11, 24 * kGiB), Orvel::User, DGPU CPU_CAP},
    {"cores 0 threads 12", dgpu(64 * kGiB, 0, 12, 24 * kGiB), Orvel::Rig, DGPU},
    {"cores 0 threads 1", dgpu(64 * kGiB, 0, 1, 24 * kGiB), Orvel::User, DGPU CPU_CAP},
    {"cores -1 threads 11", dgpu(64 * kGiB, -1, 11, 24 * kGiB), Orvel::User, DGPU CPU_CAP},
    {"cores -1 threads 12", dgpu(64 * kGiB, -1, 12, 24 * kGiB), Orvel::Rig, DGPU},
    {"cores -1 threads 0", dgpu(64 * kGiB, -1, 0, 24 * kGiB), Orvel::Rig, DGPU},
    {"cores 0 threads -1", dgpu(64 * kGiB, 0, -1, 24 * kGiB), Orvel::Rig, DGPU},
    {"cores 0 threads 0", dgpu(64 * kGiB, 0, 0, 24 * kGiB), Orvel::Rig, DGPU},
    {"cores INT32_MIN threads 11", dgpu(64 * kGiB, INT32_MIN, 11, 24 * kGiB), Orvel::User,
     DGPU CPU_CAP},
    {"cores INT32_MAX", dgpu(64 * kGiB, INT32_MAX, 1, 24 * kGiB), Orvel::Rig, DGPU},
    {"CPU cap on User still says so", rec(64 * kGiB, 2, 2), Orvel::User, NOGPU CPU_CAP},
};

TEST(ClassifyOrvel, Table) {
    for (const ClassifyCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const Classification result = classify_orvel(c.facts);
        EXPECT_EQ(result.tier, c.tier);
        EXPECT_EQ(result.reason, c.reason);
    }
}

int tier_code(Orvel tier) { return static_cast<int>(tier); }

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The caps bound the tier from above whatever the graphics facts say; a walk over
// records around every threshold checks that, and that the text keeps its shape.
// The grid's axes are a fixture that the readers' tests walk too, through both commands.
template <typename T>
std::vector<T> grid_axis(const nlohmann::json& grid, const char* name) {
    return grid.at(name).get<std::vector<T>>();
}

TEST(ClassifyOrvel, InvariantsOverGrid) {
    std::ifstream file(ORVEL_FIXTURES "/tier_grid.json");
    ASSERT_TRUE(file) << ORVEL_FIXTURES "/tier_grid.json";
    const nlohmann::json grid = nlohmann::json::parse(file);
    const auto rams = grid_axis<std::uint64_t>(grid, "ram_bytes");
    const auto cores = grid_axis<std::int32_t>(grid, "physical_cores");
    const auto threads = grid_axis<std::int32_t>(grid, "logical_threads");
    const auto kinds = grid_axis<std::int32_t>(grid, "gpu_kind");
    const auto vrams = grid_axis<std::uint64_t>(grid, "vram_bytes");
    const auto all_flags = grid_axis<unsigned>(grid, "flags");
    for (const std::size_t size : {rams.size(), cores.size(), threads.size(), kinds.size(),
                                   vrams.size(), all_flags.size()}) {
        ASSERT_GT(size, 1U) << "an axis of the grid is (nearly) empty";
    }

    for (std::uint64_t ram : rams) {
        // Cap by memory, counted independently of the code under test.
        const int ram_cap = ram < 24 * kGiB ? 1 : ram < 32 * kGiB ? 2 : ram < 64 * kGiB ? 3 : 4;
        for (std::int32_t c : cores) {
            for (std::int32_t t : threads) {
                const bool cpu_capped = c > 0 ? c <= 5 : (t >= 1 && t <= 11);
                for (std::int32_t k : kinds) {
                    for (std::uint64_t v : vrams) {
                        for (unsigned flags : all_flags) {
                            const HwFacts f = rec(ram, c, t, kind_code(k), v, flags);
                            const Classification r = classify_orvel(f);
                            SCOPED_TRACE(testing::Message()
                                         << "ram=" << ram << " cores=" << c << " threads=" << t
                                         << " kind=" << k << " vram=" << v << " flags=" << flags
                                         << " -> " << tier_code(r.tier) << " \"" << r.reason
                                         << "\"");
                            if (ram < kGate) {
                                ASSERT_EQ(r.tier, Orvel::Mini);
                                ASSERT_EQ(r.reason, GATE);
                                continue;
                            }
                            ASSERT_GE(tier_code(r.tier), 1);
                            ASSERT_LE(tier_code(r.tier), ram_cap);
                            if (cpu_capped) {
                                ASSERT_EQ(r.tier, Orvel::User);
                            }
                            ASSERT_TRUE(starts_with(r.reason, DGPU) ||
                                        starts_with(r.reason, UNIFIED) ||
                                        starts_with(r.reason, IGPU) ||
                                        starts_with(r.reason, NOGPU));
                            const std::string ram_tail = cpu_capped ? RAM_CAP CPU_CAP : RAM_CAP;
                            const std::string tail = ram < 64 * kGiB ? ram_tail
                                                     : cpu_capped    ? CPU_CAP
                                                                     : "";
                            ASSERT_GE(r.reason.size(), tail.size());
                            ASSERT_EQ(r.reason.substr(r.reason.size() - tail.size()), tail);
                        }
                    }
                }
            }
        }
    }
}

TEST(OrvelName, Words) {
    struct {
        std::int32_t code;
        const char* word;
    } const cases[] = {
        {0, "Mini"},        {1, "User"},          {2, "Developer"},
        {3, "Workstation"}, {4, "Rig"},           {5, "Unknown"},
        {-1, "Unknown"},    {INT32_MAX, "Unknown"}, {INT32_MIN, "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const char* word = orvel_name(static_cast<Orvel>(c.code));
        ASSERT_NE(word, nullptr);
        EXPECT_STREQ(word, c.word);
    }
}

}  // namespace
