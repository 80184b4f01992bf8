#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "probe/gpu_candidate.hpp"
#include "probe/hw_facts.hpp"

// Ranks a card: discrete first, then memory (capped below the discrete bonus), then
// vendor, then the Arc mark.
std::uint64_t candidate_score(const GpuCandidate& candidate);

// Writes the graphics fields of `facts` from the best-scoring card; a tie of scores
// goes to the card with more memory, then to the earliest card. An empty list writes
// nothing.
void choose_gpu(const std::vector<GpuCandidate>& candidates, HwFacts& facts);

// The graphics step of the probe: DRM scan, NVIDIA memory when an NVIDIA card is
// listed, then the choice. File-system errors of the scan propagate.
void probe_graphics(HwFacts& facts, const std::string& drm_dir, const char* nvml_library);
