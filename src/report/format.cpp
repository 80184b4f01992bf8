#include "report/format.hpp"

namespace {

struct FormatName {
    Format format;
    std::string_view name;
};

constexpr FormatName kFormats[] = {{Format::Text, "text"},
                                   {Format::Json, "json"},
                                   {Format::Word, "word"},
                                   {Format::Prometheus, "prometheus"},
                                   {Format::Nfd, "nfd"}};

}  // namespace

std::optional<Format> parse_format(std::string_view name) {
    for (const FormatName& f : kFormats) {
        if (f.name == name) return f.format;
    }
    return std::nullopt;
}

const char* format_choices() { return "text, json, word, prometheus or nfd"; }

bool format_takes_trace(Format format) { return format == Format::Text || format == Format::Json; }
