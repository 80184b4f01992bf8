#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "probe/access/visibility.hpp"

// CUDA_VISIBLE_DEVICES when its list is of MIG devices ("MIG-<uuid>", whole or a unique
// prefix). A CUDA process enumerates a single MIG device: the first the list names
// (NVIDIA's MIG user guide, "CUDA Device Enumeration"). That device, and the GPU that
// holds it, are visible; every other MIG device and GPU is hidden. The form of drivers
// before R470 ("MIG-GPU-<uuid>/<gi>/<ci>"), and GPUs whose MIG devices are not all known,
// leave every NVIDIA card and MIG device unknown, with the reason. `nvidia` holds the
// positions in `cards` of the NVIDIA cards CUDA counts, those this process may open; `out`
// is written for them only.
void apply_cuda_mig(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& nvidia,
                    const std::vector<std::string_view>& entries, std::vector<CardVisibility>& out);
