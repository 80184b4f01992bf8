#include "classify/classify.hpp"

#include <algorithm>
#include <cstdint>

#include "probe/probe.hpp"

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kRamGate = 15 * kGiB / 2;  // 7.5 GiB

Orvel lower(Orvel a, Orvel b) { return std::min(a, b); }
Orvel higher(Orvel a, Orvel b) { return std::max(a, b); }

Orvel vram_ladder(std::uint64_t vram_bytes) {
    if (vram_bytes >= 24 * kGiB) return Orvel::Rig;
    if (vram_bytes >= 16 * kGiB) return Orvel::Workstation;
    if (vram_bytes >= 6 * kGiB) return Orvel::Developer;
    return Orvel::User;
}

// Also the RAM cap's bands: below 24 GiB User, then Developer, Workstation, and Rig
// (no cap) from 64 GiB.
Orvel ram_ladder(std::uint64_t ram_bytes) {
    if (ram_bytes >= 64 * kGiB) return Orvel::Rig;
    if (ram_bytes >= 32 * kGiB) return Orvel::Workstation;
    if (ram_bytes >= 24 * kGiB) return Orvel::Developer;
    return Orvel::User;
}

// Small processors cap the tier; the thread count stands in only when the core
// count is unknown.
bool cpu_capped(std::int32_t physical_cores, std::int32_t logical_threads) {
    if (physical_cores > 0) {
        return physical_cores < 6;
    }
    return logical_threads > 0 && logical_threads < 12;
}

}  // namespace

Classification classify_orvel(const HwFacts& facts) {
    Classification result;
    if (facts.ram_bytes < kRamGate) {
        result.tier = Orvel::Mini;
        result.reason = "RAM < ~7.5GB";
        return result;
    }

    const bool discrete = facts.gpu_kind == GpuKind::Discrete || facts.has_discrete_gpu;
    if (discrete) {
        result.tier = vram_ladder(facts.vram_bytes);
        result.reason = "discrete GPU VRAM orvel";
    } else if (facts.is_apple_silicon || facts.gpu_kind == GpuKind::Unified) {
        result.tier = ram_ladder(facts.ram_bytes);
        result.reason = "unified memory (Apple Silicon) orvel by RAM";
    } else if (facts.gpu_kind == GpuKind::Integrated) {
        result.tier = Orvel::User;
        result.reason = "integrated GPU orvel";
    } else {
        result.tier = Orvel::User;
        result.reason = "no discrete GPU detected";
    }

    if (!discrete && facts.is_intel_arc) {
        if (facts.ram_bytes >= 16 * kGiB) {
            result.tier = higher(result.tier, Orvel::Developer);
            result.reason += "; Arc-class iGPU with >=16GB RAM => Developer floor";
        } else {
            result.reason += "; Arc-class iGPU but <16GB RAM => no bump";
        }
    }

    if (facts.ram_bytes < 64 * kGiB) {
        result.tier = lower(result.tier, ram_ladder(facts.ram_bytes));
        result.reason += "; RAM cap applied";
    }

    if (cpu_capped(facts.physical_cores, facts.logical_threads)) {
        result.tier = Orvel::User;
        result.reason += "; CPU cap applied";
    }
    return result;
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

Classification detect_orvel() { return classify_orvel(fill_hw_facts_platform()); }

std::string detect_orvel_word() { return orvel_name(detect_orvel().tier); }
