#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "probe/gpu_candidate.hpp"

// Cards (entries named card<digits>) of a DRM class directory, in listing order, and
// their entry names in `names` when given. A missing directory gives an empty list;
// any other file-system error of the scan throws std::filesystem::filesystem_error.
std::vector<GpuCandidate> enumerate_drm_adapters(const std::string& drm_dir,
                                                 std::vector<std::string>* names = nullptr);

// True for "card" followed by one or more ASCII digits.
bool is_card_name(std::string_view name);
