#include "probe/gpu/nvidia_driver.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "probe/gpu/card_files.hpp"
#include "probe/file_text.hpp"
#include "probe/readers.hpp"

namespace {

struct ListingCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// A hexadecimal number of a device's file, as the DRM scan reads them.
std::optional<std::uint64_t> device_number(const std::string& path) {
    FileText file = read_limit_file(path);
    if (file.state != FileState::Limit) return std::nullopt;
    return parse_u64(std::move(file.text), 16);
}

struct DriverEntry {
    PciAddress address{};
    std::string bus_id;
};

bool already_listed(const std::vector<GpuCandidate>& listed, const PciAddress& address) {
    return std::any_of(listed.begin(), listed.end(),
                       [&address](const GpuCandidate& card) { return card.pci_address == address; });
}

}  // namespace

std::vector<GpuCandidate> enumerate_driver_gpus(const char* driver_dir, const char* nvidia_gpus_dir,
                                                const std::vector<GpuCandidate>& listed,
                                                std::vector<CardRecord>* records) {
    std::vector<GpuCandidate> found;
    const int saved_errno = errno;
    // On a host without NVIDIA's driver this open is the whole cost.
    const std::unique_ptr<DIR, ListingCloser> listing(::opendir(driver_dir));
    if (!listing) {
        errno = saved_errno;
        return found;
    }
    std::string path = driver_dir;
    if (path.empty() || path.back() != '/') path += '/';
    const std::size_t entry_start = path.size();
    std::vector<DriverEntry> entries;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        // The driver's own files (bind, unbind, new_id, module, uevent) are named otherwise.
        const std::optional<PciAddress> address = parse_pci_address(name);
        if (!address || already_listed(listed, *address)) continue;
        path.resize(entry_start);
        path += name;
        struct stat info {};
        if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) continue;
        if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        // An SR-IOV virtual function (a vGPU host's driver binds each one) leads back to
        // its GPU by `physfn`: it is a slice for a guest, not a GPU of this host.
        path += "/physfn";
        if (::lstat(path.c_str(), &info) == 0) continue;
        entries.push_back({*address, std::string(name)});
    }
    std::sort(entries.begin(), entries.end(),
              [](const DriverEntry& a, const DriverEntry& b) { return a.address < b.address; });
    for (const DriverEntry& entry : entries) {
        path.resize(entry_start);
        path += entry.bus_id;
        path += '/';
        const std::size_t file_start = path.size();
        path += "vendor";
        const std::uint64_t vendor_id = device_number(path).value_or(0);
        if (vendor_id == 0) continue;
        path.resize(file_start);
        path += "device";
        const std::uint64_t device_id = device_number(path).value_or(0);
        path.resize(file_start);
        path += "driver";
        NvidiaInformation information = read_nvidia_information_file(nvidia_gpus_dir, entry.bus_id);
        GpuCandidate& card = found.emplace_back();
        card.vendor_id = vendor_id;
        card.device_id = device_id;
        // A GPU of the driver is discrete as an NVIDIA DRM card is: by its vendor alone.
        card.discrete = vendor_id == kVendorNvidia;
        card.pci_address = entry.address;
        card.excluded = information.excluded;
        if (records == nullptr) continue;
        CardRecord& record = records->emplace_back();
        record.name = entry.bus_id;
        record.found_by = FoundBy::Pci;
        record.pci_bus_id = entry.bus_id;
        record.vendor_id = vendor_id;
        record.device_id = device_id;
        record.driver = bound_driver(path);
        record.discrete = card.discrete;
        record.minor = information.minor;
        record.uuid = std::move(information.uuid);
        record.excluded = information.excluded;
        record.product_name = std::move(information.model);
    }
    errno = saved_errno;
    return found;
}

void name_driver_gpus(std::vector<CardRecord>& cards) {
    for (CardRecord& card : cards) {
        if (card.found_by == FoundBy::Pci && card.minor) card.name = "nvidia" + std::to_string(*card.minor);
    }
}
