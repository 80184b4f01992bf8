#include "report/format.hpp"

#include "report/version.hpp"
#include "report/words.hpp"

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

const char* gpu_kind_word(std::int32_t code) {
    switch (code) {
        case 0: return "none";
        case 1: return "integrated";
        case 2: return "unified";
        case 3: return "discrete";
    }
    return "unknown";
}

const char* orvel_version() { return ORVEL_VERSION; }
