#include "probe/gpu/gpu_select.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "probe/file_text.hpp"
#include "probe/gpu/card_files.hpp"
#include "probe/gpu/card_memory.hpp"
#include "probe/gpu/card_identity.hpp"
#include "probe/gpu/kfd_topology.hpp"
#include "probe/gpu/pci_place.hpp"
#include "probe/gpu/drm.hpp"
#include "probe/gpu/nvidia_driver.hpp"
#include "probe/gpu/nvml.hpp"

namespace {

constexpr std::uint64_t kDiscreteBonus = 1'000'000'000;
// Below the discrete bonus, so memory never lifts an integrated card over a discrete one.
constexpr std::uint64_t kMemoryCap = 999'000'000;
constexpr std::uint64_t kArcBonus = 2'000;

std::uint64_t vendor_bonus(std::uint64_t vendor_id) {
    switch (vendor_id) {
        case kVendorNvidia: return 10'000;
        case kVendorAmd: return 5'000;
        case kVendorIntel: return 1'000;
        default: return 0;
    }
}

}  // namespace

std::uint64_t candidate_score(const GpuCandidate& candidate) {
    return (candidate.discrete ? kDiscreteBonus : 0) +
           std::min(candidate.memory_bytes, kMemoryCap) + vendor_bonus(candidate.vendor_id) +
           (candidate.intel_arc ? kArcBonus : 0);
}

std::optional<std::size_t> choose_gpu(const std::vector<GpuCandidate>& candidates, HwFacts& facts,
                                      const CardFilter& usable) {
    // The score caps memory, so two large cards of one vendor tie: the larger card then
    // wins, and only a tie of both goes to the earlier card (a later card must rank above).
    const GpuCandidate* chosen = nullptr;
    for (const GpuCandidate& candidate : candidates) {
        // A card without a vendor (the inventory's platform cards) never carries the facts,
        // nor one NVIDIA's driver excludes.
        if (candidate.vendor_id == 0 || candidate.excluded || (usable && !usable(candidate))) {
            continue;
        }
        if (chosen == nullptr || std::make_pair(candidate_score(*chosen), chosen->memory_bytes) <
                                     std::make_pair(candidate_score(candidate), candidate.memory_bytes)) {
            chosen = &candidate;
        }
    }
    if (chosen == nullptr) {
        return std::nullopt;
    }
    const GpuCandidate& best = *chosen;
    facts.is_intel_arc = best.intel_arc && best.vendor_id == kVendorIntel;
    if (best.discrete) {
        facts.gpu_kind = GpuKind::Discrete;
        facts.has_discrete_gpu = true;
        facts.vram_bytes = best.memory_bytes;
    } else {
        facts.gpu_kind = GpuKind::Integrated;
    }
    return static_cast<std::size_t>(chosen - candidates.data());
}

namespace {

bool has_nvidia(const std::vector<GpuCandidate>& candidates) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [](const GpuCandidate& c) { return c.vendor_id == kVendorNvidia; });
}

// The tier's rule for NVIDIA memory: its devices are not matched to DRM cards, and
// every NVIDIA card gets the largest total.
void give_nvidia_memory(std::vector<GpuCandidate>& candidates, std::uint64_t memory) {
    if (memory == 0) return;
    for (GpuCandidate& candidate : candidates) {
        if (candidate.vendor_id == kVendorNvidia) {
            candidate.discrete = true;
            candidate.memory_bytes = std::max(candidate.memory_bytes, memory);
        }
    }
}

// The driver's GPUs after the DRM cards.
void add_driver_gpus(std::vector<GpuCandidate>& candidates, const GpuSources& sources,
                     std::vector<CardRecord>* cards) {
    std::vector<GpuCandidate> found =
        enumerate_driver_gpus(sources.nvidia_driver_dir, sources.nvidia_gpus_dir, candidates, cards);
    candidates.insert(candidates.end(), found.begin(), found.end());
}

// Whether WSL's GPU node is there: one stat on any other host.
bool has_dxg(const GpuSources& sources) {
    const int saved_errno = errno;
    struct stat info {};
    const bool found = ::stat(sources.dxg_node, &info) == 0;
    errno = saved_errno;
    return found;
}

// The library's devices behind /dev/dxg that no card already found is: each a GPU of the
// Windows host, named after the library's index, with the library's memory and identity.
void add_dxg_gpus(std::vector<GpuCandidate>& candidates, const std::vector<NvmlDevice>& devices,
                  std::vector<CardRecord>* cards) {
    for (std::size_t index = 0; index < devices.size(); ++index) {
        const NvmlDevice& device = devices[index];
        const std::optional<PciAddress> address =
            device.pci_bus_id ? parse_pci_address(*device.pci_bus_id) : std::nullopt;
        const bool listed = address && std::any_of(candidates.begin(), candidates.end(), [&](const GpuCandidate& c) {
                                return c.pci_address == address;
                            });
        if (listed) continue;
        GpuCandidate& candidate = candidates.emplace_back(kVendorNvidia, 0, true, false, device.memory_bytes.value_or(0));
        candidate.pci_address = address;
        if (cards == nullptr) continue;
        CardRecord& card = cards->emplace_back();
        card.name = "nvml" + std::to_string(index);
        card.found_by = FoundBy::Dxg;
        card.vendor_id = kVendorNvidia;
        card.discrete = true;
        card.pci_bus_id = device.pci_bus_id;
        if (device.uuid && is_gpu_uuid(*device.uuid)) card.uuid = device.uuid;
        card.minor = device.minor;
        give_nvml_memory(card, device);
    }
}

// The vendor's own memory files of Intel's cards, with the dmem controller's capacity
// read once when there is one.
void read_intel_cards(std::vector<CardRecord>& cards, const GpuSources& sources) {
    std::optional<std::string> capacity;
    for (CardRecord& card : cards) {
        if (card.vendor_id != kVendorIntel) continue;
        if (!capacity) {
            const int saved_errno = errno;
            const FileText file = read_whole_file(sources.dmem_capacity, 1 << 20);
            capacity = file.state == FileState::Limit ? file.text : std::string();
            errno = saved_errno;
        }
        std::string card_dir = sources.drm_dir;
        if (!card_dir.empty() && card_dir.back() != '/') card_dir += '/';
        read_intel_memory(card, card_dir + card.name + "/", *capacity);
    }
}

// Each card's device link: its DRM card's `device`, or its entry in NVIDIA's driver list.
std::vector<std::string> device_links(const std::vector<CardRecord>& cards, const GpuSources& sources) {
    std::vector<std::string> links;
    links.reserve(cards.size());
    for (const CardRecord& card : cards) {
        if (card.found_by == FoundBy::Pci) {
            links.push_back(std::string(sources.nvidia_driver_dir) + "/" + card.pci_bus_id.value_or(""));
        } else {
            std::string link = sources.drm_dir;
            if (!link.empty() && link.back() != '/') link += '/';
            links.push_back(link + card.name + "/device");
        }
    }
    return links;
}

// Where each card sits and what it is.
void place_and_identify(std::vector<CardRecord>& cards, const GpuSources& sources) {
    const std::vector<std::string> links = device_links(cards, sources);
    bool has_amd = false;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        cards[i].placement = read_pci_placement(links[i]);
        has_amd = has_amd || cards[i].vendor_id == kVendorAmd;
    }
    const KfdTopology kfd = has_amd ? read_kfd_topology(sources.kfd_topology_dir) : KfdTopology{};
    read_card_identity(cards, links, sources.module_dir, kfd);
}

}  // namespace

std::vector<GpuCandidate> graphics_candidates(const GpuSources& sources) {
    std::vector<GpuCandidate> candidates = enumerate_drm_adapters(sources.drm_dir);
    add_driver_gpus(candidates, sources, nullptr);
    if (has_dxg(sources)) {
        // The devices' bus ids tell the library's GPUs from the cards already found.
        const std::vector<NvmlDevice> devices = query_nvml_devices(sources.nvml_library);
        add_dxg_gpus(candidates, devices, nullptr);
        give_nvidia_memory(candidates, largest_memory(devices));
    } else if (has_nvidia(candidates)) {
        give_nvidia_memory(candidates, query_nvml_memory(sources.nvml_library));
    }
    return candidates;
}

std::vector<GpuCandidate> inventory_candidates(const GpuSources& sources, std::vector<CardRecord>& cards) {
    std::vector<GpuCandidate> candidates = enumerate_drm_adapters(sources.drm_dir, &cards);
    add_driver_gpus(candidates, sources, &cards);
    read_intel_cards(cards, sources);
    const bool dxg = has_dxg(sources);
    if (dxg || has_nvidia(candidates)) {
        read_nvidia_information(cards, sources.nvidia_gpus_dir);
        const std::vector<NvmlDevice> devices = query_nvml_devices(sources.nvml_library);
        if (dxg) add_dxg_gpus(candidates, devices, &cards);
        give_nvidia_memory(candidates, largest_memory(devices));
        match_nvml_devices(cards, devices);
        name_driver_gpus(cards);
    }
    place_and_identify(cards, sources);
    return candidates;
}

void mark_chosen(std::vector<CardRecord>& cards, std::optional<std::size_t> chosen) {
    for (std::size_t i = 0; i < cards.size(); ++i) cards[i].chosen = chosen == i;
}

void probe_graphics(HwFacts& facts, const GpuSources& sources) {
    choose_gpu(graphics_candidates(sources), facts);
}
