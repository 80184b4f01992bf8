#pragma once

#include <vector>

#include "probe/access/visibility.hpp"

// CUDA_VISIBLE_DEVICES over the NVIDIA cards, as CUDA reads it, numbered as
// CUDA_DEVICE_ORDER says; the answers of the NVIDIA cards are written into `out`.
void apply_cuda(const std::vector<CardIdentity>& cards, const VisibilityVariables& variables,
                std::vector<CardVisibility>& out);
