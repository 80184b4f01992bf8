#include "probe/readers.hpp"

#include <cerrno>
#include <cstdlib>

#include "probe/file_reader.hpp"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::string> read_text_file(const std::string& path) {
    FileReader file(path.c_str());
    if (!file.is_open()) {
        return std::nullopt;
    }
    // Pseudo-files are a line or two: one chunk on the stack, so the text is the only
    // allocation, and none at all for the short ones.
    std::string text;
    char chunk[4096];
    while (const std::size_t got = file.read(chunk, sizeof chunk)) {
        text.append(chunk, got);
    }
    return text;
}

std::string_view trim_view(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

void trim(std::string& text) {
    const std::string_view kept = trim_view(text);
    const std::size_t begin = static_cast<std::size_t>(kept.data() - text.data());
    text.erase(begin + kept.size());
    text.erase(0, begin);
}

std::optional<std::uint64_t> parse_u64(std::string text, int base) {
    trim(text);
    const int saved_errno = errno;
    errno = 0;
    const char* begin = text.c_str();
    char* end = nullptr;
    const unsigned long long value = std::strtoull(begin, &end, base);
    const int conversion_errno = errno;
    if (conversion_errno == 0) {
        errno = saved_errno;
    }
    if (end == begin || conversion_errno == ERANGE) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

namespace {

std::optional<std::uint64_t> read_u64(const std::string& path, int base) {
    // Opening and reading touch errno on their failure paths (a directory, a read
    // error after some bytes); the caller's value is put back whenever the number
    // converts.
    const int saved_errno = errno;
    std::optional<std::string> text = read_text_file(path);
    if (!text) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> value = parse_u64(std::move(*text), base);
    if (value) {
        errno = saved_errno;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> read_hex_u64(const std::string& path) {
    return read_u64(path, 16);
}

std::optional<std::uint64_t> read_dec_u64(const std::string& path) {
    return read_u64(path, 10);
}
