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

FileText read_limit_file(const std::string& path) {
    FileText out;
    const int saved_errno = errno;
    FileReader file(path.c_str());
    if (!file.is_open()) {
        out.state = errno == ENOENT || errno == ENOTDIR ? FileState::Missing : FileState::Unreadable;
        errno = saved_errno;
        return out;
    }
    // A limit file is one short line; a read error shows as a read of nothing, which
    // is told from the end of the file by errno.
    char chunk[4096];
    errno = 0;
    std::size_t held = 0;
    while (held < sizeof chunk) {
        const std::size_t got = file.read(chunk + held, sizeof chunk - held);
        if (got == 0) break;
        held += got;
    }
    if (errno != 0) {
        out.state = FileState::Unreadable;
    } else {
        out.text = std::string(trim_view(std::string_view(chunk, held)));
    }
    errno = saved_errno;
    return out;
}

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
