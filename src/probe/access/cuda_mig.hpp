#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "probe/access/visibility.hpp"

// Which MIG devices CUDA enumerates, by the driver's generation (NVIDIA's MIG user guide,
// "CUDA Device Enumeration"): before R570 a process enumerates a single MIG device; from
// R570 it enumerates MIG devices of several GPU instances, one compute instance of each.
// CUDA enumerates only the MIG devices whose capability nodes it may open. Where the
// rule leaves open which device CUDA takes, or the driver's generation is not known and
// its two rules disagree, the device is unknown with the reason. `nvidia` holds the
// positions in `cards` of the NVIDIA cards CUDA counts, those this process may open;
// `out` is written for them only.

// CUDA_VISIBLE_DEVICES when its list is of MIG devices ("MIG-<uuid>", whole). The devices
// the list keeps are visible, numbered in its order; every other MIG device, and every GPU
// that holds none of them, is hidden. The form of drivers before R470
// ("MIG-GPU-<uuid>/<gi>/<ci>"), a prefix of a MIG device's UUID (NVIDIA documents
// prefixes for GPU UUIDs only), and a list that may name a device whose UUID is unknown
// leave every NVIDIA card and MIG device unknown, with the reason.
void apply_cuda_mig(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& nvidia,
                    const std::vector<std::string_view>& entries, const CudaMigRule& rule,
                    std::vector<CardVisibility>& out);

// CUDA_VISIBLE_DEVICES unset: the MIG devices CUDA takes of those this process may open.
// The GPUs keep their own answers.
void apply_cuda_mig_unset(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& nvidia,
                          const CudaMigRule& rule, std::vector<CardVisibility>& out);
