#include "probe/limits/mountinfo.hpp"

#include <string.h>

#include <algorithm>

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

bool is_cgroup(std::string_view type) { return type == "cgroup" || type == "cgroup2"; }

}  // namespace

std::string unescape_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
            is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value < 256) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::vector<MountEntry> parse_cgroup_mounts(std::string_view text) {
    std::vector<MountEntry> mounts;
    mounts.reserve(16);
    // A large host's mounts are nearly all of other types: the lines are found by the
    // type that follows their separator, and only those are split.
    static constexpr std::string_view kMark = " - cgroup";
    std::size_t from = 0;
    while (from < text.size()) {
        const void* found = ::memmem(text.data() + from, text.size() - from, kMark.data(), kMark.size());
        if (found == nullptr) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        const std::size_t newline = text.rfind('\n', at);
        const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
        const std::size_t end = std::min(text.find('\n', at), text.size());
        from = end + 1;
        const std::string_view line = text.substr(begin, end - begin);
        // id parent major:minor root mount-point options [optional...] - type source super
        std::string_view fields[5];
        std::size_t field_at = 0;
        bool complete = true;
        for (std::string_view& field : fields) {
            const std::size_t blank = line.find(' ', field_at);
            if (blank == std::string_view::npos) {
                complete = false;
                break;
            }
            field = line.substr(field_at, blank - field_at);
            field_at = blank + 1;
        }
        if (!complete) continue;
        // The optional fields end at a lone "-", never before the sixth field.
        const std::size_t separator = line.find(" - ", field_at);
        if (separator == std::string_view::npos) continue;
        const std::string_view rest = line.substr(separator + 3);
        const std::size_t type_end = rest.find(' ');
        if (type_end == std::string_view::npos) continue;
        const std::size_t source_end = rest.find(' ', type_end + 1);
        if (source_end == std::string_view::npos) continue;
        const std::string_view type = rest.substr(0, type_end);
        if (!is_cgroup(type)) continue;
        const std::string_view super = rest.substr(source_end + 1);
        mounts.push_back({fields[3], fields[4], type, super.substr(0, super.find(' '))});
    }
    return mounts;
}
