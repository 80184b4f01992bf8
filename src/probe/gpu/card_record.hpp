#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/gpu/pci_place.hpp"

// Where a card's dedicated memory was read from.
// Sysfs covers amdgpu's mem_info_vram_total and Intel's tile and lmem files; Dmem is the
// region the cgroup dmem controller's dmem.capacity gives the card.
enum class MemorySource : std::uint8_t { None, Nvml, Sysfs, Dmem };

// "nvml", "sysfs", "dmem"; null for None.
const char* memory_source_name(MemorySource source);

// Where a card was found: the DRM class directory, the PCI functions that NVIDIA's
// driver has bound (a GPU without a DRM card: its display module is not loaded), or
// NVIDIA's library behind WSL's /dev/dxg (a GPU of the Windows host, on no bus here).
enum class FoundBy : std::uint8_t { Drm, Pci, Dxg };

// "drm", "pci", "dxg".
const char* found_by_name(FoundBy found_by);

// Whether a card's memory is its own (a framebuffer of its own chips) or the host's
// (an APU's carve-out and GTT, an integrated GPU addressing the host's pages); Unknown
// where no source says.
enum class MemoryKind : std::uint8_t { Unknown, Dedicated, Unified };

// "dedicated", "unified"; null for Unknown.
const char* memory_kind_name(MemoryKind kind);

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
    // The memory a model can use. `memory_kind_source` names the statement that decided
    // the kind ("board_info", "mem_info_vram_vendor", "uma", "nvml", "nvml addressing
    // mode ATS", "shape" where only the sizes spoke); `gtt_bytes` is the host memory the
    // card may map (amdgpu's mem_info_gtt_total) and `gtt_used_bytes` its use;
    // `model_memory_bytes` a dedicated card's own memory, a unified card's larger of its
    // carve-out and its host share (never past the installed memory). Under limits it
    // is also held to the card's dmem limit. `memory_unknown_reason` says why a source
    // that answered gave no size (the library's NOT_SUPPORTED).
    MemoryKind memory_kind = MemoryKind::Unknown;
    std::string memory_kind_source;
    std::optional<std::uint64_t> gtt_bytes;
    std::optional<std::uint64_t> gtt_used_bytes;
    std::optional<std::uint64_t> model_memory_bytes;
    std::string memory_unknown_reason;
    // Filled in by the view under limits only: the lowest dmem.max of the card's region
    // on the process's cgroup path and the file it came from, the region's dmem.current
    // in the process's own cgroup, and why the limit is unknown when a file could not be
    // read (the limit is then empty).
    std::optional<std::uint64_t> dmem_max_bytes;
    std::string dmem_file;
    std::optional<std::uint64_t> dmem_current_bytes;
    std::string dmem_unknown_reason;
    // Where the card sits and what it runs; the inventory reads them, the tier does not.
    PciPlacement placement;                      // of its PCI function; empty for a platform card
    std::optional<std::string> product_name;     // the library's name, the driver's "Model:", amdgpu's product_name
    std::optional<std::string> driver_version;   // the bound driver's module version ("550.54.14")
    std::optional<std::string> compute_capability;  // NVIDIA's, "8.6"
    std::optional<std::string> architecture;     // NVIDIA's, "ampere"
    std::optional<std::string> cuda_version;     // the CUDA version NVIDIA's driver supports, "12.4"
    std::optional<std::string> gfx_target;       // an AMD GPU's LLVM target, "gfx1151"
    // Under limits: how many of the card's local CPUs this process may run on.
    std::optional<std::uint32_t> local_cpus_allowed;
};
