#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "probe/gpu/pci_place.hpp"

// The NPUs and other compute accelerators of the kernel's accel class
// (drivers/accel/drm_accel.c): /sys/class/accel/accel<N>, with the node
// /dev/accel/accel<N> of character major 261. They are listed beside the cards and
// never count toward the tier.

// The character major of the accel class (ACCEL_MAJOR).
inline constexpr unsigned kAccelMajor = 261;

// The directory of the class's nodes under /dev (accel_devnode: "accel/%s").
inline constexpr char kAccelNodeDir[] = "accel";

struct NpuRecord {
    std::string name;                          // "accel0"
    std::optional<std::uint32_t> minor;        // from its `dev` file, "261:0"
    std::optional<std::string> pci_bus_id;     // the PCI function behind it
    std::optional<std::string> platform_device;  // or the device it is, when no PCI function ("17f0000.npu")
    std::optional<std::uint64_t> vendor_id;
    std::optional<std::uint64_t> device_id;
    std::optional<std::string> driver;         // "amdxdna", "intel_vpu", "habanalabs", "qaic"
    std::optional<std::string> driver_version; // /sys/module/<driver>/version
    PciPlacement placement;
    // The identifying files its driver writes that it has, name and text, in the driver's
    // list's order.
    std::vector<std::pair<std::string, std::string>> identity;
    // Why the entry lacks its device, when it does ("its device link leads nowhere").
    std::string problem;
    // Filled in by the view under limits only, as for a card.
    std::optional<bool> usable;
    std::string unusable_reason;
};

// The identifying files of a driver's devices, empty for a driver without any. amdxdna
// (amdxdna_sysfs.c): vbnv, device_type, fw_version; habanalabs (common/sysfs.c):
// device_type, status.
std::vector<std::string_view> npu_identity_files(std::string_view driver);

// Whether `name` is a node of the class, "accel" and a number.
bool is_accel_name(std::string_view name);

// Every accel<N> under `accel_dir`, by number; empty when the directory is missing or
// cannot be listed. `module_dir` gives the drivers' versions.
std::vector<NpuRecord> read_npus(const char* accel_dir, const char* module_dir);
