#include "probe/limits/mountinfo.hpp"

#include "probe/limits/text_fields.hpp"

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
    for_each_line(text, [&mounts](std::string_view line) {
        // id parent major:minor root mount-point options [optional...] - type source super
        std::string_view fields[5];
        std::size_t count = 0;
        std::size_t at = 0;
        while (count < 5) {
            const std::size_t blank = line.find(' ', at);
            if (blank == std::string_view::npos) return;
            fields[count++] = line.substr(at, blank - at);
            at = blank + 1;
        }
        // The optional fields end at a lone "-", never before the sixth field.
        const std::size_t separator = line.find(" - ", at);
        if (separator == std::string_view::npos) return;
        const std::string_view rest = line.substr(separator + 3);
        const std::size_t type_end = rest.find(' ');
        if (type_end == std::string_view::npos) return;
        const std::size_t source_end = rest.find(' ', type_end + 1);
        if (source_end == std::string_view::npos) return;
        const std::string_view type = rest.substr(0, type_end);
        // The other types, nearly all of a large host's mounts, are passed over before
        // anything is copied.
        if (!is_cgroup(type)) return;
        std::string_view super = rest.substr(source_end + 1);
        super = super.substr(0, super.find(' '));
        MountEntry mount;
        mount.root = unescape_mount_field(fields[3]);
        mount.mount_point = unescape_mount_field(fields[4]);
        mount.fs_type = std::string(type);
        for (std::string_view option : split(super, ',')) mount.super_options.emplace_back(option);
        mounts.push_back(std::move(mount));
    });
    return mounts;
}

