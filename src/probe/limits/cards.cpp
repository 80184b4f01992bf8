#include "probe/limits/cards.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "probe/file_text.hpp"
#include "probe/gpu_candidate.hpp"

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

// A DRM node whose numbers are in the sysfs file `dev_file`.
bool dri_node_usable(const std::string& dev_file, const std::string& node, const LimitSources& sources) {
    const FileText dev = read_limit_file(dev_file);
    if (dev.state != FileState::Limit) return false;
    const std::optional<dev_t> wanted = parse_dev(dev.text);
    return wanted && node_usable(node, *wanted, sources);
}

}  // namespace

void judge_card_nodes(CardRecord& card, const std::string& drm_dir, const LimitSources& sources) {
    if (card.excluded) {
        card.usable = false;
        card.unusable_reason = kExcludedByDriver;
        return;
    }
    const int saved_errno = errno;
    std::string card_dir = drm_dir;
    if (!card_dir.empty() && card_dir.back() != '/') card_dir += '/';
    card_dir += card.name;
    const std::string dri = sources.dev_dir + "/dri/";
    // A GPU of NVIDIA's driver list has no DRM card: its node is /dev/nvidia<minor> alone.
    const bool drm = card.found_by == FoundBy::Drm;
    std::string tried = drm ? dri + card.name : std::string();
    bool usable = drm && dri_node_usable(card_dir + "/dev", tried, sources);
    if (!usable && card.render_node) {
        const std::string node = dri + *card.render_node;
        usable = dri_node_usable(card_dir + "/device/drm/" + *card.render_node + "/dev", node, sources);
        tried += ", " + node;
    }
    if (!usable && card.vendor_id == kVendorNvidia && card.minor) {
        const std::string node = sources.dev_dir + "/nvidia" + std::to_string(*card.minor);
        usable = node_usable(node, makedev(kNvidiaMajor, *card.minor), sources);
        tried += (tried.empty() ? "" : ", ") + node;
    }
    if (tried.empty()) tried = "no minor known for " + sources.dev_dir + "/nvidia<minor>";
    card.usable = usable;
    card.unusable_reason =
        usable ? std::string() : std::string(kNoDeviceNode) + " this process may read and write (" + tried + ")";
    errno = saved_errno;
}

void apply_visibility(std::vector<CardRecord>& cards, const LimitSources& sources) {
    const int saved_errno = errno;
    std::vector<CardIdentity> identities;
    identities.reserve(cards.size());
    bool has_amd = false;
    for (const CardRecord& card : cards) {
        CardIdentity& identity = identities.emplace_back();
        identity.name = card.name;
        identity.pci_bus_id = card.pci_bus_id.value_or("");
        identity.vendor_id = card.vendor_id;
        identity.device_id = card.device_id;
        identity.nvidia_uuid = card.uuid.value_or("");
        identity.render_minor = card.render_minor ? static_cast<long>(*card.render_minor) : -1;
        if (card.vendor_id == kVendorNvidia) identity.mig_mode = card.mig_mode;
        for (const MigRecord& device : card.mig) identity.mig_uuids.push_back(device.uuid.value_or(""));
        has_amd = has_amd || card.vendor_id == kVendorAmd;
    }
    const KfdTopology kfd = has_amd ? read_kfd_topology(sources.kfd_nodes_dir) : KfdTopology{};
    const VisibilityVariables variables = sources.visibility_variables();
    const std::vector<CardVisibility> answers = card_visibility(identities, variables, kfd);
    // A list of GPUs that names one in MIG mode leaves open which of its MIG devices CUDA gives.
    const bool gpus_listed = variables.cuda_visible_devices && !variables.cuda_visible_devices->empty() &&
                             variables.cuda_visible_devices->find("MIG-") == std::string::npos;
    for (std::size_t i = 0; i < cards.size() && i < answers.size(); ++i) {
        CardRecord& card = cards[i];
        const bool was_usable = card.usable == true;
        if (was_usable && answers[i].state != Visibility::Visible) {
            if (answers[i].state == Visibility::Hidden) {
                card.usable = false;
            } else {
                card.usable.reset();
            }
            card.unusable_reason = answers[i].reason;
        }
        // A MIG device keeps no more than its GPU, and a list of MIG devices decides each.
        for (std::size_t j = 0; j < card.mig.size(); ++j) {
            MigRecord& device = card.mig[j];
            // What hides a device decides even where its nodes left its use unknown.
            const bool hidden = j < answers[i].mig.size() && answers[i].mig[j].state == Visibility::Hidden;
            if (device.usable == false || (!device.usable && !hidden)) continue;
            if (card.usable != true) {
                device.usable = card.usable;
                device.unusable_reason = card.unusable_reason;
            } else if (gpus_listed) {
                device.usable.reset();
                device.unusable_reason = "CUDA_VISIBLE_DEVICES names the GPU, not one of its MIG devices: which "
                                         "MIG device CUDA then gives is left open";
            } else if (j < answers[i].mig.size() && answers[i].mig[j].state != Visibility::Visible) {
                if (answers[i].mig[j].state == Visibility::Hidden) {
                    device.usable = false;
                } else {
                    device.usable.reset();
                }
                device.unusable_reason = answers[i].mig[j].reason;
            }
        }
    }
    errno = saved_errno;
}

CardTotals card_totals(const std::vector<CardRecord>& cards) {
    CardTotals out;
    for (const CardRecord& card : cards) {
        if (!card.usable) {
            out.unknown_cards.push_back(card.name);
        } else if (*card.usable) {
            ++out.usable_cards;
            if (card.mig_mode == true) {
                // A GPU in MIG mode is used through its MIG devices, each with its own memory.
                for (const MigRecord& device : card.mig) {
                    if (device.usable == true) out.usable_vram_bytes += device.memory_bytes.value_or(0);
                }
            } else if (card.discrete) {
                out.usable_vram_bytes += card.memory_bytes.value_or(0);
            }
        }
    }
    return out;
}
