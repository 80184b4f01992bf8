#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/gpu/card_record.hpp"
#include "probe/gpu/gpu_candidate.hpp"
#include "probe/gpu/nvml.hpp"

// Hexadecimal fields "domain:bus:device.function", any width and case (the management
// library writes an eight-digit domain); empty for anything else.
std::optional<PciAddress> parse_pci_address(std::string_view text);

// What a card's own files add to its record: the PCI function behind it (the `device`
// link; a device that is not a PCI function itself, as virtio's, gives the function it
// sits on), the driver bound to it, its render node, and amdgpu's used memory.
// `device_dir` is the card's "<drm dir>/<card>/device/", used as a buffer and left as
// it came. A file or link that is missing, unreadable or odd leaves its field empty.
void read_card_files(CardRecord& card, std::string& device_dir);

// The PCI function a device link leads to, or that the device sits on ("0000:01:00.0");
// empty when the link is missing or leads to no PCI function.
std::optional<std::string> pci_function(const std::string& device_link);

// The driver a device's `driver` link names ("amdgpu"); empty when there is none.
std::optional<std::string> bound_driver(const std::string& driver_link);

// A GPU's UUID, "GPU-" and more; not the placeholder the driver writes before the GPU
// is initialised ("GPU-????????-????-..."), nor a bare "GPU-".
bool is_gpu_uuid(std::string_view text);

// The lines of NVIDIA's driver information file that the inventory takes.
struct NvidiaInformation {
    std::optional<std::uint32_t> minor;  // "Device Minor: 0"
    std::optional<std::string> uuid;     // "GPU UUID: GPU-..."
    bool excluded = false;               // "GPU Excluded: Yes"
    std::optional<std::string> model;    // "Model: NVIDIA GeForce RTX 4090"
};
NvidiaInformation parse_nvidia_information(std::string_view text);

// The information file of the GPU at `bus_id`; empty fields when it is missing, not a
// regular file, or holds none of the lines.
NvidiaInformation read_nvidia_information_file(const char* nvidia_gpus_dir, const std::string& bus_id);

// The DRM scan's NVIDIA cards' minor, uuid and model from <nvidia_gpus_dir>/<bus id>/information
// (the driver's list reads its own GPUs' files as it finds them).
void read_nvidia_information(std::vector<CardRecord>& cards, const char* nvidia_gpus_dir);

// One library device's memory given to its card: the size and kind of a framebuffer,
// or for a failed call the reason and, where the library states ATS addressing beside
// NOT_SUPPORTED, unified memory.
void give_nvml_memory(CardRecord& card, const NvmlDevice& device);

// The library's devices given to the NVIDIA cards of the same PCI function: memory, used
// memory, MIG mode and MIG devices, the uuid (the library's over the driver's file's),
// the minor the driver's file did not give, and what the GPU is: its name (over the
// file's model), compute capability, architecture, and the driver's and CUDA's versions. A card no device
// matches keeps its fields empty.
void match_nvml_devices(std::vector<CardRecord>& cards, const std::vector<NvmlDevice>& devices);
