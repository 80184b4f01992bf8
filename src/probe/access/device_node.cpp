#include "probe/access/device_node.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>

#include "probe/file_text.hpp"

bool node_usable(const std::string& path, dev_t wanted, const AccessSources& sources) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == wanted &&
           sources.access_at(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

std::optional<dev_t> parse_dev(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint64_t> major_number = parse_decimal(text.substr(0, colon));
    const std::optional<std::uint64_t> minor_number = parse_decimal(text.substr(colon + 1));
    if (!major_number || !minor_number || *major_number > 0xfffff || *minor_number > 0xfffff) {
        return std::nullopt;
    }
    return makedev(static_cast<unsigned>(*major_number), static_cast<unsigned>(*minor_number));
}
