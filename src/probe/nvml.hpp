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

// What the library tells of one of its devices; each field is empty where its call
// failed or the library lacks it.
struct NvmlDevice {
    std::optional<std::string> pci_bus_id;  // as the library writes it, "00000000:01:00.0"
    std::optional<std::uint64_t> memory_bytes;
    std::optional<std::uint64_t> memory_used_bytes;
    std::optional<std::string> uuid;
    std::optional<std::uint32_t> minor;
};

// Every device of the library, in its order; empty when the library is missing or
// incomplete, or its start or count fails. Loaded and unloaded within the call.
std::vector<NvmlDevice> query_nvml_devices(const char* library);

// Largest memory among `devices`; 0 when none reports any. query_nvml_memory's rule.
std::uint64_t largest_memory(const std::vector<NvmlDevice>& devices);
