#pragma once

#include <cstdint>

// Largest total memory, in bytes, that the NVIDIA management library at `library`
// reports for any of its devices; 0 when the library is missing or incomplete, a
// step fails, or no device reports memory. The library is loaded and unloaded
// within the call.
std::uint64_t query_nvml_memory(const char* library);
