#include "probe/drm.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "probe/readers.hpp"

namespace fs = std::filesystem;

bool is_card_name(const std::string& name) {
    if (name.size() < 5 || name.compare(0, 4, "card") != 0) {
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

// Intel's Arc parts use the 16-bit device numbers 0x56xx and 0x57xx.
bool is_arc_device(std::uint64_t device_id) {
    const std::uint64_t family = (device_id >> 8) & 0xff;
    return family == 0x56 || family == 0x57;
}

GpuCandidate make_candidate(std::uint64_t vendor_id, std::uint64_t device_id,
                            const fs::path& device_dir) {
    GpuCandidate card;
    card.vendor_id = vendor_id;
    card.device_id = device_id;
    if (vendor_id == kVendorNvidia) {
        // Memory comes later from the management library.
        card.discrete = true;
    } else if (vendor_id == kVendorAmd) {
        // amdgpu reports dedicated memory; APUs report none or 0.
        const std::uint64_t vram = read_dec_u64(device_dir / "mem_info_vram_total").value_or(0);
        card.discrete = vram > 0;
        card.memory_bytes = vram;
    } else if (vendor_id == kVendorIntel) {
        card.intel_arc = is_arc_device(device_id);
    }
    return card;
}

}  // namespace

std::vector<GpuCandidate> enumerate_drm_adapters(const fs::path& drm_dir) {
    std::vector<GpuCandidate> cards;
    std::error_code ec;
    if (fs::status(drm_dir, ec).type() == fs::file_type::not_found) {
        return cards;
    }
    // The listing is read with readdir rather than fs::directory_iterator: libstdc++
    // builds each entry's path inside a noexcept function, so an allocation failure
    // there would terminate the process instead of reaching the caller.
    const Listing listing(opendir(drm_dir.c_str()));
    if (!listing) {
        const int error = errno;
        throw fs::filesystem_error("cannot open the DRM class directory", drm_dir,
                                   std::error_code(error, std::generic_category()));
    }
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing.get());
        if (entry == nullptr) {
            const int error = errno;
            if (error != 0) {
                throw fs::filesystem_error("cannot read the DRM class directory", drm_dir,
                                           std::error_code(error, std::generic_category()));
            }
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const fs::path path = drm_dir / name;
        // Card entries are links into the device tree; a dangling one is skipped.
        const bool is_directory = entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK
                                      ? entry->d_type == DT_DIR
                                      : fs::is_directory(fs::status(path));
        if (!is_directory || !is_card_name(name)) {
            continue;
        }
        const fs::path device_dir = path / "device";
        const std::uint64_t vendor_id = read_hex_u64(device_dir / "vendor").value_or(0);
        const std::uint64_t device_id = read_hex_u64(device_dir / "device").value_or(0);
        if (vendor_id == 0) {
            continue;
        }
        cards.push_back(make_candidate(vendor_id, device_id, device_dir));
    }
    return cards;
}
