#pragma once

#include <cstdint>

// The graphics kind code as a word: "none", "integrated", "unified", "discrete", or
// "unknown" for any other code.
const char* gpu_kind_word(std::int32_t code);
