#include "probe/limits/apply_limits.hpp"

#include <algorithm>
#include <limits>

std::optional<std::int32_t> quota_cpus(const Limits& limits) {
    if (!limits.cpu_quota) return std::nullopt;
    // Rounded up by hand: std::ceil is a call into the maths library, which liborvel
    // would then make every program that loads it map.
    constexpr double kMost = std::numeric_limits<std::int32_t>::max();
    const double cpus = std::clamp(*limits.cpu_quota, 1.0, kMost);
    const auto whole = static_cast<std::int32_t>(cpus);
    return whole < cpus ? whole + 1 : whole;
}

HwFacts apply_limits(const HwFacts& host, const Limits& limits, std::int32_t allowed_cores,
                     const HwFacts& usable_graphics) {
    HwFacts out = host;
    if (limits.memory_bytes) {
        out.ram_bytes = host.ram_bytes == 0 ? *limits.memory_bytes
                                            : std::min(host.ram_bytes, *limits.memory_bytes);
    }
    const std::optional<std::int32_t> quota = quota_cpus(limits);

    std::int32_t threads = std::numeric_limits<std::int32_t>::max();
    if (host.logical_threads > 0) threads = host.logical_threads;
    if (limits.cpus_allowed.value_or(0) > 0) threads = std::min(threads, *limits.cpus_allowed);
    if (quota) threads = std::min(threads, *quota);
    // Nothing known at all leaves the host's count, raised to one.
    if (threads == std::numeric_limits<std::int32_t>::max()) threads = host.logical_threads;
    out.logical_threads = std::max(threads, 1);

    out.physical_cores = allowed_cores;
    if (allowed_cores > 0 && quota) out.physical_cores = std::min(allowed_cores, *quota);

    out.gpu_kind = usable_graphics.gpu_kind;
    out.vram_bytes = usable_graphics.vram_bytes;
    out.has_discrete_gpu = usable_graphics.has_discrete_gpu;
    out.is_intel_arc = usable_graphics.is_intel_arc;
    return out;
}

HwFacts as_unified(const HwFacts& facts, std::uint64_t model_memory) {
    HwFacts out = facts;
    out.gpu_kind = GpuKind::Unified;
    out.has_discrete_gpu = false;
    out.vram_bytes = 0;
    out.ram_bytes = model_memory;
    return out;
}
