#include "probe/gpu/card_identity.hpp"

#include "probe/file_text.hpp"
#include "probe/gpu/gpu_candidate.hpp"

std::optional<std::string> gfx_target_name(std::uint64_t gfx_target_version) {
    if (gfx_target_version == 0 || gfx_target_version > 999999) return std::nullopt;
    const std::uint64_t major = gfx_target_version / 10000;
    const std::uint64_t minor = gfx_target_version / 100 % 100;
    const std::uint64_t stepping = gfx_target_version % 100;
    if (major == 0 || minor > 9 || stepping > 15) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    return "gfx" + std::to_string(major) + kHex[minor] + kHex[stepping];
}

std::optional<std::string> nvidia_architecture_name(std::uint32_t architecture) {
    // NVML_DEVICE_ARCH_KEPLER (2) to NVML_DEVICE_ARCH_T23X (11), in nvml.h's order.
    static constexpr const char* kNames[] = {"kepler", "maxwell", "pascal", "volta", "turing",
                                             "ampere", "ada",     "hopper", "blackwell", "orin"};
    if (architecture < 2 || architecture - 2 >= std::size(kNames)) return std::nullopt;
    return std::string(kNames[architecture - 2]);
}

std::optional<std::string> cuda_version_text(std::int32_t version) {
    if (version <= 0) return std::nullopt;
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

std::optional<std::string> read_module_version(const char* module_dir, const std::string& module) {
    if (module.empty() || module.find('/') != std::string::npos || module == "." || module == "..") {
        return std::nullopt;
    }
    FileText file = read_line_file(std::string(module_dir) + "/" + module + "/version");
    if (file.state != FileState::Limit) return std::nullopt;
    return std::move(file.text);
}

void read_card_identity(std::vector<CardRecord>& cards, const std::vector<std::string>& device_links,
                        const char* module_dir, const KfdTopology& kfd) {
    for (std::size_t i = 0; i < cards.size() && i < device_links.size(); ++i) {
        CardRecord& card = cards[i];
        // The library's answer, where it gave one, is the driver it talks to.
        if (card.driver && !card.driver_version) card.driver_version = read_module_version(module_dir, *card.driver);
        if (card.vendor_id != kVendorAmd) continue;
        // amdgpu_device.c: the board's FRU product name, empty on boards without one.
        if (!card.product_name) {
            FileText name = read_limit_file(device_links[i] + "/product_name");
            if (name.state == FileState::Limit && !name.text.empty()) card.product_name = std::move(name.text);
        }
        if (!card.render_minor) continue;
        for (const KfdGpuNode& node : kfd.gpus) {
            if (node.render_minor == static_cast<long>(*card.render_minor)) {
                card.gfx_target = gfx_target_name(node.gfx_target_version);
                break;
            }
        }
    }
}
