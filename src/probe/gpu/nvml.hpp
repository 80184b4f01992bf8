#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Largest total memory, in bytes, that the NVIDIA management library at `library`
// reports for any of its devices; 0 when the library is missing or incomplete, a
// step fails, or no device reports memory. The library is loaded and unloaded
// within the call.
std::uint64_t query_nvml_memory(const char* library);

// One MIG device of a GPU in MIG mode: a slice with its own memory. Each field is empty
// where its call failed or the library lacks it.
struct NvmlMigDevice {
    std::optional<std::string> uuid;  // "MIG-..."
    std::optional<std::uint32_t> gpu_instance_id;
    std::optional<std::uint32_t> compute_instance_id;
    std::optional<std::string> profile;  // "1g.10gb", from the device's name
    std::optional<std::uint64_t> memory_bytes;
    std::optional<std::uint64_t> memory_used_bytes;
};

// The most MIG slots of one GPU that are walked: a GPU has seven at most, and a library
// that counts past this is not believed further.
inline constexpr unsigned kMaxMigSlots = 64;

// The profile a MIG device's name ends with: "NVIDIA A100-SXM4-80GB MIG 1g.10gb" gives
// "1g.10gb"; empty for a name without " MIG ".
std::optional<std::string> mig_profile(const std::string& name);

// What the library tells of one of its devices; each field is empty where its call
// failed or the library lacks it.
struct NvmlDevice {
    std::optional<std::string> pci_bus_id;  // as the library writes it, "00000000:01:00.0"
    std::optional<std::uint64_t> memory_bytes;
    std::optional<std::uint64_t> memory_used_bytes;
    std::optional<std::string> uuid;
    std::optional<std::uint32_t> minor;
    // Whether the GPU is in MIG mode now; empty when the call is missing or failed.
    std::optional<bool> mig_mode;
    // In MIG mode, its MIG devices in slot order (an empty slot gives none).
    std::vector<NvmlMigDevice> mig;
    // The memory call's status when it failed (kNvmlNotSupported on a GPU without a
    // framebuffer of its own), and then the addressing mode the library states
    // (kNvmlAddressingAts: the GPU shares the host's page tables); empty where the call
    // is missing, failed or answered a mode nvml.h does not define.
    std::optional<int> memory_status;
    std::optional<unsigned> addressing_mode;
    // What the GPU is; each call looked up and answered on its own.
    std::optional<std::string> name;                  // nvmlDeviceGetName
    std::optional<std::string> compute_capability;    // nvmlDeviceGetCudaComputeCapability, "8.6"
    std::optional<std::uint32_t> architecture;        // nvmlDeviceGetArchitecture
    // The library's answers for the whole system, given to each of its devices.
    std::optional<std::string> driver_version;        // nvmlSystemGetDriverVersion
    std::optional<std::int32_t> cuda_driver_version;  // nvmlSystemGetCudaDriverVersion_v2, 12040
};

// NVML_ERROR_NOT_SUPPORTED, and NVML_DEVICE_ADDRESSING_MODE_ATS (nvml.h).
inline constexpr int kNvmlNotSupported = 3;
inline constexpr unsigned kNvmlAddressingAts = 2;

// Every device of the library, in its order; empty when the library is missing or
// incomplete, or its start or count fails. Loaded and unloaded within the call.
std::vector<NvmlDevice> query_nvml_devices(const char* library);

// Largest memory among `devices`; 0 when none reports any. query_nvml_memory's rule.
std::uint64_t largest_memory(const std::vector<NvmlDevice>& devices);
