#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "probe/gpu_candidate.hpp"
#include "probe/hw_facts.hpp"

// Ranks a card: discrete first, then memory (capped below the discrete bonus), then
// vendor, then the Arc mark.
std::uint64_t candidate_score(const GpuCandidate& candidate);

// Which cards a choice may take; every card when empty.
using CardFilter = std::function<bool(const GpuCandidate&)>;

// Writes the graphics fields of `facts` from the best-scoring card that `usable`
// admits; a tie of scores goes to the card with more memory, then to the earliest
// card. No such card writes nothing.
void choose_gpu(const std::vector<GpuCandidate>& candidates, HwFacts& facts,
                const CardFilter& usable = nullptr);

// The cards of the DRM scan with NVIDIA memory when an NVIDIA card is listed, and
// their entry names in `names` when given. File-system errors of the scan propagate.
std::vector<GpuCandidate> graphics_candidates(const std::string& drm_dir, const char* nvml_library,
                                              std::vector<std::string>* names = nullptr);

// The graphics step of the probe: the candidates above, then the choice.
void probe_graphics(HwFacts& facts, const std::string& drm_dir, const char* nvml_library);
