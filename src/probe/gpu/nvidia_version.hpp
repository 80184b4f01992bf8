#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The version of NVIDIA's kernel module, as it names itself in /proc/driver/nvidia/version:
//   NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.129.03  Thu Oct 19 18:56:32 UTC 2023
//   NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  570.86.15  Release Build  (...)
// This is the version CUDA's user-space driver runs at: libcuda refuses to start beside a
// kernel module of any other version. The file is the module's own, so it needs no
// library; the container toolkit's legacy mode copies it into the tmpfs it lays over
// /proc/driver/nvidia, and a CDI container shares the host's /proc.
inline constexpr char kNvidiaVersionFile[] = "/proc/driver/nvidia/version";

struct NvidiaDriverVersion {
    std::uint32_t major = 0;  // the driver branch: 570 for R570
    std::uint32_t minor = 0;
    std::string text;         // "570.86.15"
};

// The version on the "NVRM version:" line: its first word of two or three dot-joined
// decimal numbers. Empty for any other text.
std::optional<NvidiaDriverVersion> parse_nvidia_version(std::string_view text);

// The version read from `path`, or why it could not be had.
struct NvidiaVersionRead {
    std::optional<NvidiaDriverVersion> version;
    std::string why_unknown;  // empty when the version is known
};
NvidiaVersionRead read_nvidia_version(const std::string& path);

// How CUDA enumerates MIG devices, by the driver's branch (NVIDIA's MIG user guide, "CUDA
// Device Enumeration"): before R570 a process enumerates a single MIG device; from R570
// it enumerates across GPU instances, one compute instance of each.
enum class MigEnumeration : std::uint8_t { OneDevice, OnePerGpuInstance };

inline constexpr std::uint32_t kMigPerGpuInstanceBranch = 570;

MigEnumeration mig_enumeration(const NvidiaDriverVersion& version);
