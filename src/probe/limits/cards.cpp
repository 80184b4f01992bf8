#include "probe/limits/cards.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "probe/limits/limit_file.hpp"
#include "probe/limits/text_fields.hpp"
#include "probe/readers.hpp"

namespace {

// A character device with the numbers `wanted` that this process's effective ids may
// open for reading and writing, as a card is opened; asked without opening it.
bool node_usable(const std::string& path, dev_t wanted, const LimitSources& sources) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == wanted &&
           sources.access_at(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

// "226:0" as the kernel writes a device's numbers.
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

// The PCI function a card's `device` link leads to, "0000:01:00.0".
std::string pci_bus_id(const std::string& card_dir) {
    char target[4096];
    const std::string link = card_dir + "/device";
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0) return {};
    const std::string_view path(target, static_cast<std::size_t>(size));
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool dri_node_usable(const std::string& card_dir, const std::string& card, const LimitSources& sources) {
    const FileText dev = read_limit_file(card_dir + "/dev");
    if (dev.state != FileState::Limit) return false;
    const std::optional<dev_t> wanted = parse_dev(dev.text);
    return wanted && node_usable(sources.dev_dir + "/dri/" + card, *wanted, sources);
}

// The driver's information file is a dozen lines.
constexpr std::size_t kMaxInformationBytes = 64 * 1024;

bool nvidia_node_usable(const std::string& card_dir, const LimitSources& sources) {
    const std::string bus = pci_bus_id(card_dir);
    if (bus.empty()) return false;
    const FileText information =
        read_whole_file(sources.nvidia_gpus_dir + "/" + bus + "/information", kMaxInformationBytes);
    if (information.state != FileState::Limit) return false;
    const long minor_number = nvidia_device_minor(information.text);
    return minor_number >= 0 &&
           node_usable(sources.dev_dir + "/nvidia" + std::to_string(minor_number),
                       makedev(kNvidiaMajor, static_cast<unsigned>(minor_number)), sources);
}

}  // namespace

long nvidia_device_minor(const std::string& information) {
    long out = -1;
    for_each_line(information, [&out](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || trim_view(line.substr(0, colon)) != "Device Minor") return;
        const std::optional<std::uint64_t> value = parse_decimal(trim_view(line.substr(colon + 1)));
        if (value && *value <= 0xfffff) out = static_cast<long>(*value);
    });
    return out;
}

bool card_usable(const std::string& name, const GpuCandidate& card, const std::string& drm_dir,
                 const LimitSources& sources) {
    const int saved_errno = errno;
    std::string card_dir = drm_dir;
    if (!card_dir.empty() && card_dir.back() != '/') card_dir += '/';
    card_dir += name;
    const bool usable =
        dri_node_usable(card_dir, name, sources) ||
        (card.vendor_id == kVendorNvidia && nvidia_node_usable(card_dir, sources));
    errno = saved_errno;
    return usable;
}
