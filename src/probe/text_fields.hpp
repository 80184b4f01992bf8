#pragma once

#include <string_view>
#include <vector>

// Line and field splitting for the small kernel texts the limits are read from.

// Calls `on_line` with each line of `text` (split at line feeds, a last line without
// one included), empty lines left out.
template <typename OnLine>
void for_each_line(std::string_view text, OnLine&& on_line) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty()) on_line(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// The pieces of `text` between `separator`s, empty ones included.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// `text` without the white space around it (the C library's isspace set), as the GPU
// runtimes read their variables' entries.
inline std::string_view strip(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Whether `item` is one of the pieces of `list` between `separator`s.
inline bool lists(std::string_view list, std::string_view item, char separator = ',') {
    for (;;) {
        const std::size_t at = list.find(separator);
        if (list.substr(0, at) == item) return true;
        if (at == std::string_view::npos) return false;
        list.remove_prefix(at + 1);
    }
}
