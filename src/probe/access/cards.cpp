#include "probe/access/cards.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "probe/access/device_node.hpp"
#include "probe/file_text.hpp"
#include "probe/gpu/gpu_candidate.hpp"

namespace {

// A DRM node whose numbers are in the sysfs file `dev_file`.
bool dri_node_usable(const std::string& dev_file, const std::string& node, const AccessSources& sources) {
    const FileText dev = read_limit_file(dev_file);
    if (dev.state != FileState::Limit) return false;
    const std::optional<dev_t> wanted = parse_dev(dev.text);
    return wanted && node_usable(node, *wanted, sources);
}

// A GPU found through NVIDIA's driver list is bound to it, whatever its `driver` link
// could be read as.
bool of_nvidia_driver(const CardRecord& card) {
    return card.found_by == FoundBy::Pci || card.driver == std::string_view(kNvidiaDriver);
}

// A card of NVIDIA's own driver: CUDA, the management library and the driver's graphics
// stack open /dev/nvidiactl and the GPU's /dev/nvidia<minor>, both; its DRM nodes give
// no compute.
void judge_nvidia_nodes(CardRecord& card, const AccessSources& sources) {
    const std::string control = sources.dev_dir + "/nvidiactl";
    const std::string gpu = sources.dev_dir + "/nvidia" + (card.minor ? std::to_string(*card.minor) : "<minor>");
    const bool control_open = node_usable(control, makedev(kNvidiaMajor, kNvidiaControlMinor), sources);
    const bool gpu_open = card.minor && node_usable(gpu, makedev(kNvidiaMajor, *card.minor), sources);
    card.usable = control_open && gpu_open;
    card.unusable_reason.clear();
    if (*card.usable) return;
    const std::string refused = control_open ? gpu : gpu_open ? control : control + ", " + gpu;
    card.unusable_reason = std::string(kNoDeviceNode) + " this process may read and write (" + refused + ")";
    if (!card.minor) {
        card.unusable_reason += ": the card's device minor is not known";
    } else if (control_open || gpu_open) {
        card.unusable_reason += ": a card of the nvidia driver needs both " + control + " and " + gpu;
    }
}

// Any other driver's card: one of its DRM nodes, the primary or the render node.
void judge_drm_nodes(CardRecord& card, const std::string& drm_dir, const AccessSources& sources) {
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
    card.usable = usable;
    card.unusable_reason =
        usable ? std::string() : std::string(kNoDeviceNode) + " this process may read and write (" + tried + ")";
}

}  // namespace

void judge_card_nodes(CardRecord& card, const std::string& drm_dir, const AccessSources& sources) {
    if (card.excluded) {
        card.usable = false;
        card.unusable_reason = kExcludedByDriver;
        return;
    }
    const int saved_errno = errno;
    if (of_nvidia_driver(card)) {
        judge_nvidia_nodes(card, sources);
    } else {
        judge_drm_nodes(card, drm_dir, sources);
    }
    errno = saved_errno;
}

namespace {

// The render node of `minor` as ROCm's thunk opens it: a node it cannot open, absent or
// refused, it leaves out.
bool render_node_open(std::uint32_t minor, const AccessSources& sources) {
    return node_usable(sources.dev_dir + "/dri/renderD" + std::to_string(minor), makedev(kDrmMajor, minor), sources);
}

CardIdentity identity_of(const CardRecord& card, const AccessSources& sources) {
    CardIdentity identity;
    identity.name = card.name;
    identity.pci_bus_id = card.pci_bus_id.value_or("");
    identity.vendor_id = card.vendor_id;
    identity.device_id = card.device_id;
    identity.nvidia_uuid = card.uuid.value_or("");
    identity.render_minor = card.render_minor ? static_cast<long>(*card.render_minor) : -1;
    if (card.vendor_id == kVendorNvidia) {
        identity.runtime_may_open = of_nvidia_driver(card) && card.usable == true;
        identity.mig_mode = card.mig_mode;
    } else if (card.vendor_id == kVendorAmd) {
        identity.runtime_may_open = card.render_minor && render_node_open(*card.render_minor, sources);
    }
    for (const MigRecord& device : card.mig) identity.mig_uuids.push_back(device.uuid.value_or(""));
    return identity;
}

KfdTopology kfd_topology_as_opened(const AccessSources& sources) {
    KfdTopology kfd = read_kfd_topology(sources.kfd_nodes_dir);
    for (KfdGpuNode& node : kfd.gpus) {
        node.render_open = node.render_minor >= 0 && render_node_open(static_cast<std::uint32_t>(node.render_minor), sources);
    }
    return kfd;
}

}  // namespace

void apply_visibility(std::vector<CardRecord>& cards, const AccessSources& sources) {
    const int saved_errno = errno;
    std::vector<CardIdentity> identities;
    identities.reserve(cards.size());
    bool has_amd = false;
    for (const CardRecord& card : cards) {
        identities.push_back(identity_of(card, sources));
        has_amd = has_amd || card.vendor_id == kVendorAmd;
    }
    const KfdTopology kfd = has_amd ? kfd_topology_as_opened(sources) : KfdTopology{};
    const VisibilityVariables variables = sources.visibility_variables();
    const std::vector<CardVisibility> answers = card_visibility(identities, variables, kfd);
    // A list of GPUs that names one in MIG mode leaves open which of its MIG devices CUDA gives.
    const bool gpus_listed = variables.cuda_visible_devices && !variables.cuda_visible_devices->empty() &&
                             variables.cuda_visible_devices->find("MIG-") == std::string::npos;
    for (std::size_t i = 0; i < cards.size() && i < answers.size(); ++i) {
        CardRecord& card = cards[i];
        // A card no node opens stays as its nodes left it, whatever the variables say.
        if (card.usable == true && answers[i].state != Visibility::Visible) {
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
    // Two DRM cards of one PCI function are one device, counted once.
    std::vector<std::string> functions;
    for (const CardRecord& card : cards) {
        if (!card.usable) {
            out.unknown_cards.push_back(card.name);
            continue;
        }
        if (!*card.usable) continue;
        if (card.pci_bus_id) {
            if (std::find(functions.begin(), functions.end(), *card.pci_bus_id) != functions.end()) continue;
            functions.push_back(*card.pci_bus_id);
        }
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
    return out;
}
