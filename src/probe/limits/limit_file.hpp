#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What one cgroup file said about a limit. Every state but Limit is no limit from
// that file; the last four are what the explanation names the file for.
enum class FileState : std::uint8_t { Limit, NoLimit, Missing, Unreadable, Empty, NotANumber };

// "missing", "unreadable", "empty", "not a number"; "" for Limit and NoLimit.
const char* file_state_text(FileState state);

// A file the limits were not taken from, and why.
struct FileNote {
    std::string file;
    FileState state = FileState::Missing;
};

// A file's trimmed text, or Missing (nothing at the path) or Unreadable (anything
// else that stopped the open or a read).
struct FileText {
    FileState state = FileState::Limit;
    std::string text;
};

// A limit file: one value, a few bytes. The kernel hands such a file out in one read,
// so a read shorter than the buffer is its end (which saves the read that would
// return nothing); at most 4 KiB is kept.
FileText read_limit_file(const std::string& path);

// A file of any length, read to its end (mountinfo of a large host runs to many pages).
FileText read_whole_file(const std::string& path);

// A whole decimal number of plain digits, nothing else; absent otherwise or past 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);
