#include "probe/limits/limit_file.hpp"

#include <cerrno>

#include "probe/file_reader.hpp"
#include "probe/readers.hpp"

const char* file_state_text(FileState state) {
    switch (state) {
        case FileState::Missing: return "missing";
        case FileState::Unreadable: return "unreadable";
        case FileState::Empty: return "empty";
        case FileState::NotANumber: return "not a number";
        case FileState::Limit:
        case FileState::NoLimit: break;
    }
    return "";
}

namespace {

// Reads the file into `text`, a read shorter than asked for ending it when `short_read_ends`.
FileText read_file(const std::string& path, bool short_read_ends) {
    FileText out;
    const int saved_errno = errno;
    FileReader file(path.c_str());
    if (!file.is_open()) {
        out.state = errno == ENOENT || errno == ENOTDIR ? FileState::Missing : FileState::Unreadable;
        errno = saved_errno;
        return out;
    }
    // A read error shows as a read of nothing, told from the end of the file by errno.
    char chunk[4096];
    errno = 0;
    for (;;) {
        const std::size_t got = file.read(chunk, sizeof chunk);
        out.text.append(chunk, got);
        if (got == 0 || (short_read_ends && got < sizeof chunk)) break;
        if (short_read_ends && out.text.size() >= sizeof chunk) break;
    }
    if (errno != 0) {
        out.state = FileState::Unreadable;
        out.text.clear();
    } else {
        const std::string_view kept = trim_view(out.text);
        out.text = std::string(kept);
    }
    errno = saved_errno;
    return out;
}

}  // namespace

FileText read_limit_file(const std::string& path) { return read_file(path, true); }

FileText read_whole_file(const std::string& path) { return read_file(path, false); }

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}
