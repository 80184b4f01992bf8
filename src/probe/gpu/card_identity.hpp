#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/gpu/card_record.hpp"
#include "probe/gpu/kfd_topology.hpp"

// What a card is, beyond its PCI numbers: the product's name, the version of the kernel
// driver bound to it, and what code it runs (NVIDIA's compute capability and
// architecture, the CUDA version its driver supports; an AMD GPU's gfx target).

// The LLVM target of an AMD GPU from the KFD topology's gfx_target_version, which the
// kernel writes as major * 10000 + minor * 100 + stepping (kfd_device.c's device
// table: 90010 for gfx90a, 110501 for gfx1151). The name is "gfx", the major in
// decimal, then the minor and the stepping as one hexadecimal digit each, as ROCm's
// thunk spells it; empty for 0, a minor past 9 or a stepping past 15, or more than six
// digits.
std::optional<std::string> gfx_target_name(std::uint64_t gfx_target_version);

// NVIDIA's architecture number (nvmlDeviceArchitecture_t) as a word: "ampere", "hopper";
// empty for NVML_DEVICE_ARCH_UNKNOWN and any number nvml.h does not name.
std::optional<std::string> nvidia_architecture_name(std::uint32_t architecture);

// The CUDA version NVIDIA's library reports its driver supports, 1000 * major + 10 *
// minor (NVML_CUDA_DRIVER_VERSION_MAJOR/MINOR): 12040 is "12.4"; empty for 0.
std::optional<std::string> cuda_version_text(std::int32_t version);

// A module's version as /sys/module/<module>/version gives it (MODULE_VERSION, "%s\n");
// empty when the module has none, or the file is not one such line.
std::optional<std::string> read_module_version(const char* module_dir, const std::string& module);

// The cards' identity from their own files and the KFD topology: each card's driver
// version from `module_dir`, amdgpu's `product_name`, and an AMD card's gfx target
// from the KFD node of the same render minor. `device_links` gives each card's device
// link (the path read_pci_placement takes), in the cards' order.
void read_card_identity(std::vector<CardRecord>& cards, const std::vector<std::string>& device_links,
                        const char* module_dir, const KfdTopology& kfd);
