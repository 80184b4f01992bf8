#include "probe/gpu/kfd_topology.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "probe/file_text.hpp"
#include "probe/text_fields.hpp"

namespace {

// A properties file is some thirty short lines.
constexpr std::size_t kMaxPropertiesBytes = 64 * 1024;

}  // namespace

std::optional<KfdProperties> parse_kfd_properties(const std::string& text) {
    KfdProperties out;
    bool simd = false;
    for_each_line(text, [&](std::string_view line) {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return;
        const std::string_view key = line.substr(0, space);
        const std::optional<std::uint64_t> value = parse_decimal(strip(line.substr(space + 1)));
        if (!value) return;
        if (key == "simd_count") {
            out.simd_count = *value;
            simd = true;
        } else if (key == "drm_render_minor" && *value <= 0xfffff) {
            out.render_minor = static_cast<long>(*value);
        } else if (key == "unique_id") {
            out.unique_id = *value;
        } else if (key == "gfx_target_version") {
            out.gfx_target_version = *value;
        }
    });
    if (!simd) return std::nullopt;
    return out;
}

KfdTopology read_kfd_topology(const std::string& nodes_dir) {
    KfdTopology out;
    const int saved_errno = errno;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(nodes_dir.c_str()), ::closedir);
    if (!dir) {
        // A directory that is there but cannot be listed still numbers the devices.
        out.present = errno != ENOENT && errno != ENOTDIR;
        out.listed = !out.present;
        errno = saved_errno;
        return out;
    }
    out.present = true;
    std::vector<unsigned> nodes;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::optional<std::uint64_t> number = parse_decimal(entry->d_name);
        if (number && *number <= 0xffffffffu) nodes.push_back(static_cast<unsigned>(*number));
    }
    std::sort(nodes.begin(), nodes.end());
    for (const unsigned node : nodes) {
        const FileText text = read_whole_file(nodes_dir + "/" + std::to_string(node) + "/properties", kMaxPropertiesBytes);
        const std::optional<KfdProperties> properties =
            text.state == FileState::Limit ? parse_kfd_properties(text.text) : std::nullopt;
        if (properties && properties->simd_count != 0) {
            out.gpus.push_back({node, properties->render_minor, properties->unique_id, true,
                                properties->gfx_target_version});
        }
    }
    errno = saved_errno;
    return out;
}
