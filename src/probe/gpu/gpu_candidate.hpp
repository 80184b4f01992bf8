#pragma once

#include <array>
#include <cstdint>
#include <optional>

// PCI vendor numbers the graphics probe tells apart.
inline constexpr std::uint64_t kVendorNvidia = 0x10de;
inline constexpr std::uint64_t kVendorAmd = 0x1002;
inline constexpr std::uint64_t kVendorIntel = 0x8086;

// "nvidia", "amd", "intel"; null for any other vendor.
constexpr const char* vendor_name(std::uint64_t vendor_id) {
    return vendor_id == kVendorNvidia ? "nvidia" : vendor_id == kVendorAmd ? "amd" : vendor_id == kVendorIntel ? "intel" : nullptr;
}

// A PCI function's address, "0000:01:00.0", as numbers: domain, bus, device, function.
using PciAddress = std::array<std::uint32_t, 4>;

// One graphics card: found in the DRM class directory, or among the GPUs NVIDIA's
// driver has bound.
struct GpuCandidate {
    // The DRM scan's five facts in their order; the driver's marks start empty.
    constexpr GpuCandidate(std::uint64_t vendor = 0, std::uint64_t device = 0, bool is_discrete = false,
                           bool is_arc = false, std::uint64_t memory = 0) noexcept
        : vendor_id(vendor), device_id(device), discrete(is_discrete), intel_arc(is_arc), memory_bytes(memory) {}

    std::uint64_t vendor_id = 0;  // never 0 for a listed card
    std::uint64_t device_id = 0;  // 0 when unreadable
    bool discrete = false;
    bool intel_arc = false;
    std::uint64_t memory_bytes = 0;  // dedicated memory; 0 when unknown
    // NVIDIA cards: the PCI function, so that the driver's list adds no card twice.
    std::optional<PciAddress> pci_address;
    // The driver's information file says "GPU Excluded: Yes": no process may use it.
    bool excluded = false;
};
