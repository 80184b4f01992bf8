#include "probe/devices.hpp"

#include <algorithm>
#include <string_view>

#include "probe/access/cards.hpp"
#include "probe/gpu/gpu_candidate.hpp"
#include "probe/inventory.hpp"

namespace {

// A card's driver link may be unreadable (a container's sysfs): it then counts as its
// vendor's runtime driver, as the kernel's nodes judge it.
bool driver_is(const CardRecord& card, std::string_view driver) { return !card.driver || *card.driver == driver; }

// The kernel driver of AMD's GPUs, through which ROCm reaches them.
constexpr char kAmdDriver[] = "amdgpu";

Runtime runtime_of(const CardRecord& card) {
    if (card.vendor_id == kVendorNvidia && (card.found_by == FoundBy::Pci || driver_is(card, kNvidiaDriver))) {
        return Runtime::Cuda;
    }
    if (card.vendor_id == kVendorAmd && driver_is(card, kAmdDriver)) return Runtime::Rocm;
    return Runtime::None;
}

std::optional<std::uint64_t> free_of(const std::optional<std::uint64_t>& memory,
                                     const std::optional<std::uint64_t>& used) {
    if (!memory || !used || *used > *memory) return std::nullopt;
    return *memory - *used;
}

DeviceRecord whole_card(const CardRecord& card, std::size_t index) {
    DeviceRecord out;
    out.card = index;
    out.card_name = card.name;
    out.vendor_id = card.vendor_id;
    out.memory_bytes = device_memory_bytes(card);
    out.used_bytes = device_used_bytes(card);
    out.free_bytes = free_of(out.memory_bytes, out.used_bytes);
    out.runtime = runtime_of(card);
    out.runtime_index = card.runtime_index;
    out.id = out.runtime == Runtime::Rocm ? card.rocm_uuid : out.runtime == Runtime::Cuda ? card.uuid : std::nullopt;
    out.usable = card.usable;
    out.unusable_reason = card.unusable_reason;
    if (out.id) out.select_variable = runtime_variable(out.runtime);
    return out;
}

DeviceRecord mig_device(const CardRecord& card, std::size_t index, std::size_t slot) {
    const MigRecord& mig = card.mig[slot];
    DeviceRecord out;
    out.card = index;
    out.mig = slot;
    out.card_name = card.name;
    out.mig_uuid = mig.uuid;
    out.vendor_id = card.vendor_id;
    out.memory_bytes = mig.memory_bytes;
    out.used_bytes = mig.memory_used_bytes;
    out.free_bytes = free_of(out.memory_bytes, out.used_bytes);
    out.runtime = Runtime::Cuda;
    out.runtime_index = mig.runtime_index;
    out.id = mig.uuid;
    out.usable = mig.usable;
    out.unusable_reason = mig.unusable_reason;
    if (out.id) out.select_variable = runtime_variable(out.runtime);
    return out;
}

// A runtime's name and the variable that selects its devices, by the enum's value.
struct RuntimeNames {
    const char* name;
    const char* variable;
};
constexpr RuntimeNames kRuntimes[] = {
    {nullptr, nullptr},
    {"cuda", "CUDA_VISIBLE_DEVICES"},
    // ROCR's variable, not HIP's: it takes a device's uuid, and every ROCm program
    // (HIP, OpenCL, OpenMP) reads it.
    {"rocm", "ROCR_VISIBLE_DEVICES"},
};

// CUDA's devices first, then ROCm's, then those no runtime numbers.
int runtime_rank(Runtime runtime) { return runtime == Runtime::None ? 3 : static_cast<int>(runtime); }

}  // namespace

const char* runtime_name(Runtime runtime) { return kRuntimes[static_cast<std::size_t>(runtime)].name; }

const char* runtime_variable(Runtime runtime) { return kRuntimes[static_cast<std::size_t>(runtime)].variable; }

std::optional<std::uint64_t> device_memory_bytes(const CardRecord& card) { return card.model_memory_bytes; }

std::optional<std::uint64_t> device_used_bytes(const CardRecord& card) {
    // A unified card's memory is its carve-out or its host share, whichever is larger:
    // its use is that one's.
    if (card.memory_kind == MemoryKind::Unified && card.model_memory_bytes &&
        *card.model_memory_bytes > card.memory_bytes.value_or(0)) {
        return card.gtt_used_bytes;
    }
    return card.memory_used_bytes;
}

std::vector<DeviceRecord> devices_of(const std::vector<CardRecord>& cards) {
    std::vector<DeviceRecord> out;
    std::vector<std::string_view> functions;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const CardRecord& card = cards[i];
        if (card.pci_bus_id) {
            if (std::find(functions.begin(), functions.end(), *card.pci_bus_id) != functions.end()) continue;
            functions.push_back(*card.pci_bus_id);
        }
        if (card.vendor_id == kVendorNvidia && card.mig_mode == true) {
            for (std::size_t slot = 0; slot < card.mig.size(); ++slot) out.push_back(mig_device(card, i, slot));
        } else {
            out.push_back(whole_card(card, i));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const DeviceRecord& a, const DeviceRecord& b) {
        if (runtime_rank(a.runtime) != runtime_rank(b.runtime)) return runtime_rank(a.runtime) < runtime_rank(b.runtime);
        if (a.runtime_index.has_value() != b.runtime_index.has_value()) return a.runtime_index.has_value();
        return a.runtime_index && *a.runtime_index < *b.runtime_index;
    });
    return out;
}

std::optional<std::size_t> best_device(const std::vector<DeviceRecord>& devices, std::uint64_t min_free_bytes,
                                       bool usable_only) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const DeviceRecord& device = devices[i];
        if (!device.memory_bytes || (usable_only && device.usable != true)) continue;
        if (min_free_bytes > 0 && (!device.free_bytes || *device.free_bytes < min_free_bytes)) continue;
        if (best) {
            const DeviceRecord& held = devices[*best];
            if (*device.memory_bytes < *held.memory_bytes) continue;
            // Free memory unknown ranks below any known.
            const bool more_free = device.free_bytes && (!held.free_bytes || *device.free_bytes > *held.free_bytes);
            if (*device.memory_bytes == *held.memory_bytes && !more_free) continue;
        }
        best = i;
    }
    return best;
}

DevicesProbe read_devices(const ProbeSources& sources, const AccessSources& access_sources) {
    DevicesProbe out;
    out.cards = read_cards(sources);
    judge_access(out.cards, sources.drm_dir, access_sources);
    out.devices = devices_of(out.cards);
    return out;
}

DevicesProbe read_devices_platform() { return read_devices(ProbeSources{}, AccessSources{}); }
