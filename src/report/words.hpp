#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The graphics kind code as a word: "none", "integrated", "unified", "discrete", or
// "unknown" for any other code.
const char* gpu_kind_word(std::int32_t code);

// Bytes as a person reads them: "8.00 GiB".
std::string gib_text(std::uint64_t bytes);

// A card's maker as the inventory names it: "nvidia", "amd", "intel", or the PCI vendor
// number ("0x1af4") for any other.
std::string vendor_word(std::uint64_t vendor_id);

// Columns padded to their widest cell and two blanks apart, one line a row, no blanks
// at line ends. Every row has the header's number of cells.
using TableRow = std::vector<std::string>;
void append_table(std::string& out, const std::vector<TableRow>& rows);
