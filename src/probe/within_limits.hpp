#pragma once

#include <string>
#include <vector>

#include "probe/gpu/card_record.hpp"
#include "probe/hw_facts.hpp"
#include "probe/access/cards.hpp"
#include "probe/access/access_sources.hpp"
#include "probe/limits/limits.hpp"
#include "probe/npu/accel.hpp"
#include "probe/probe_sources.hpp"

// Where the view under limits reads the process's limits and which devices it may use.
struct LimitSources : CgroupSources, AccessSources {};

// One probe seen two ways: the host's facts (what fill_hw_facts gives on the same
// sources), the limits of the process, the cards it can use, and the facts under them.
struct LimitedFacts {
    HwFacts host;
    HwFacts effective;
    Limits limits;
    // The cores of the CPUs in the affinity mask (the host's count without a mask).
    std::int32_t allowed_cores = 0;
    // The CPU listing names none of the mask's CPUs: it is already the container's own
    // (lxcfs serves a cpuset's processors renumbered from 0, while the mask keeps the
    // real numbers), so its cores are the cores allowed.
    bool own_listing = false;
    // The inventory, each card judged; `chosen` marks the card the effective facts rest on.
    std::vector<CardRecord> cards;
    CardTotals totals;
    // The chosen card has unified memory: the effective facts are the classifier's
    // unified kind, with this figure (its model memory under the limits) as the memory
    // the ladder reads.
    std::optional<std::uint64_t> unified_memory_bytes;
    // The NPUs of the accel class, each judged; they do not count toward the tier.
    std::vector<NpuRecord> npus;
};

// How many of `cpulist`'s CPUs the affinity mask `allowed` admits (all of them for an
// empty mask, which narrows nothing); empty for a list that does not parse.
std::optional<std::uint32_t> allowed_local_cpus(const std::string& cpulist, const std::vector<bool>& allowed);

// One probe with its limits. Errors as fill_hw_facts: a DRM scan error throws
// std::filesystem::filesystem_error; the limits themselves never fail.
LimitedFacts fill_limited_facts(const ProbeSources& sources, const LimitSources& limit_sources);

// The same on the running process.
LimitedFacts fill_limited_facts_platform();
