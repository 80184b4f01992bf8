#include "probe/access/mig_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "probe/file_text.hpp"
#include "probe/text_fields.hpp"
#include "probe/readers.hpp"

namespace {

// The driver's capability files and /proc/devices are a few lines.
constexpr std::size_t kMostBytes = 64 * 1024;
// A device minor, as the kernel's dev_t holds one.
constexpr std::uint64_t kMostMinor = 0xfffff;

// The value after "key:" on the line of `text` that starts with it.
std::optional<std::string_view> field(std::string_view text, std::string_view key) {
    std::optional<std::string_view> out;
    for_each_line(text, [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (out || colon == std::string_view::npos || trim_view(line.substr(0, colon)) != key) return;
        out = trim_view(line.substr(colon + 1));
    });
    return out;
}

struct CapabilityNode {
    std::optional<std::uint32_t> minor;
    std::string file;  // the capability file, named when it gives no minor
};

// The driver's list of every MIG capability's minor, read once and only where a
// capability file is missing.
class MigMinors {
public:
    explicit MigMinors(const std::string& path) : path_(path) {}

    std::optional<std::uint32_t> minor(std::string_view capability) {
        if (!read_) {
            const FileText file = read_whole_file(path_, kMostBytes);
            if (file.state == FileState::Limit) text_ = file.text;
            read_ = true;
        }
        return mig_minor(text_, capability);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool read_ = false;
    std::string text_;
};

// `relative` ("gpu0/mig/gi1/access") under the capabilities directory, or where that file
// is missing, its line in mig-minors ("gpu0/gi1/access 12").
CapabilityNode capability(const std::string& capabilities_dir, const std::string& relative, MigMinors& minors) {
    const std::string file = capabilities_dir + "/" + relative;
    const FileText text = read_whole_file(file, kMostBytes);
    if (text.state == FileState::Limit) return {parse_capability_minor(text.text), file};
    if (text.state != FileState::Missing) return {std::nullopt, file};
    std::string listed = relative;
    listed.erase(listed.find("/mig/"), 4);
    const std::optional<std::uint32_t> minor = minors.minor(listed);
    return {minor, minor ? file : file + " (nor " + listed + " in " + minors.path() + ")"};
}

// A character device with the numbers wanted that this process's effective ids may read.
bool readable_node(const std::string& path, dev_t wanted, const AccessSources& sources) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == wanted &&
           sources.access_at(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

void unknown(MigRecord& device, std::string reason) {
    device.usable.reset();
    device.unusable_reason = std::move(reason);
}

}  // namespace

std::optional<std::uint32_t> parse_capability_minor(std::string_view text) {
    const std::optional<std::string_view> value = field(text, "DeviceFileMinor");
    if (!value) return std::nullopt;
    const std::optional<std::uint64_t> minor = parse_decimal(*value);
    if (!minor || *minor > kMostMinor) return std::nullopt;
    return static_cast<std::uint32_t>(*minor);
}

std::optional<std::uint32_t> mig_minor(std::string_view text, std::string_view capability) {
    std::optional<std::uint32_t> out;
    for_each_line(text, [&](std::string_view line) {
        const std::string_view trimmed = trim_view(line);
        const std::size_t space = trimmed.find(' ');
        if (out || space == std::string_view::npos || trimmed.substr(0, space) != capability) return;
        const std::optional<std::uint64_t> minor = parse_decimal(trim_view(trimmed.substr(space)));
        if (minor && *minor <= kMostMinor) out = static_cast<std::uint32_t>(*minor);
    });
    return out;
}

std::optional<std::uint32_t> parse_character_major(std::string_view text, std::string_view name) {
    std::optional<std::uint32_t> out;
    bool character = false;
    for_each_line(text, [&](std::string_view line) {
        const std::string_view trimmed = trim_view(line);
        if (trimmed == "Character devices:") {
            character = true;
            return;
        }
        if (trimmed == "Block devices:") character = false;
        const std::size_t space = trimmed.find(' ');
        if (!character || out || space == std::string_view::npos || trim_view(trimmed.substr(space)) != name) return;
        const std::optional<std::uint64_t> major_number = parse_decimal(trimmed.substr(0, space));
        if (major_number && *major_number <= 0xfff) out = static_cast<std::uint32_t>(*major_number);
    });
    return out;
}

void judge_mig_devices(CardRecord& gpu, const AccessSources& sources) {
    if (gpu.mig_mode != true || gpu.mig.empty()) return;
    const int saved_errno = errno;
    std::optional<std::uint32_t> caps_major;
    bool caps_major_read = false;
    const std::string gpu_dir = "gpu" + (gpu.minor ? std::to_string(*gpu.minor) : std::string("?")) + "/mig/gi";
    MigMinors minors(sources.nvidia_mig_minors);
    for (MigRecord& device : gpu.mig) {
        if (gpu.usable == false) {
            device.usable = false;
            device.unusable_reason = "its GPU is not usable: " + gpu.unusable_reason;
            continue;
        }
        if (!gpu.usable) {
            unknown(device, "its GPU's use is unknown: " + gpu.unusable_reason);
            continue;
        }
        if (!gpu.minor || !device.gpu_instance_id || !device.compute_instance_id) {
            unknown(device, "the GPU's minor or the device's instance ids are unknown");
            continue;
        }
        const std::string gi_dir = gpu_dir + std::to_string(*device.gpu_instance_id);
        const CapabilityNode gi = capability(sources.nvidia_capabilities_dir, gi_dir + "/access", minors);
        const CapabilityNode ci = capability(sources.nvidia_capabilities_dir,
                                             gi_dir + "/ci" + std::to_string(*device.compute_instance_id) + "/access",
                                             minors);
        if (!gi.minor || !ci.minor) {
            unknown(device, "no device minor in " + (gi.minor ? ci.file : gi.file));
            continue;
        }
        if (!caps_major_read) {
            const FileText devices = read_whole_file(sources.proc_devices, kMostBytes);
            if (devices.state == FileState::Limit) caps_major = parse_character_major(devices.text, "nvidia-caps");
            caps_major_read = true;
        }
        if (!caps_major) {
            unknown(device, "no nvidia-caps major in " + sources.proc_devices);
            continue;
        }
        const std::string caps = sources.dev_dir + "/nvidia-caps/nvidia-cap";
        const std::string gi_node = caps + std::to_string(*gi.minor);
        const std::string ci_node = caps + std::to_string(*ci.minor);
        const bool usable = readable_node(gi_node, makedev(*caps_major, *gi.minor), sources) &&
                            readable_node(ci_node, makedev(*caps_major, *ci.minor), sources);
        device.usable = usable;
        device.unusable_reason =
            usable ? std::string() : "no capability node this process may read (" + gi_node + ", " + ci_node + ")";
    }
    errno = saved_errno;
}

std::uint64_t largest_usable_mig_memory(const CardRecord& gpu) {
    std::uint64_t largest = 0;
    for (const MigRecord& device : gpu.mig) {
        if (device.usable == true) largest = std::max(largest, device.memory_bytes.value_or(0));
    }
    return largest;
}
