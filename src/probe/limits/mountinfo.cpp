#include "probe/limits/mountinfo.hpp"

#include "probe/limits/text_fields.hpp"

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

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

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> mounts;
    for_each_line(text, [&mounts](std::string_view line) {
        // id parent major:minor root mount-point options [optional...] - type source super
        const std::vector<std::string_view> fields = split(line, ' ');
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (separator + 3 >= fields.size()) return;
        MountEntry mount;
        mount.root = unescape_mount_field(fields[3]);
        mount.mount_point = unescape_mount_field(fields[4]);
        mount.fs_type = std::string(fields[separator + 1]);
        for (std::string_view option : split(fields[separator + 3], ',')) {
            mount.super_options.emplace_back(option);
        }
        mounts.push_back(std::move(mount));
    });
    return mounts;
}
