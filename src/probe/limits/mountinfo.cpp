#include "probe/limits/mountinfo.hpp"

#include <string.h>

#include "probe/text_fields.hpp"

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

bool is_cgroup(std::string_view type) { return type == "cgroup" || type == "cgroup2"; }

}  // namespace

std::string unescape_mount_field(std::string_view field) {
    if (field.find('\\') == std::string_view::npos) return std::string(field);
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

namespace {

// The last blank of `text`, by memrchr; npos when none.
std::size_t last_blank(std::string_view text) {
    const void* found = ::memrchr(text.data(), ' ', text.size());
    return found == nullptr ? std::string_view::npos
                            : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

}  // namespace

std::vector<MountEntry> parse_cgroup_mounts(std::string_view text) {
    std::vector<MountEntry> mounts;
    mounts.reserve(16);
    for_each_line(text, [&mounts](std::string_view line) {
        // id parent major:minor root mount-point options [optional...] - type source super
        // A large host's mounts are nearly all of other types: the type is read first,
        // from the line's end (no field after the separator holds a blank), and only a
        // cgroup mount's line is split from its start.
        const std::size_t super_blank = last_blank(line);
        if (super_blank == std::string_view::npos) return;
        const std::size_t source_blank = last_blank(line.substr(0, super_blank));
        if (source_blank == std::string_view::npos) return;
        const std::size_t type_blank = last_blank(line.substr(0, source_blank));
        if (type_blank == std::string_view::npos || type_blank < 2 ||
            line.compare(type_blank - 2, 2, " -") != 0) {
            return;
        }
        const std::string_view type = line.substr(type_blank + 1, source_blank - type_blank - 1);
        if (!is_cgroup(type)) return;
        std::string_view fields[5];
        std::size_t at = 0;
        for (std::string_view& field : fields) {
            const std::size_t blank = line.find(' ', at);
            if (blank == std::string_view::npos) return;
            field = line.substr(at, blank - at);
            at = blank + 1;
        }
        // The options field comes before the separator: at least six fields.
        if (at >= type_blank - 1) return;
        mounts.push_back({fields[3], fields[4], type, line.substr(super_blank + 1)});
    });
    return mounts;
}
