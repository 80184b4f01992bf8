#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <optional>

#include "probe/gpu/card_record.hpp"
#include "probe/gpu/gpu_candidate.hpp"
#include "probe/hw_facts.hpp"
#include "probe/gpu/gpu_sources.hpp"

// Ranks a card: discrete first, then memory (capped below the discrete bonus), then
// vendor, then the Arc mark.
std::uint64_t candidate_score(const GpuCandidate& candidate);

// Which cards a choice may take; every card when empty.
using CardFilter = std::function<bool(const GpuCandidate&)>;

// Writes the graphics fields of `facts` from the best-scoring card that `usable`
// admits (never one NVIDIA's driver excludes), and returns that card's index; a tie of scores goes to the card with more
// memory, then to the earliest card. No such card writes nothing.
std::optional<std::size_t> choose_gpu(const std::vector<GpuCandidate>& candidates, HwFacts& facts,
                                      const CardFilter& usable = nullptr);

// The cards of the DRM scan, then the GPUs of NVIDIA's driver that it does not list, with
// NVIDIA memory when an NVIDIA card is among them. File-system errors of the DRM scan
// propagate.
std::vector<GpuCandidate> graphics_candidates(const GpuSources& sources);

// The same candidates from the same scans, with one record each in `cards` (which
// starts empty): the card's files, NVIDIA's information file and the management
// library's device of the same PCI function. The candidates keep the tier's rule.
std::vector<GpuCandidate> inventory_candidates(const GpuSources& sources, std::vector<CardRecord>& cards);

// Marks the card at `chosen` (when any) and only it.
void mark_chosen(std::vector<CardRecord>& cards, std::optional<std::size_t> chosen);

// The graphics step of the probe: the candidates above, then the choice.
void probe_graphics(HwFacts& facts, const GpuSources& sources);
