#include "probe/gpu/nvidia_version.hpp"

#include "probe/file_text.hpp"
#include "probe/text_fields.hpp"

namespace {

// The file is two lines of the module's banner.
constexpr std::size_t kMostBytes = 4096;
constexpr std::string_view kBanner = "NVRM version:";

// "570.86.15" or "470.42": two or three dot-joined decimal numbers, nothing else.
std::optional<NvidiaDriverVersion> version_word(std::string_view word) {
    const std::vector<std::string_view> parts = split(word, '.');
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    std::uint64_t numbers[2] = {0, 0};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::optional<std::uint64_t> number = parse_decimal(parts[i]);
        if (!number || *number > 0xffffffffu) return std::nullopt;
        if (i < 2) numbers[i] = *number;
    }
    return NvidiaDriverVersion{static_cast<std::uint32_t>(numbers[0]), static_cast<std::uint32_t>(numbers[1]),
                               std::string(word)};
}

}  // namespace

std::optional<NvidiaDriverVersion> parse_nvidia_version(std::string_view text) {
    std::optional<NvidiaDriverVersion> out;
    for_each_line(text, [&](std::string_view line) {
        if (out || line.substr(0, kBanner.size()) != kBanner) return;
        line.remove_prefix(kBanner.size());
        for (std::string_view word : split(line, ' ')) {
            word = strip(word);
            if (!out && !word.empty()) out = version_word(word);
        }
    });
    return out;
}

NvidiaVersionRead read_nvidia_version(const std::string& path) {
    NvidiaVersionRead out;
    const FileText file = read_whole_file(path, kMostBytes);
    if (file.state != FileState::Limit) {
        out.why_unknown = path + " is " + file_state_text(file.state);
        return out;
    }
    out.version = parse_nvidia_version(file.text);
    if (!out.version) out.why_unknown = path + " names no version";
    return out;
}

MigEnumeration mig_enumeration(const NvidiaDriverVersion& version) {
    return version.major >= kMigPerGpuInstanceBranch ? MigEnumeration::OnePerGpuInstance : MigEnumeration::OneDevice;
}
