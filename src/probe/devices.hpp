#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/gpu/card_record.hpp"
#include "probe/access/access_sources.hpp"
#include "probe/probe_sources.hpp"

// What a process can be given to run a model on: a whole GPU, or one MIG device of a GPU
// in MIG mode (which then offers its MIG devices, not its own memory). Each device says
// which runtime numbers it, its place there, and the variable that gives a process this
// device alone.

// The runtime that numbers a device: CUDA an NVIDIA card of NVIDIA's driver, ROCm an
// AMD card of amdgpu (a card whose driver link is unreadable counts as its vendor's).
enum class Runtime : std::uint8_t { None, Cuda, Rocm };

// "cuda", "rocm"; null for None.
const char* runtime_name(Runtime runtime);

// The variable of a runtime that selects its devices: CUDA_VISIBLE_DEVICES,
// ROCR_VISIBLE_DEVICES; null for None.
const char* runtime_variable(Runtime runtime);

struct DeviceRecord {
    std::size_t card = 0;                // its card's index in the inventory
    std::optional<std::size_t> mig;      // its slot among the card's MIG devices
    std::string card_name;               // "card0"
    std::optional<std::string> mig_uuid; // "MIG-..."
    std::uint64_t vendor_id = 0;
    std::optional<std::uint64_t> memory_bytes;
    std::optional<std::uint64_t> used_bytes;
    // The memory less its use; empty where either is unknown, never a guess.
    std::optional<std::uint64_t> free_bytes;
    Runtime runtime = Runtime::None;
    std::optional<unsigned> runtime_index;
    // NVIDIA's uuid, the MIG uuid, or ROCm's "GPU-<unique_id>"; empty when unknown.
    std::optional<std::string> id;
    // A process started with this variable set to `id` has this device alone, whatever
    // the numbering; null without an id. ROCm's HIP_VISIBLE_DEVICES (or
    // CUDA_VISIBLE_DEVICES, which HIP reads in its place) then further narrows what
    // ROCR_VISIBLE_DEVICES left: the process should not inherit them.
    const char* select_variable = nullptr;
    // As its card or MIG device was judged; empty when unknown or not judged.
    std::optional<bool> usable;
    std::string unusable_reason;
};

// The memory a model may use on a whole card, and the use of that memory.
std::optional<std::uint64_t> device_memory_bytes(const CardRecord& card);
std::optional<std::uint64_t> device_used_bytes(const CardRecord& card);

// The devices of `cards` (an inventory, judged or not), in the order the runtimes number
// them: CUDA's, then ROCm's, then the others; within one runtime by its index, those
// without one after, in the inventory's order. Two DRM cards of one PCI function are
// one device.
std::vector<DeviceRecord> devices_of(const std::vector<CardRecord>& cards);

// The device with the most memory, ties going to the most free memory and then to the
// first in the list, among those of known memory with at least `min_free_bytes` free
// (free memory unknown passes only a bound of 0), and with `usable_only` those known
// usable; empty when none is.
std::optional<std::size_t> best_device(const std::vector<DeviceRecord>& devices, std::uint64_t min_free_bytes,
                                       bool usable_only);

// The inventory with each card and MIG device judged for what this process may open and
// the variables give it, and its devices: the devices' runtime indices need that
// judgement whether or not the caller asks for it.
struct DevicesProbe {
    std::vector<CardRecord> cards;
    std::vector<DeviceRecord> devices;
};
DevicesProbe read_devices(const ProbeSources& sources, const AccessSources& access_sources);

// The same on the running process.
DevicesProbe read_devices_platform();
