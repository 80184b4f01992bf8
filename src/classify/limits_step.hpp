#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "classify/fact.hpp"
#include "probe/within_limits.hpp"

// The first step of the explanation under limits: for each fact, the host's value,
// the bound a limit set on it and where that came from, and the value the tier rules
// then read.
struct LimitedFact {
    Fact fact = Fact::RamBytes;
    FactValue host;
    FactValue effective;
    // In the fact's own unit: bytes, or a count of CPUs or cores. None when nothing bounds it.
    std::optional<std::uint64_t> limit;
    // The cgroup file, "sched_getaffinity" for the affinity mask, "/proc/cpuinfo" for
    // the cores when that listing is the container's own (it names none of the mask's
    // CPUs, as lxcfs renumbers them), or the device directory for the graphics facts when
    // a card was left out, or the MIG device's uuid when the chosen GPU is in MIG mode (its
    // memory is then the bound on vram_bytes); "" with no limit.
    std::string source;
};

// A card of the DRM listing and whether this process may use it: only a card known
// usable counts.
struct CardUse {
    std::string card;
    FoundBy found_by = FoundBy::Drm;  // where the card was found: the DRM scan or NVIDIA's driver list
    bool usable = false;
    // As a person reads it: "usable", "no device node", the runtime's variable that
    // hides the card, or "unknown: " and why; for a GPU in MIG mode, the MIG device the
    // tier rests on; and how many of its local CPUs this process may run on when
    // that is fewer than all.
    std::string note;
    // The card's local CPUs, and how many of them this process may run on.
    std::optional<std::uint32_t> local_cpus;
    std::optional<std::uint32_t> local_cpus_allowed;
};

struct LimitsStep {
    CgroupVersion cgroup = CgroupVersion::None;
    std::string cgroup_path;
    std::vector<LimitedFact> facts;  // every field, in record order
    std::vector<CardUse> cards;
    CardTotals totals;
    std::vector<FileNote> ignored;
};

// Where the affinity mask comes from, as the step names it.
inline constexpr char kAffinitySource[] = "sched_getaffinity";
// Where the cores come from when the CPU listing is the container's own.
inline constexpr char kListingSource[] = "/proc/cpuinfo";

// The step for one probe with its limits. `dev_dir` is where the card nodes were looked for.
LimitsStep limits_step(const LimitedFacts& probe, const std::string& dev_dir = "/dev");
