#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Where a card's dedicated memory was read from.
enum class MemorySource : std::uint8_t { None, Nvml, Sysfs };

// "nvml", "sysfs"; null for None.
const char* memory_source_name(MemorySource source);

// Where a card was found: the DRM class directory, or the PCI functions that NVIDIA's
// driver has bound (a GPU without a DRM card: its display module is not loaded).
enum class FoundBy : std::uint8_t { Drm, Pci };

// "drm", "pci".
const char* found_by_name(FoundBy found_by);

// One MIG device of an NVIDIA GPU in MIG mode: a slice with its own memory, which a
// scheduler hands a process by its uuid. Each field is empty where the library's call
// failed or the library lacks it.
struct MigRecord {
    std::optional<std::string> uuid;  // "MIG-..."
    std::optional<std::uint32_t> gpu_instance_id;
    std::optional<std::uint32_t> compute_instance_id;
    std::optional<std::string> profile;  // "1g.10gb"
    std::optional<std::uint64_t> memory_bytes;
    std::optional<std::uint64_t> memory_used_bytes;
    // Filled in by the view under limits only, as for a card.
    std::optional<bool> usable;
    std::string unusable_reason;
    // Filled in by the access judgement: the device's number in CUDA's numbering under
    // the visibility variables, when they give it one.
    std::optional<unsigned> runtime_index;
};

// One graphics card of the DRM scan or of NVIDIA's driver, as the inventory reports it. Plain value: every
// field a source could not give is empty, and nothing else about the card is guessed.
struct CardRecord {
    std::string name;                       // the scan's entry, "card0"; "nvidia0" or the bus id for the driver's
    FoundBy found_by = FoundBy::Drm;
    std::optional<std::string> pci_bus_id;  // "0000:01:00.0": the PCI function behind the card
    std::uint64_t vendor_id = 0;
    std::uint64_t device_id = 0;            // 0 when unreadable
    std::optional<std::string> driver;      // the kernel driver bound to the device, "amdgpu"
    std::optional<std::string> render_node; // "renderD128"
    std::optional<std::uint32_t> render_minor;  // 128 for renderD128
    bool discrete = false;                  // as the graphics step decides
    bool intel_arc = false;
    std::optional<std::uint64_t> memory_bytes;  // the card's own dedicated memory
    MemorySource memory_source = MemorySource::None;
    std::optional<std::uint64_t> memory_used_bytes;
    std::optional<std::string> uuid;        // NVIDIA's "GPU-..."
    std::optional<std::uint32_t> minor;     // NVIDIA's device minor: /dev/nvidia<minor>
    bool excluded = false;                  // NVIDIA's driver excludes the GPU ("GPU Excluded: Yes")
    std::optional<bool> mig_mode;           // NVIDIA's library: in MIG mode; empty when it cannot tell
    std::vector<MigRecord> mig;             // in MIG mode, its MIG devices
    bool chosen = false;                    // the card the tier rests on
    // Filled in by the view under limits only. `usable` is empty when it cannot be
    // known (a runtime's variable orvel cannot resolve); the reason then says why, and
    // it names the node or variable that left a card out.
    std::optional<bool> usable;
    std::string unusable_reason;
    // Filled in by the access judgement: the card's number in its runtime's numbering
    // (CUDA's, ROCm's) under the visibility variables, when known; and an AMD card's id
    // as ROCm shows it, "GPU-" and its KFD unique_id in hex, when the topology gives one.
    std::optional<unsigned> runtime_index;
    std::optional<std::string> rocm_uuid;
};
