#pragma once

#include <cstdint>
#include <optional>

#include "probe/hw_facts.hpp"
#include "probe/limits/limits.hpp"

// The CPU quota as whole CPUs, rounded up (half a CPU still runs one thread); none
// without a quota.
std::optional<std::int32_t> quota_cpus(const Limits& limits);

// The facts of a process under its limits, from the host's:
//   ram_bytes        the smaller of the host's total and the memory limit (the limit
//                    alone when the host's total is unknown, 0)
//   logical_threads  the smallest of the host's count (when known, above 0), the CPUs
//                    allowed and the quota's CPUs; at least 1
//   physical_cores   `allowed_cores` (the cores of the CPUs allowed), at most the
//                    quota's CPUs; 0, no core ids, stays 0
//   graphics         the fields of `usable_graphics`, the choice among usable cards
// Pure.
HwFacts apply_limits(const HwFacts& host, const Limits& limits, std::int32_t allowed_cores,
                     const HwFacts& usable_graphics);

// The facts of a process whose chosen card has unified memory: the classifier's unified
// kind, no discrete card, and `model_memory` (the card's, under the limits) as the
// memory the unified ladder, the RAM gate and the RAM cap read. Pure.
HwFacts as_unified(const HwFacts& facts, std::uint64_t model_memory);
