#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "classify/classify.hpp"
#include "classify/explain.hpp"
#include "report/render.hpp"
#include "report/json_document.hpp"
#include "report/render_formats.hpp"

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;

HwFacts record(std::uint64_t ram, std::int32_t cores, std::int32_t threads, std::int32_t kind,
               std::uint64_t vram, bool discrete, bool apple, bool arc) {
    HwFacts f;
    f.ram_bytes = ram;
    f.physical_cores = cores;
    f.logical_threads = threads;
    f.gpu_kind = static_cast<GpuKind>(kind);
    f.vram_bytes = vram;
    f.has_discrete_gpu = discrete;
    f.is_apple_silicon = apple;
    f.is_intel_arc = arc;
    return f;
}

// A 12 GiB discrete adapter capped by 16 GiB of memory; the extremes a recorded record
// may hold (sizes of 2^64-1, a negative count, an unknown kind); a Mini.
const HwFacts kA = record(16 * kGiB, 8, 16, 3, 12 * kGiB, true, false, false);
const HwFacts kB = record(UINT64_MAX, -1, 0, 7, UINT64_MAX, false, true, true);
const HwFacts kMini = record(7 * kGiB, 8, 16, 1, 0, false, false, false);

// The report for a person, which the rule table follows after an empty line.
const std::string kAText = R"(tier:             User
reason:           discrete GPU VRAM orvel; RAM cap applied
memory:           16.00 GiB
physical cores:   8
logical threads:  16
graphics:         discrete
dedicated memory: 12.00 GiB
discrete GPU:     yes
Apple silicon:    no
Intel Arc:        no)" "\n";
const std::string kBText = R"(tier:             Rig
reason:           unified memory (Apple Silicon) orvel by RAM; Arc-class iGPU with >=16GB RAM => Developer floor
memory:           17179869184.00 GiB
physical cores:   -1
logical threads:  0
graphics:         unknown (7)
dedicated memory: 17179869184.00 GiB
discrete GPU:     no
Apple silicon:    yes
Intel Arc:        yes)" "\n";

struct RenderCase {
    const char* name;
    HwFacts facts;
    Format format;
    bool explain;
    std::string expected;
};

// Raw strings hold each output as it is, up to its final line feed.
const RenderCase kCases[] = {
    {"A text", kA, Format::Text, false,
     kAText},
    {"A word", kA, Format::Word, false,
     R"(User)" "\n"},
    {"A json", kA, Format::Json, false,
     R"({"tier":"User","reason":"discrete GPU VRAM orvel; RAM cap applied","facts":{"ram_bytes":17179869184,"physical_cores":8,"logical_threads":16,"gpu_kind":3,"vram_bytes":12884901888,"has_discrete_gpu":true,"is_apple_silicon":false,"is_intel_arc":false}})" "\n"},
    {"A prometheus", kA, Format::Prometheus, false,
     R"(# HELP orvel_tier Hardware tier: 0 Mini, 1 User, 2 Developer, 3 Workstation, 4 Rig.
# TYPE orvel_tier gauge
orvel_tier 1
# HELP orvel_info Hardware tier word and the reason for it, as labels; always 1.
# TYPE orvel_info gauge
orvel_info{tier="User",reason="discrete GPU VRAM orvel; RAM cap applied"} 1
# HELP orvel_ram_bytes Total usable main memory in bytes.
# TYPE orvel_ram_bytes gauge
orvel_ram_bytes 17179869184
# HELP orvel_physical_cores Distinct physical processor cores; 0 when not determined.
# TYPE orvel_physical_cores gauge
orvel_physical_cores 8
# HELP orvel_logical_threads Logical processors; 0 when not determined.
# TYPE orvel_logical_threads gauge
orvel_logical_threads 16
# HELP orvel_gpu_kind Kind of the chosen graphics adapter: 0 none, 1 integrated, 2 unified, 3 discrete.
# TYPE orvel_gpu_kind gauge
orvel_gpu_kind 3
# HELP orvel_vram_bytes Dedicated memory of the chosen graphics adapter in bytes.
# TYPE orvel_vram_bytes gauge
orvel_vram_bytes 12884901888
# HELP orvel_has_discrete_gpu 1 when a discrete graphics adapter was chosen.
# TYPE orvel_has_discrete_gpu gauge
orvel_has_discrete_gpu 1
# HELP orvel_is_apple_silicon 1 on an Apple Silicon machine with unified memory.
# TYPE orvel_is_apple_silicon gauge
orvel_is_apple_silicon 0
# HELP orvel_is_intel_arc 1 when the chosen graphics adapter is Intel Arc-class.
# TYPE orvel_is_intel_arc gauge
orvel_is_intel_arc 0)" "\n"},
    {"A nfd", kA, Format::Nfd, false,
     R"(# orvel 0.1.0 hardware tier
feature.node.kubernetes.io/orvel-tier=User
feature.node.kubernetes.io/orvel-tier-level=1
feature.node.kubernetes.io/orvel-discrete-gpu=true
feature.node.kubernetes.io/orvel-gpu-kind=discrete
feature.node.kubernetes.io/orvel-memory-gib=16
feature.node.kubernetes.io/orvel-gpu-memory-gib=12
feature.node.kubernetes.io/orvel-physical-cores=8
feature.node.kubernetes.io/orvel-logical-threads=16)" "\n"},
    {"A text explain", kA, Format::Text, true,
     kAText + "\n" R"(rule       fact = value            threshold                           fired  tier after
ram_gate   ram_bytes = 16.00 GiB   ram_bytes = 7.50 GiB                no     -
base_tier  gpu_kind = discrete     vram_bytes_developer = 6.00 GiB     yes    Developer
           vram_bytes = 12.00 GiB  vram_bytes_workstation = 16.00 GiB
           has_discrete_gpu = yes  vram_bytes_rig = 24.00 GiB
arc_floor  gpu_kind = discrete                                         no     Developer
           has_discrete_gpu = yes
           is_intel_arc = no
ram_cap    ram_bytes = 16.00 GiB   ram_bytes_developer = 24.00 GiB     yes    User
                                   ram_bytes_workstation = 32.00 GiB
                                   ram_bytes_rig = 64.00 GiB
cpu_cap    physical_cores = 8      physical_cores = 6                  no     User)" "\n"},
    {"A json explain", kA, Format::Json, true,
     R"({"tier":"User","reason":"discrete GPU VRAM orvel; RAM cap applied","facts":{"ram_bytes":17179869184,"physical_cores":8,"logical_threads":16,"gpu_kind":3,"vram_bytes":12884901888,"has_discrete_gpu":true,"is_apple_silicon":false,"is_intel_arc":false},"rules":[{"rule":"ram_gate","facts":{"ram_bytes":17179869184},"thresholds":{"ram_bytes":8053063680},"fired":false,"tier":null,"phrase":""},{"rule":"base_tier","facts":{"gpu_kind":3,"vram_bytes":12884901888,"has_discrete_gpu":true},"thresholds":{"vram_bytes_developer":6442450944,"vram_bytes_workstation":17179869184,"vram_bytes_rig":25769803776},"fired":true,"tier":"Developer","phrase":"discrete GPU VRAM orvel"},{"rule":"arc_floor","facts":{"gpu_kind":3,"has_discrete_gpu":true,"is_intel_arc":false},"thresholds":{},"fired":false,"tier":"Developer","phrase":""},{"rule":"ram_cap","facts":{"ram_bytes":17179869184},"thresholds":{"ram_bytes_developer":25769803776,"ram_bytes_workstation":34359738368,"ram_bytes_rig":68719476736},"fired":true,"tier":"User","phrase":"; RAM cap applied"},{"rule":"cpu_cap","facts":{"physical_cores":8},"thresholds":{"physical_cores":6},"fired":false,"tier":"User","phrase":""}]})" "\n"},
    {"B text", kB, Format::Text, false,
     kBText},
    {"B json", kB, Format::Json, false,
     R"({"tier":"Rig","reason":"unified memory (Apple Silicon) orvel by RAM; Arc-class iGPU with >=16GB RAM => Developer floor","facts":{"ram_bytes":18446744073709551615,"physical_cores":-1,"logical_threads":0,"gpu_kind":7,"vram_bytes":18446744073709551615,"has_discrete_gpu":false,"is_apple_silicon":true,"is_intel_arc":true}})" "\n"},
    {"B nfd", kB, Format::Nfd, false,
     R"(# orvel 0.1.0 hardware tier
feature.node.kubernetes.io/orvel-tier=Rig
feature.node.kubernetes.io/orvel-tier-level=4
feature.node.kubernetes.io/orvel-discrete-gpu=false
feature.node.kubernetes.io/orvel-gpu-kind=unknown
feature.node.kubernetes.io/orvel-memory-gib=17179869183
feature.node.kubernetes.io/orvel-gpu-memory-gib=17179869183
feature.node.kubernetes.io/orvel-physical-cores=unknown
feature.node.kubernetes.io/orvel-logical-threads=0)" "\n"},
    {"B text explain", kB, Format::Text, true,
     kBText + "\n" R"(rule       fact = value                    threshold                          fired  tier after
ram_gate   ram_bytes = 17179869184.00 GiB  ram_bytes = 7.50 GiB               no     -
base_tier  ram_bytes = 17179869184.00 GiB  ram_bytes_developer = 24.00 GiB    yes    Rig
           gpu_kind = unknown (7)          ram_bytes_workstation = 32.00 GiB
           has_discrete_gpu = no           ram_bytes_rig = 64.00 GiB
           is_apple_silicon = yes
arc_floor  ram_bytes = 17179869184.00 GiB  ram_bytes = 16.00 GiB              yes    Rig
           gpu_kind = unknown (7)
           has_discrete_gpu = no
           is_intel_arc = yes
ram_cap    ram_bytes = 17179869184.00 GiB  ram_bytes_developer = 24.00 GiB    no     Rig
                                           ram_bytes_workstation = 32.00 GiB
                                           ram_bytes_rig = 64.00 GiB
cpu_cap    physical_cores = -1             physical_cores = 6                 no     Rig
           logical_threads = 0             logical_threads = 12)" "\n"},
    {"Mini json explain", kMini, Format::Json, true,
     R"({"tier":"Mini","reason":"RAM < ~7.5GB","facts":{"ram_bytes":7516192768,"physical_cores":8,"logical_threads":16,"gpu_kind":1,"vram_bytes":0,"has_discrete_gpu":false,"is_apple_silicon":false,"is_intel_arc":false},"rules":[{"rule":"ram_gate","facts":{"ram_bytes":7516192768},"thresholds":{"ram_bytes":8053063680},"fired":true,"tier":"Mini","phrase":"RAM < ~7.5GB"}]})" "\n"},
};

TEST(Render, Table) {
    for (const RenderCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const Explanation e = explain_orvel(c.facts);
        EXPECT_EQ(render(c.format, e.result, c.facts, c.explain ? &e.steps : nullptr), c.expected);
    }
}

TEST(Render, PrometheusEscapesLabelValues) {
    Classification odd;
    odd.tier = Orvel::Developer;
    odd.reason = "a \"quoted\" back\\slash\nand a new line";
    const std::string out = render(Format::Prometheus, odd, kA);
    EXPECT_NE(out.find("orvel_info{tier=\"Developer\",reason=\"a \\\"quoted\\\" back\\\\slash\\nand a "
                       "new line\"} 1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\norvel_tier 2\n"), std::string::npos) << out;
}

TEST(Render, TraceOnlyForTextAndJson) {
    const Explanation e = explain_orvel(kA);
    for (Format format : {Format::Word, Format::Prometheus, Format::Nfd}) {
        EXPECT_THROW(render(format, e.result, kA, &e.steps), std::invalid_argument);
    }
}

TEST(FormatNames, ParseAll) {
    EXPECT_EQ(parse_format("text"), Format::Text);
    EXPECT_EQ(parse_format("json"), Format::Json);
    EXPECT_EQ(parse_format("word"), Format::Word);
    EXPECT_EQ(parse_format("prometheus"), Format::Prometheus);
    EXPECT_EQ(parse_format("nfd"), Format::Nfd);
    EXPECT_EQ(parse_format("JSON"), std::nullopt);
    EXPECT_EQ(parse_format(""), std::nullopt);
}

// The card table's columns before the sizes are one word each, whatever the kernel's
// names hold: a reader splitting a row on white space finds the driver fifth.
TEST(CardsText, KernelNamesStayOneWord) {
    CardRecord card;
    card.name = "card0";
    card.pci_bus_id = "0000:01:00.0";
    card.vendor_id = 0x1002;
    card.device_id = 0x73bf;
    card.driver = "my driver";
    card.render_node = "render D128";
    const std::string text = render_cards_text({card}, nullptr);
    const std::string row = text.substr(text.find('\n') + 1);
    std::istringstream words(row);
    std::vector<std::string> columns(6);
    for (std::string& column : columns) words >> column;
    EXPECT_EQ(columns, (std::vector<std::string>{"card0", "0000:01:00.0", "amd", "0x73bf", "my\\x20driver",
                                                 "render\\x20D128"}))
        << text;

    // A platform card has no vendor number: none is shown, and JSON has null.
    card.vendor_id = 0;
    const std::string platform = render_cards_text({card}, nullptr);
    EXPECT_NE(platform.find("card0  0000:01:00.0  -       0x73bf"), std::string::npos) << platform;
    EXPECT_TRUE(cards_json({card}, false)[0]["vendor_id"].is_null());
}

}  // namespace
