/*
 * Sorts a machine's hardware facts into one of five tiers, from Mini to Rig, by running a fixed
 * chain of rules over an HwFacts record. The rules run in order inside apply_rules, and each one
 * can append a phrase to the reason string. First a RAM gate can end the run early. Then the GPU
 * row sets a base tier, an Arc floor can raise it, and a RAM cap and a CPU cap can lower it.
 * classify_orvel passes a recorder that discards each RuleStep, while explain_orvel keeps them, so
 * both run the same rules. The detect functions fill the facts from the platform probe before
 * classifying.
 */
#include "classify/classify.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "classify/explain.hpp"
#include "probe/probe.hpp"

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;

// Multiplying before dividing keeps the half exact in integer math: 15 * 2^30 / 2 = 8053063680
// bytes.
constexpr Threshold kRamGate[] = {{"ram_bytes", Fact::RamBytes, 15 * kGiB / 2}};  // 7.5 GiB
constexpr Threshold kArcFloor[] = {{"ram_bytes", Fact::RamBytes, 16 * kGiB}};
// Below the first count the processor caps the tier; the thread count stands in only
// when the core count is unknown (0 or negative).
constexpr Threshold kCpuCap[] = {{"physical_cores", Fact::PhysicalCores, 6},
                                 {"logical_threads", Fact::LogicalThreads, 12}};

// A ladder: reaching its bands in turn gives Developer, Workstation and Rig; below the
// first the tier is User.
using Ladder = Threshold[3];
constexpr Ladder kVramLadder = {{"vram_bytes_developer", Fact::VramBytes, 6 * kGiB},
                                {"vram_bytes_workstation", Fact::VramBytes, 16 * kGiB},
                                {"vram_bytes_rig", Fact::VramBytes, 24 * kGiB}};
// The unified-memory ladder and the RAM cap share these bands; Rig means no cap.
constexpr Ladder kRamLadder = {{"ram_bytes_developer", Fact::RamBytes, 24 * kGiB},
                               {"ram_bytes_workstation", Fact::RamBytes, 32 * kGiB},
                               {"ram_bytes_rig", Fact::RamBytes, 64 * kGiB}};

constexpr const char kGatePhrase[] = "RAM < ~7.5GB";
constexpr const char kDiscretePhrase[] = "discrete GPU VRAM orvel";
constexpr const char kUnifiedPhrase[] = "unified memory (Apple Silicon) orvel by RAM";
constexpr const char kIntegratedPhrase[] = "integrated GPU orvel";
constexpr const char kNoGpuPhrase[] = "no discrete GPU detected";
constexpr const char kArcFloorPhrase[] = "; Arc-class iGPU with >=16GB RAM => Developer floor";
constexpr const char kArcNoBumpPhrase[] = "; Arc-class iGPU but <16GB RAM => no bump";
constexpr const char kRamCapPhrase[] = "; RAM cap applied";
constexpr const char kCpuCapPhrase[] = "; CPU cap applied";

bool reaches(std::uint64_t value, const Threshold& bound) { return value >= bound.value; }
// A negative count never reaches a bound. The sign check comes before the cast so that -1 cannot
// wrap to a huge unsigned value.
bool reaches(std::int32_t value, const Threshold& bound) {
    return value >= 0 && static_cast<std::uint64_t>(value) >= bound.value;
}

// Checks bands from the top down, so the highest band reached wins, and the ladder must ascend.
// For example, 20 GiB of VRAM misses 24 and 16 but reaches 6, giving Developer.
Orvel climb(const Ladder& ladder, std::uint64_t value) {
    if (reaches(value, ladder[2])) return Orvel::Rig;
    if (reaches(value, ladder[1])) return Orvel::Workstation;
    if (reaches(value, ladder[0])) return Orvel::Developer;
    return Orvel::User;
}

// Sets one bit per fact, shifted by its enum value. A uint8_t holds only facts whose values are
// below 8.
constexpr std::uint8_t bits(std::initializer_list<Fact> facts) {
    std::uint8_t mask = 0;
    for (Fact fact : facts) mask |= static_cast<std::uint8_t>(1U << static_cast<unsigned>(fact));
    return mask;
}

// `used` counts how many of the bounds the rule actually consulted. The step comes back marked as
// deciding; callers clear that where the tier stays open.
template <std::size_t N>
RuleStep step(Rule rule, std::uint8_t facts_read, const Threshold (&bounds)[N], std::size_t used,
              bool fired, Orvel tier, const char* phrase) {
    return RuleStep{rule, facts_read, bounds, used, fired, true, tier, phrase};
}

// The rules, once. Each step goes to `record`: a no-op for classify_orvel, which the
// compiler drops with the step records, or the trace for explain_orvel.
template <class Record>
Classification apply_rules(const HwFacts& f, Record&& record) {
    Classification out;
    const auto add = [&out](const char* phrase) { out.reason += phrase; };

    // Below the gate, no other rule runs: the reason holds only the gate phrase and the trace
    // holds one step.
    if (!reaches(f.ram_bytes, kRamGate[0])) {
        out.tier = Orvel::Mini;
        add(kGatePhrase);
        record(step(Rule::RamGate, bits({Fact::RamBytes}), kRamGate, 1, true, out.tier,
                    kGatePhrase));
        return out;
    }
    // Passed, the gate leaves the tier undecided.
    RuleStep gate = step(Rule::RamGate, bits({Fact::RamBytes}), kRamGate, 1, false, out.tier, "");
    // The tier is still the Classification default here, so the step is marked as not deciding it.
    gate.decided = false;
    record(gate);

    // Base tier: the first row whose condition holds.
    const bool discrete = f.gpu_kind == GpuKind::Discrete || f.has_discrete_gpu;
    constexpr std::uint8_t kRowFacts = bits({Fact::GpuKind, Fact::HasDiscreteGpu});
    const char* base_phrase;
    if (discrete) {
        out.tier = climb(kVramLadder, f.vram_bytes);
        base_phrase = kDiscretePhrase;
        record(step(Rule::BaseTier, kRowFacts | bits({Fact::VramBytes}), kVramLadder, 3, true,
                    out.tier, base_phrase));
    } else if (f.is_apple_silicon || f.gpu_kind == GpuKind::Unified) {
        out.tier = climb(kRamLadder, f.ram_bytes);
        base_phrase = kUnifiedPhrase;
        record(step(Rule::BaseTier, kRowFacts | bits({Fact::IsAppleSilicon, Fact::RamBytes}),
                    kRamLadder, 3, true, out.tier, base_phrase));
    } else {
        out.tier = Orvel::User;
        base_phrase = f.gpu_kind == GpuKind::Integrated ? kIntegratedPhrase : kNoGpuPhrase;
        // No bound is consulted in this row, so `used` is 0 even though a ladder is passed.
        record(step(Rule::BaseTier, kRowFacts | bits({Fact::IsAppleSilicon}), kRamLadder, 0, true,
                    out.tier, base_phrase));
    }
    add(base_phrase);

    // Arc floor: Arc-class Intel graphics lift a machine with enough memory; never
    // after a discrete adapter.
    constexpr std::uint8_t kArcFacts = bits({Fact::GpuKind, Fact::HasDiscreteGpu, Fact::IsIntelArc});
    if (!discrete && f.is_intel_arc) {
        const bool floor = reaches(f.ram_bytes, kArcFloor[0]);
        // std::max can only raise the tier. An integrated GPU with 16 GiB RAM goes from User to
        // Developer, while Workstation or above stays.
        if (floor) out.tier = std::max(out.tier, Orvel::Developer);
        const char* phrase = floor ? kArcFloorPhrase : kArcNoBumpPhrase;
        add(phrase);
        record(step(Rule::ArcFloor, kArcFacts | bits({Fact::RamBytes}), kArcFloor, 1, floor,
                    out.tier, phrase));
    } else {
        // A skipped rule is still recorded, so a trace past the gate has one entry per rule.
        record(step(Rule::ArcFloor, kArcFacts, kArcFloor, 0, false, out.tier, ""));
    }

    // RAM cap: says so whenever memory is below the no-cap band, changed or not.
    const bool ram_capped = !reaches(f.ram_bytes, kRamLadder[2]);
    if (ram_capped) {
        // Uses the same RAM bands as the unified row. A discrete 24 GiB card (Rig) with 32 GiB RAM
        // climbs to Workstation, and std::min then lowers the tier to it.
        out.tier = std::min(out.tier, climb(kRamLadder, f.ram_bytes));
        add(kRamCapPhrase);
    }
    record(step(Rule::RamCap, bits({Fact::RamBytes}), kRamLadder, 3, ram_capped, out.tier,
                ram_capped ? kRamCapPhrase : ""));

    // CPU cap: to User, which every tier here already reaches.
    const bool cores_known = f.physical_cores > 0;
    // If both counts are unknown, no cap applies. With 4 cores and 16 threads, the tier is capped,
    // because a known core count overrides the thread count.
    const bool cpu_capped = cores_known ? !reaches(f.physical_cores, kCpuCap[0])
                                        : f.logical_threads > 0 &&
                                              !reaches(f.logical_threads, kCpuCap[1]);
    if (cpu_capped) {
        out.tier = Orvel::User;
        add(kCpuCapPhrase);
    }
    // The thread count enters the fact mask and the bounds used only when it was actually
    // consulted.
    record(step(Rule::CpuCap,
                cores_known ? bits({Fact::PhysicalCores})
                            : bits({Fact::PhysicalCores, Fact::LogicalThreads}),
                kCpuCap, cores_known ? 1 : 2, cpu_capped, out.tier,
                cpu_capped ? kCpuCapPhrase : ""));
    return out;
}

}  // namespace

Classification classify_orvel(const HwFacts& facts) {
    // The empty recorder leaves only the tier and reason as the result.
    return apply_rules(facts, [](const RuleStep&) {});
}

Explanation explain_orvel(const HwFacts& facts) {
    Explanation explanation;
    // Five is one step per rule when the gate passes; a failed gate leaves a single step.
    explanation.steps.reserve(5);
    explanation.result = apply_rules(
        facts, [&explanation](const RuleStep& s) { explanation.steps.push_back(s); });
    return explanation;
}

const char* rule_name(Rule rule) {
    switch (rule) {
        case Rule::RamGate: return "ram_gate";
        case Rule::BaseTier: return "base_tier";
        case Rule::ArcFloor: return "arc_floor";
        case Rule::RamCap: return "ram_cap";
        case Rule::CpuCap: return "cpu_cap";
    }
    // Reached only for a value outside the enumerators, such as a cast integer.
    return "";
}

const char* orvel_name(Orvel tier) {
    switch (tier) {
        case Orvel::Mini: return "Mini";
        case Orvel::User: return "User";
        case Orvel::Developer: return "Developer";
        case Orvel::Workstation: return "Workstation";
        case Orvel::Rig: return "Rig";
    }
    return "Unknown";
}

HwFacts detect_hw_facts() { return fill_hw_facts_platform(); }

// Probes the platform again on each call instead of reusing earlier facts.
Classification detect_orvel() { return classify_orvel(fill_hw_facts_platform()); }

// orvel_name yields a C string, which is copied into the returned std::string.
std::string detect_orvel_word() { return orvel_name(detect_orvel().tier); }
