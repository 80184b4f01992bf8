#include "probe/access/cards.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "probe/access/device_node.hpp"
#include "probe/access/mig_access.hpp"
#include "probe/file_text.hpp"
#include "probe/gpu/gpu_candidate.hpp"
#include "probe/access/rocm_visibility.hpp"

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
// A GPU of WSL's /dev/dxg is NVIDIA's library's and CUDA's, as on a native host.
bool of_nvidia_driver(const CardRecord& card) {
    return card.found_by == FoundBy::Pci || card.found_by == FoundBy::Dxg ||
           card.driver == std::string_view(kNvidiaDriver);
}

// A GPU behind WSL's /dev/dxg: the dxgkrnl module's misc character device, which CUDA
// and the library open for reading and writing; it has no node of its own.
void judge_dxg_node(CardRecord& card, const AccessSources& sources) {
    const std::string node = sources.dev_dir + "/dxg";
    struct stat info {};
    card.usable = ::stat(node.c_str(), &info) == 0 && S_ISCHR(info.st_mode) &&
                  sources.access_at(AT_FDCWD, node.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
    card.unusable_reason =
        *card.usable ? std::string() : std::string(kNoDeviceNode) + " this process may read and write (" + node + ")";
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
    if (card.found_by == FoundBy::Dxg) {
        judge_dxg_node(card, sources);
    } else if (of_nvidia_driver(card)) {
        judge_nvidia_nodes(card, sources);
    } else {
        judge_drm_nodes(card, drm_dir, sources);
    }
    errno = saved_errno;
}

void judge_gpus_of_unknown_minor(std::vector<CardRecord>& cards, const AccessSources& sources) {
    const int saved_errno = errno;
    std::vector<std::uint32_t> claimed;
    bool unnumbered = false;
    for (const CardRecord& card : cards) {
        if (card.minor) claimed.push_back(*card.minor);
        unnumbered = unnumbered || (of_nvidia_driver(card) && !card.minor && !card.excluded);
    }
    const std::string control = sources.dev_dir + "/nvidiactl";
    if (!unnumbered || !node_usable(control, makedev(kNvidiaMajor, kNvidiaControlMinor), sources)) {
        errno = saved_errno;
        return;
    }
    std::optional<std::string> unclaimed;
    std::error_code error;
    for (std::filesystem::directory_iterator it(sources.dev_dir, error), end; !error && it != end && !unclaimed;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, 6, "nvidia") != 0) continue;
        const std::optional<std::uint64_t> minor = parse_decimal(std::string_view(name).substr(6));
        if (!minor || *minor >= kNvidiaControlMinor) continue;
        const auto number = static_cast<std::uint32_t>(*minor);
        if (std::find(claimed.begin(), claimed.end(), number) != claimed.end()) continue;
        if (node_usable(it->path().string(), makedev(kNvidiaMajor, number), sources)) unclaimed = it->path().string();
    }
    for (CardRecord& card : cards) {
        if (!unclaimed || !of_nvidia_driver(card) || card.minor || card.excluded) continue;
        card.usable.reset();
        card.unusable_reason = "the card's device minor is not known, and " + *unclaimed +
                               ", which no other GPU's minor names, may be its node";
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
    for (const MigRecord& device : card.mig) {
        identity.mig.push_back({device.uuid.value_or(""), device.gpu_instance_id, device.usable});
    }
    return identity;
}

// The driver's version, read only where it decides something: a GPU in MIG mode.
CudaMigRule cuda_mig_rule(const std::vector<CardRecord>& cards, const AccessSources& sources) {
    CudaMigRule rule;
    const bool mig = std::any_of(cards.begin(), cards.end(), [](const CardRecord& card) { return card.mig_mode == true; });
    if (!mig) return rule;
    const NvidiaVersionRead read = read_nvidia_version(sources.nvidia_version);
    if (read.version) {
        rule.enumeration = mig_enumeration(*read.version);
    } else {
        rule.why_unknown = "the driver's version is not known (" + read.why_unknown + ")";
    }
    return rule;
}

// A GPU in MIG mode runs CUDA only on its MIG devices: with none this process may use, it
// is not usable, and with none known usable but one unknown, its use is unknown.
void judge_by_mig_devices(CardRecord& card) {
    if (card.usable != true || card.mig_mode != true) return;
    const MigRecord* unknown = nullptr;
    for (const MigRecord& device : card.mig) {
        if (device.usable == true) return;
        if (!device.usable && unknown == nullptr) unknown = &device;
    }
    if (unknown != nullptr) {
        card.usable.reset();
        card.unusable_reason = "no MIG device of this GPU known usable: " + unknown->unusable_reason;
        return;
    }
    card.usable = false;
    card.unusable_reason = card.mig.empty() ? "in MIG mode with no MIG device"
                                            : "no MIG device of this GPU that this process may use";
}

// ROCm's id of an AMD card: the unique_id of its KFD node, matched by render minor.
std::optional<std::string> kfd_uuid_of(const CardRecord& card, const KfdTopology& kfd) {
    if (!card.render_minor) return std::nullopt;
    for (const KfdGpuNode& node : kfd.gpus) {
        if (node.render_minor == static_cast<long>(*card.render_minor) && node.unique_id != 0) {
            return rocm_uuid(node.unique_id);
        }
    }
    return std::nullopt;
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
    const std::vector<CardVisibility> answers =
        card_visibility(identities, variables, kfd, cuda_mig_rule(cards, sources));
    for (std::size_t i = 0; i < cards.size() && i < answers.size(); ++i) {
        CardRecord& card = cards[i];
        card.runtime_index = answers[i].runtime_index;
        if (card.vendor_id == kVendorAmd) card.rocm_uuid = kfd_uuid_of(card, kfd);
        // A card no node opens stays as its nodes left it, whatever the variables say.
        if (card.usable == true && answers[i].state != Visibility::Visible) {
            if (answers[i].state == Visibility::Hidden) {
                card.usable = false;
            } else {
                card.usable.reset();
            }
            card.unusable_reason = answers[i].reason;
        }
        // A MIG device keeps no more than its GPU, and CUDA's enumeration decides each.
        for (std::size_t j = 0; j < card.mig.size(); ++j) {
            MigRecord& device = card.mig[j];
            const CardVisibility::Mig* answer = j < answers[i].mig.size() ? &answers[i].mig[j] : nullptr;
            // What hides a device decides even where its nodes left its use unknown.
            const bool hidden = answer != nullptr && answer->state == Visibility::Hidden;
            if (device.usable == false || (!device.usable && !hidden)) continue;
            if (hidden) {
                device.usable = false;
                device.unusable_reason = answer->reason;
            } else if (card.usable != true) {
                device.usable = card.usable;
                device.unusable_reason = card.unusable_reason;
            } else if (answer != nullptr && answer->state == Visibility::Unknown) {
                device.usable.reset();
                device.unusable_reason = answer->reason;
            }
        }
        // The MIG devices CUDA enumerates keep its number for them.
        for (std::size_t j = 0; j < card.mig.size() && j < answers[i].mig.size(); ++j) {
            if (answers[i].mig[j].state == Visibility::Visible && card.mig[j].usable != false) {
                card.mig[j].runtime_index = answers[i].mig[j].runtime_index;
            }
        }
        judge_by_mig_devices(card);
    }
    errno = saved_errno;
}

std::string mig_device_name(const CardRecord& card, std::size_t device) {
    const MigRecord& mig = card.mig[device];
    if (mig.uuid) return card.name + "/" + *mig.uuid;
    if (mig.gpu_instance_id && mig.compute_instance_id) {
        return card.name + "/gi" + std::to_string(*mig.gpu_instance_id) + "/ci" + std::to_string(*mig.compute_instance_id);
    }
    return card.name + "/mig" + std::to_string(device);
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
            // A GPU in MIG mode is used through its MIG devices. Each GPU instance has its own
            // memory, which all its compute instances share: counted once.
            std::vector<std::uint32_t> instances;
            for (std::size_t j = 0; j < card.mig.size(); ++j) {
                const MigRecord& device = card.mig[j];
                if (!device.usable) out.unknown_cards.push_back(mig_device_name(card, j));
                if (device.usable != true) continue;
                if (device.gpu_instance_id) {
                    const std::uint32_t gi = *device.gpu_instance_id;
                    if (std::find(instances.begin(), instances.end(), gi) != instances.end()) continue;
                    instances.push_back(gi);
                }
                out.usable_vram_bytes += device.memory_bytes.value_or(0);
            }
        } else if (card.discrete) {
            // A card held to a dmem limit offers at most that.
            out.usable_vram_bytes += std::min(card.memory_bytes.value_or(0),
                                              card.dmem_max_bytes.value_or(card.memory_bytes.value_or(0)));
        }
    }
    return out;
}

void judge_access(std::vector<CardRecord>& cards, const std::string& drm_dir, const AccessSources& sources) {
    for (CardRecord& card : cards) judge_card_nodes(card, drm_dir, sources);
    judge_gpus_of_unknown_minor(cards, sources);
    for (CardRecord& card : cards) judge_mig_devices(card, sources);
    apply_visibility(cards, sources);
}
