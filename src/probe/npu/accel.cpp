#include "probe/npu/accel.hpp"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "probe/file_text.hpp"
#include "probe/gpu/card_files.hpp"
#include "probe/gpu/card_identity.hpp"
#include "probe/readers.hpp"

namespace {

struct ListingCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

std::optional<std::uint64_t> hex_file(const std::string& path) {
    FileText file = read_limit_file(path);
    if (file.state != FileState::Limit) return std::nullopt;
    return parse_u64(std::move(file.text), 16);
}

// The device's own name when it is no PCI function: the link's last component.
std::optional<std::string> device_name(const std::string& device_link) {
    const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(device_link.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    const std::string_view path = resolved.get();
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

void read_npu(NpuRecord& npu, const std::string& entry, const char* module_dir) {
    FileText dev = read_limit_file(entry + "/dev");
    if (dev.state == FileState::Limit) {
        const std::optional<dev_t> numbers = parse_dev(dev.text);
        if (numbers && major(*numbers) == kAccelMajor) npu.minor = static_cast<std::uint32_t>(minor(*numbers));
    }
    const std::string device = entry + "/device";
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        npu.problem = ::lstat(device.c_str(), &info) == 0 ? "its device link leads nowhere" : "it has no device link";
        return;
    }
    npu.pci_bus_id = pci_function(device);
    if (!npu.pci_bus_id) npu.platform_device = device_name(device);
    if (npu.pci_bus_id) {
        npu.vendor_id = hex_file(device + "/vendor");
        npu.device_id = hex_file(device + "/device");
        npu.placement = read_pci_placement(device);
    }
    npu.driver = bound_driver(device + "/driver");
    if (!npu.driver) return;
    npu.driver_version = read_module_version(module_dir, *npu.driver);
    // A driver writes its files on the device (amdxdna, on the PCI function) or on the
    // class's entry (habanalabs).
    for (const std::string_view file : npu_identity_files(*npu.driver)) {
        for (const std::string* dir : {&device, &entry}) {
            FileText text = read_limit_file(*dir + "/" + std::string(file));
            if (text.state != FileState::Limit || text.text.empty()) continue;
            npu.identity.emplace_back(std::string(file), std::move(text.text));
            break;
        }
    }
}

}  // namespace

std::vector<std::string_view> npu_identity_files(std::string_view driver) {
    if (driver == "amdxdna") return {"vbnv", "device_type", "fw_version"};
    if (driver == "habanalabs") return {"device_type", "status"};
    return {};
}

bool is_accel_name(std::string_view name) {
    return name.size() > 5 && name.substr(0, 5) == "accel" && parse_decimal(name.substr(5)).has_value();
}

std::vector<NpuRecord> read_npus(const char* accel_dir, const char* module_dir) {
    std::vector<NpuRecord> npus;
    const int saved_errno = errno;
    const std::unique_ptr<DIR, ListingCloser> listing(::opendir(accel_dir));
    if (!listing) {
        errno = saved_errno;
        return npus;
    }
    std::vector<std::pair<std::uint64_t, std::string>> names;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (is_accel_name(name)) names.emplace_back(*parse_decimal(name.substr(5)), std::string(name));
    }
    std::sort(names.begin(), names.end());
    for (const auto& [number, name] : names) {
        NpuRecord& npu = npus.emplace_back();
        npu.name = name;
        read_npu(npu, std::string(accel_dir) + "/" + name, module_dir);
    }
    errno = saved_errno;
    return npus;
}
