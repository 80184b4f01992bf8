#include "probe/gpu/drm.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <new>
#include <system_error>

#include "probe/gpu/card_files.hpp"
#include "probe/gpu/drm_scan_error.hpp"
#include "probe/file_text.hpp"
#include "probe/readers.hpp"

namespace fs = std::filesystem;

bool is_card_name(std::string_view name) {
    if (name.size() < 5 || name.substr(0, 4) != "card") {
        return false;
    }
    for (std::size_t i = 4; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return false;
        }
    }
    return true;
}

namespace {

struct ListingCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using Listing = std::unique_ptr<DIR, ListingCloser>;

// The kernel or the C library out of memory (opendir's buffer, say) is what any other
// allocation failing is, not a failed scan.
[[noreturn]] void throw_scan_error(const char* what, const std::string& path, int error) {
    if (error == ENOMEM) throw std::bad_alloc();
    throw DrmScanError(what, path, error);
}

// What std::filesystem::status calls a missing file: nothing at the path, or a plain
// file where a directory was needed on the way.
bool is_not_found(int error) { return error == ENOENT || error == ENOTDIR; }

// Whether `path`, links followed, is a directory, with fs::status's rules: a path that
// leads nowhere is not one, and any other failure throws.
bool is_directory(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    const int error = errno;
    if (is_not_found(error) || error == EOVERFLOW) {
        return false;
    }
    throw_scan_error("status", path, error);
}

// Intel's Arc parts use the 16-bit device numbers 0x56xx and 0x57xx.
bool is_arc_device(std::uint64_t device_id) {
    const std::uint64_t family = (device_id >> 8) & 0xff;
    return family == 0x56 || family == 0x57;
}

// A number of a card's file; absent unless the file is a regular one that holds it.
// Opened without blocking, so that a FIFO where the kernel has a file holds nothing up.
std::optional<std::uint64_t> card_number(const std::string& path, int base) {
    FileText file = read_limit_file(path);
    if (file.state != FileState::Limit) return std::nullopt;
    return parse_u64(std::move(file.text), base);
}

// `device_dir` ends with a separator; file names are appended to it in turn.
GpuCandidate make_candidate(std::uint64_t vendor_id, std::uint64_t device_id,
                            std::string& device_dir, CardRecord* record) {
    GpuCandidate card;
    card.vendor_id = vendor_id;
    card.device_id = device_id;
    if (vendor_id == kVendorNvidia) {
        // Memory comes later from the management library.
        card.discrete = true;
    } else if (vendor_id == kVendorAmd) {
        // amdgpu reports dedicated memory; APUs report none or 0.
        const std::size_t file_start = device_dir.size();
        device_dir += "mem_info_vram_total";
        FileText file = read_limit_file(device_dir);
        device_dir.resize(file_start);
        const bool read = file.state == FileState::Limit;
        // The inventory reports a size only for a plain decimal number ("-1" or "1e9" is
        // none); the tier keeps its own reader's rule.
        const std::optional<std::uint64_t> own = read ? parse_decimal(file.text) : std::nullopt;
        const std::optional<std::uint64_t> vram = read ? parse_u64(std::move(file.text), 10) : std::nullopt;
        card.discrete = vram.value_or(0) > 0;
        card.memory_bytes = vram.value_or(0);
        if (record != nullptr && own) {
            record->memory_bytes = own;
            record->memory_source = MemorySource::Sysfs;
        }
    } else if (vendor_id == kVendorIntel) {
        card.intel_arc = is_arc_device(device_id);
    }
    return card;
}

// A card of a platform device (an ARM SoC's GPU: panfrost, msm, v3d, asahi): its
// `device` link leads to a directory without a vendor file. `device_dir` ends with a
// separator.
bool is_platform_device(std::string& device_dir) {
    struct stat info {};
    if (::stat(device_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    const std::size_t start = device_dir.size();
    device_dir += "vendor";
    const bool no_vendor = ::lstat(device_dir.c_str(), &info) != 0 && errno == ENOENT;
    device_dir.resize(start);
    return no_vendor;
}

// The inventory lists a platform card, integrated and without a vendor, so that its
// user sees it and why it does not count: its candidate, of vendor 0, is one no choice
// takes, as the tier's scan skips a card without a vendor.
void add_platform_card(std::string_view name, std::uint64_t device_id, std::string& device_dir,
                       std::vector<GpuCandidate>& cards, std::vector<CardRecord>& records) {
    CardRecord& record = records.emplace_back();
    record.name = name;
    record.device_id = device_id;
    GpuCandidate candidate;
    candidate.device_id = device_id;
    cards.push_back(candidate);
    read_card_files(record, device_dir);
}

}  // namespace

std::vector<GpuCandidate> enumerate_drm_adapters(const std::string& drm_dir,
                                                 std::vector<CardRecord>* records) {
    std::vector<GpuCandidate> cards;
    // The listing is read with readdir rather than fs::directory_iterator: libstdc++
    // builds each entry's path inside a noexcept function, so an allocation failure
    // there would terminate the process instead of reaching the caller. Opening it is
    // also the only look at the directory itself: a missing one fails with ENOENT, and
    // only an ENOTDIR needs stat to tell a plain file at the path (an error) from one on
    // the way to it (no directory).
    const Listing listing(opendir(drm_dir.c_str()));
    if (!listing) {
        const int error = errno;
        struct stat info {};
        if (error == ENOENT ||
            (error == ENOTDIR && ::stat(drm_dir.c_str(), &info) != 0 && is_not_found(errno))) {
            return cards;
        }
        throw_scan_error("cannot open the DRM class directory", drm_dir, error);
    }
    // One path buffer for every file of the scan, as fs::path would join them.
    std::string path = drm_dir;
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    const std::size_t entry_start = path.size();
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing.get());
        if (entry == nullptr) {
            const int error = errno;
            if (error != 0) {
                throw_scan_error("cannot read the DRM class directory", drm_dir, error);
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        path.resize(entry_start);
        path += name;
        // Card entries are links into the device tree; a dangling one is skipped.
        const bool directory = entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK
                                   ? entry->d_type == DT_DIR
                                   : is_directory(path);
        if (!directory || !is_card_name(name)) {
            continue;
        }
        path += "/device/";
        const std::size_t file_start = path.size();
        path += "vendor";
        const std::uint64_t vendor_id = card_number(path, 16).value_or(0);
        path.resize(file_start);
        path += "device";
        const std::uint64_t device_id = card_number(path, 16).value_or(0);
        path.resize(file_start);
        if (vendor_id == 0) {
            if (records != nullptr && is_platform_device(path)) add_platform_card(name, device_id, path, cards, *records);
            continue;
        }
        CardRecord* record = nullptr;
        if (records != nullptr) {
            record = &records->emplace_back();
            record->name = name;
        }
        cards.push_back(make_candidate(vendor_id, device_id, path, record));
        if (record != nullptr) {
            record->vendor_id = vendor_id;
            record->device_id = device_id;
            record->discrete = cards.back().discrete;
            record->intel_arc = cards.back().intel_arc && vendor_id == kVendorIntel;
            read_card_files(*record, path);
            if (vendor_id == kVendorNvidia && record->pci_bus_id) {
                cards.back().pci_address = parse_pci_address(*record->pci_bus_id);
            }
        } else if (vendor_id == kVendorNvidia) {
            // The link itself, for the PCI function NVIDIA's driver lists the GPU under.
            path.pop_back();
            const std::optional<std::string> function = pci_function(path);
            if (function) cards.back().pci_address = parse_pci_address(*function);
        }
    }
    return cards;
}
