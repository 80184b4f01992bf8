#pragma once

#include <vector>

#include "probe/access/visibility.hpp"

// CUDA_VISIBLE_DEVICES over the NVIDIA cards, as CUDA reads it, numbered as
// CUDA_DEVICE_ORDER says, and the MIG devices of GPUs in MIG mode as `mig_rule`
// enumerates them; the answers of the NVIDIA cards are written into `out`.
void apply_cuda(const std::vector<CardIdentity>& cards, const VisibilityVariables& variables,
                const CudaMigRule& mig_rule, std::vector<CardVisibility>& out);
