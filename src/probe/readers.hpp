#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Readers for kernel pseudo-files. None of them fails: anything that cannot be read
// or parsed is an absent result, and the caller picks its own default.

// The whole file, byte for byte; absent when it cannot be opened. A read error after
// the open ends the text like the end of the file: every byte read before it is kept.
std::optional<std::string> read_text_file(const std::string& path);

// Strips space, tab, line feed and carriage return from both ends, in place.
// No other character counts as white space here.
void trim(std::string& text);

// The same trimming on a view, without copying.
std::string_view trim_view(std::string_view text);

// The file's trimmed text as an unsigned number (strtoull rules, base 16 or 10);
// absent when the file is unreadable, holds no digit or overflows 64 bits.
// A successful read leaves errno as the caller had it.
std::optional<std::uint64_t> read_hex_u64(const std::string& path);
std::optional<std::uint64_t> read_dec_u64(const std::string& path);

// The conversion step of the two readers above, on text already in memory.
std::optional<std::uint64_t> parse_u64(std::string text, int base);
