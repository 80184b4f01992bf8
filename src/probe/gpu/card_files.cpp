#include "probe/gpu/card_files.hpp"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "probe/file_text.hpp"
#include "probe/gpu/card_memory.hpp"
#include "probe/gpu/card_identity.hpp"
#include "probe/gpu/gpu_candidate.hpp"
#include "probe/text_fields.hpp"
#include "probe/readers.hpp"

const char* memory_source_name(MemorySource source) {
    switch (source) {
        case MemorySource::Nvml: return "nvml";
        case MemorySource::Sysfs: return "sysfs";
        case MemorySource::Dmem: return "dmem";
        case MemorySource::None: break;
    }
    return nullptr;
}

const char* found_by_name(FoundBy found_by) {
    switch (found_by) {
        case FoundBy::Pci: return "pci";
        case FoundBy::Dxg: return "dxg";
        case FoundBy::Drm: break;
    }
    return "drm";
}

namespace {

std::optional<std::uint32_t> parse_hex_field(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

// The last component of a path.
std::string_view base_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A link's target, as written; empty when it is no link or cannot be read.
std::string link_target(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t size = ::readlink(path.c_str(), target, sizeof target);
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof target) return {};
    return std::string(target, static_cast<std::size_t>(size));
}

struct ListingCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The render node among the card's device's DRM entries ("renderD128"), if any.
void find_render_node(CardRecord& card, const std::string& drm_entries) {
    const std::unique_ptr<DIR, ListingCloser> listing(::opendir(drm_entries.c_str()));
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name.size() <= 7 || name.substr(0, 7) != "renderD") continue;
        const std::optional<std::uint64_t> minor = parse_decimal(name.substr(7));
        if (!minor || *minor > 0xfffff) continue;
        card.render_node = std::string(name);
        card.render_minor = static_cast<std::uint32_t>(*minor);
        return;
    }
}

bool same_function(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return false;
    const std::optional<PciAddress> left = parse_pci_address(*a);
    return left && left == parse_pci_address(*b);
}

}  // namespace

void give_nvml_memory(CardRecord& card, const NvmlDevice& device) {
    if (device.memory_bytes) {
        card.memory_bytes = device.memory_bytes;
        card.memory_source = MemorySource::Nvml;
        card.memory_used_bytes = device.memory_used_bytes;
        card.memory_kind = MemoryKind::Dedicated;
        card.memory_kind_source = "nvml";
        return;
    }
    if (!device.memory_status) return;
    // nvml.h: "On certain SOC platforms, the integrated GPU (iGPU) does not use a
    // dedicated framebuffer but instead shares memory with the system", and answers
    // NOT_SUPPORTED for the memory; ATS addressing is the library's statement that the
    // GPU shares the host's page tables.
    if (*device.memory_status == kNvmlNotSupported && device.addressing_mode == kNvmlAddressingAts) {
        card.memory_kind = MemoryKind::Unified;
        card.memory_kind_source = "nvml addressing mode ATS";
        card.memory_unknown_reason = "no framebuffer of its own (nvmlDeviceGetMemoryInfo: NOT_SUPPORTED)";
        return;
    }
    card.memory_unknown_reason = *device.memory_status == kNvmlNotSupported
                                     ? "nvmlDeviceGetMemoryInfo: NOT_SUPPORTED, and no unified addressing stated"
                                     : "nvmlDeviceGetMemoryInfo failed (status " +
                                           std::to_string(*device.memory_status) + ")";
}

// The link's last component when it is an address, else the nearest address among the
// resolved path's components.
std::optional<std::string> pci_function(const std::string& device_link) {
    const std::string target = link_target(device_link);
    if (target.empty()) return std::nullopt;
    if (parse_pci_address(base_name(target))) return std::string(base_name(target));
    const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(device_link.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    std::string_view path = resolved.get();
    while (!path.empty()) {
        const std::string_view component = base_name(path);
        if (parse_pci_address(component)) return std::string(component);
        path.remove_suffix(std::min(path.size(), component.size() + 1));
    }
    return std::nullopt;
}

std::optional<PciAddress> parse_pci_address(std::string_view text) {
    const std::size_t dot = text.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::vector<std::string_view> fields = split(text.substr(0, dot), ':');
    if (fields.size() != 3) return std::nullopt;
    PciAddress out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::optional<std::uint32_t> value = parse_hex_field(fields[i]);
        if (!value) return std::nullopt;
        out[i] = *value;
    }
    const std::optional<std::uint32_t> function = parse_hex_field(text.substr(dot + 1));
    if (!function || *function > 7) return std::nullopt;
    out[3] = *function;
    return out;
}

std::optional<std::string> bound_driver(const std::string& driver_link) {
    const std::string driver = link_target(driver_link);
    if (driver.empty() || base_name(driver).empty()) return std::nullopt;
    return std::string(base_name(driver));
}

void read_card_files(CardRecord& card, std::string& device_dir) {
    const int saved_errno = errno;
    const std::size_t start = device_dir.size();
    // The link itself: "<card>/device", without the separator.
    device_dir.resize(start - 1);
    card.pci_bus_id = pci_function(device_dir);
    device_dir += "/driver";
    card.driver = bound_driver(device_dir);
    device_dir.resize(start);
    device_dir += "drm";
    find_render_node(card, device_dir);
    device_dir.resize(start);
    if (card.memory_source == MemorySource::Sysfs) {
        device_dir += "mem_info_vram_used";
        const FileText used = read_limit_file(device_dir);
        if (used.state == FileState::Limit) card.memory_used_bytes = parse_decimal(used.text);
        device_dir.resize(start);
    }
    if (card.vendor_id == kVendorAmd) read_amd_memory(card, device_dir);
    errno = saved_errno;
}

bool is_gpu_uuid(std::string_view text) {
    return text.size() > 4 && text.substr(0, 4) == "GPU-" && text.find('?') == std::string_view::npos;
}

NvidiaInformation parse_nvidia_information(std::string_view text) {
    NvidiaInformation out;
    for_each_line(text, [&out](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view key = trim_view(line.substr(0, colon));
        const std::string_view value = trim_view(line.substr(colon + 1));
        if (key == "Device Minor") {
            const std::optional<std::uint64_t> minor = parse_decimal(value);
            if (minor && *minor <= 0xfffff) out.minor = static_cast<std::uint32_t>(*minor);
        } else if (key == "GPU UUID" && is_gpu_uuid(value)) {
            out.uuid = std::string(value);
        } else if (key == "GPU Excluded") {
            out.excluded = value == "Yes";
        } else if (key == "Model" && !value.empty()) {
            out.model = std::string(value);
        }
    });
    return out;
}

// The driver's information file is a dozen lines.
constexpr std::size_t kMaxInformationBytes = 64 * 1024;

NvidiaInformation read_nvidia_information_file(const char* nvidia_gpus_dir, const std::string& bus_id) {
    const FileText information =
        read_whole_file(std::string(nvidia_gpus_dir) + "/" + bus_id + "/information", kMaxInformationBytes);
    if (information.state != FileState::Limit) return {};
    return parse_nvidia_information(information.text);
}

void read_nvidia_information(std::vector<CardRecord>& cards, const char* nvidia_gpus_dir) {
    for (CardRecord& card : cards) {
        if (card.vendor_id != kVendorNvidia || !card.pci_bus_id || card.found_by != FoundBy::Drm) continue;
        NvidiaInformation parsed = read_nvidia_information_file(nvidia_gpus_dir, *card.pci_bus_id);
        card.minor = parsed.minor;
        card.uuid = std::move(parsed.uuid);
        card.product_name = std::move(parsed.model);
    }
}

void match_nvml_devices(std::vector<CardRecord>& cards, const std::vector<NvmlDevice>& devices) {
    for (CardRecord& card : cards) {
        if (card.vendor_id != kVendorNvidia) continue;
        for (const NvmlDevice& device : devices) {
            if (!same_function(card.pci_bus_id, device.pci_bus_id)) continue;
            give_nvml_memory(card, device);
            // The library's UUID is the GPU's own once it has been initialised, which it
            // does to answer; the driver's file may still show its placeholder.
            if (device.uuid && is_gpu_uuid(*device.uuid)) card.uuid = device.uuid;
            if (!card.minor) card.minor = device.minor;
            card.mig_mode = device.mig_mode;
            card.mig.clear();
            for (const NvmlMigDevice& slice : device.mig) {
                MigRecord& record = card.mig.emplace_back();
                record.uuid = slice.uuid;
                record.gpu_instance_id = slice.gpu_instance_id;
                record.compute_instance_id = slice.compute_instance_id;
                record.profile = slice.profile;
                record.memory_bytes = slice.memory_bytes;
                record.memory_used_bytes = slice.memory_used_bytes;
            }
            if (device.name) card.product_name = device.name;
            card.compute_capability = device.compute_capability;
            card.architecture = device.architecture ? nvidia_architecture_name(*device.architecture) : std::nullopt;
            card.cuda_version = device.cuda_driver_version ? cuda_version_text(*device.cuda_driver_version) : std::nullopt;
            card.driver_version = device.driver_version;
            break;
        }
    }
}
