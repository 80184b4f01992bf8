// classify_orvel on facts records made from the input, sizes drawn near the thresholds
// as often as anywhere. Mini exactly below the RAM gate, with the gate phrase alone;
// otherwise one of the base phrases followed by the known suffixes in their order, a
// tier within the RAM cap and the CPU cap, and each cap's suffix exactly when it acts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "classify/classify.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kRamGate = 8'053'063'680;
constexpr std::uint64_t kSizes[] = {0,        6 * kGiB,  kRamGate,  16 * kGiB,
                                    24 * kGiB, 32 * kGiB, 64 * kGiB, UINT64_MAX};

std::uint64_t size_from(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return in.ConsumeIntegral<std::uint64_t>();
    return in.PickValueInArray(kSizes) +
           static_cast<std::uint64_t>(in.ConsumeIntegralInRange<std::int64_t>(-2, 2));
}

std::int32_t count_from(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return in.ConsumeIntegral<std::int32_t>();
    return in.ConsumeIntegralInRange<std::int32_t>(-1, 13);
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Removes `suffix` from the front of `rest` when it is there.
bool take(std::string& rest, const char* suffix) {
    if (!starts_with(rest, suffix)) return false;
    rest.erase(0, std::string(suffix).size());
    return true;
}

Orvel ram_cap(std::uint64_t ram) {
    if (ram < 24 * kGiB) return Orvel::User;
    if (ram < 32 * kGiB) return Orvel::Developer;
    if (ram < 64 * kGiB) return Orvel::Workstation;
    return Orvel::Rig;
}

bool cpu_capped(std::int32_t cores, std::int32_t threads) {
    if (cores >= 1) return cores <= 5;
    return threads >= 1 && threads <= 11;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    HwFacts facts;
    facts.ram_bytes = size_from(in);
    facts.physical_cores = count_from(in);
    facts.logical_threads = count_from(in);
    facts.gpu_kind = static_cast<GpuKind>(in.ConsumeBool()
                                              ? in.ConsumeIntegral<std::int32_t>()
                                              : in.ConsumeIntegralInRange<std::int32_t>(0, 4));
    facts.vram_bytes = size_from(in);
    facts.has_discrete_gpu = in.ConsumeBool();
    facts.is_apple_silicon = in.ConsumeBool();
    facts.is_intel_arc = in.ConsumeBool();

    const Classification result = classify_orvel(facts);
    const auto tier = static_cast<std::int32_t>(result.tier);
    FUZZ_CHECK(tier >= 0 && tier <= 4);
    FUZZ_CHECK(std::string(orvel_name(result.tier)) != "Unknown");

    FUZZ_CHECK((result.tier == Orvel::Mini) == (facts.ram_bytes < kRamGate));
    if (result.tier == Orvel::Mini) {
        FUZZ_CHECK(result.reason == "RAM < ~7.5GB");
        return 0;
    }

    std::string rest = result.reason;
    FUZZ_CHECK(take(rest, "discrete GPU VRAM orvel") ||
               take(rest, "unified memory (Apple Silicon) orvel by RAM") ||
               take(rest, "integrated GPU orvel") || take(rest, "no discrete GPU detected"));
    const bool arc = take(rest, "; Arc-class iGPU with >=16GB RAM => Developer floor") ||
                     take(rest, "; Arc-class iGPU but <16GB RAM => no bump");
    const bool ram_capped = take(rest, "; RAM cap applied");
    const bool cpu_cap = take(rest, "; CPU cap applied");
    FUZZ_CHECK(rest.empty());

    FUZZ_CHECK(!arc || facts.is_intel_arc);
    FUZZ_CHECK(ram_capped == (facts.ram_bytes < 64 * kGiB));
    FUZZ_CHECK(cpu_cap == cpu_capped(facts.physical_cores, facts.logical_threads));
    FUZZ_CHECK(result.tier <= ram_cap(facts.ram_bytes));
    FUZZ_CHECK(!cpu_cap || result.tier == Orvel::User);
    return 0;
}
