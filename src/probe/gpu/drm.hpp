#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "probe/gpu/card_record.hpp"
#include "probe/gpu/gpu_candidate.hpp"

// Cards (entries named card<digits>) of a DRM class directory, in listing order, and
// with `records` one record each, in the same order, holding what the card's own files
// tell (read_card_files). A card's files are read only when they are regular files, and
// opened without blocking. With `records`, a card of a platform device (its device has
// no vendor file) is listed too, with a candidate of vendor 0 that no choice takes. A
// missing directory gives an empty list; any other file-system error of the scan throws
// std::filesystem::filesystem_error.
std::vector<GpuCandidate> enumerate_drm_adapters(const std::string& drm_dir,
                                                 std::vector<CardRecord>* records = nullptr);

// True for "card" followed by one or more ASCII digits.
bool is_card_name(std::string_view name);
