#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The probe's reader of the kernel's small files (sysfs, /proc, the cgroup tree): the
// cards' files, the driver's and the limits all go through it.

// What one cgroup file said about a limit. Every state but Limit is no limit from
// that file; the others are what the explanation names the file for.
enum class FileState : std::uint8_t { Limit, NoLimit, Missing, Unreadable, Empty, NotANumber, TooLong,
                                     Unrecognised };

// "missing", "unreadable", "empty", "not a number", "too long", "unrecognised" (a
// process file with no line of its syntax); "" for Limit and NoLimit.
const char* file_state_text(FileState state);

// A file the limits were not taken from, and why.
struct FileNote {
    std::string file;
    FileState state = FileState::Missing;
};

// A file's trimmed text, or Missing (nothing at the path), TooLong (a path past PATH_MAX,
// or a whole file past its cap) or Unreadable (anything else that stopped the open or a
// read, and anything that is not a regular file: the kernel's files are, and a FIFO or a
// device where one was expected is never read).
struct FileText {
    FileState state = FileState::Limit;
    std::string text;
};

// Both readers open without blocking and read regular files only.

// A limit file: one value, a few bytes. The kernel hands such a file out in one read,
// so a read shorter than the buffer is its end (which saves the read that would
// return nothing); at most 4 KiB is kept.
FileText read_limit_file(const std::string& path);

// A file of one line that ends in a line feed, as sysfs's attributes are written: its
// text without the line feed or the spaces around it; Unrecognised for a file without
// that line end or with more than one line, Empty for a line of nothing.
FileText read_line_file(const std::string& path);

// A file read to its end (mountinfo of a large host runs to many pages); one longer than
// `most` bytes is TooLong, and none of it is kept.
FileText read_whole_file(const std::string& path, std::size_t most);

// A whole decimal number of plain digits, nothing else; absent otherwise or past 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// "226:0" as the kernel writes a device's numbers in its `dev` file.
std::optional<dev_t> parse_dev(std::string_view text);
