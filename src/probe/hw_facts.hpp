#pragma once

// The record a probe fills and the kind of its graphics adapter.

#include <cstdint>

// Kind of the graphics adapter the probe chose. Stored as a signed 32-bit code so
// that a record built by a caller may carry any value; the classifier matches only
// the named codes.
enum class GpuKind : std::int32_t {
    None = 0,
    Integrated = 1,
    Unified = 2,
    Discrete = 3,
};

// Raw hardware facts of one probe. Plain value; every field has its "not found"
// value as its default, which is also what each probe starts from.
struct HwFacts {
    std::uint64_t ram_bytes = 0;
    std::int32_t physical_cores = 0;
    std::int32_t logical_threads = 0;
    GpuKind gpu_kind = GpuKind::None;
    std::uint64_t vram_bytes = 0;
    bool has_discrete_gpu = false;
    bool is_apple_silicon = false;
    bool is_intel_arc = false;
};
