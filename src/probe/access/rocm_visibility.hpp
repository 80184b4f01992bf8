#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "probe/gpu/kfd_topology.hpp"
#include "probe/access/visibility.hpp"

// ROCR_VISIBLE_DEVICES and then HIP_VISIBLE_DEVICES (or CUDA_VISIBLE_DEVICES in its
// place) over the AMD cards, as ROCm reads them, its devices numbered by the KFD
// topology; the answers of the AMD cards are written into `out`.
void apply_rocm(const std::vector<CardIdentity>& cards, const VisibilityVariables& variables, const KfdTopology& kfd,
                std::vector<CardVisibility>& out);

// The UUID ROCm shows for a KFD unique_id: "GPU-" and 16 lower-case hex digits, or
// "GPU-XX" for none.
std::string rocm_uuid(std::uint64_t unique_id);
