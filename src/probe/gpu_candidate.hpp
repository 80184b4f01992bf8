#pragma once

#include <cstdint>

// PCI vendor numbers the graphics probe tells apart.
inline constexpr std::uint64_t kVendorNvidia = 0x10de;
inline constexpr std::uint64_t kVendorAmd = 0x1002;
inline constexpr std::uint64_t kVendorIntel = 0x8086;

// One graphics card found in the DRM class directory.
struct GpuCandidate {
    std::uint64_t vendor_id = 0;  // never 0 for a listed card
    std::uint64_t device_id = 0;  // 0 when unreadable
    bool discrete = false;
    bool intel_arc = false;
    std::uint64_t memory_bytes = 0;  // dedicated memory; 0 when unknown
};
