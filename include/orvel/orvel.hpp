#pragma once

// liborvel's C++ interface (C++17): the probe, the classifier, the tier names, the
// detection entry points, the explanation, the view under limits, recorded facts and the
// card inventory. Every name is in namespace orvel. Failures are exceptions: orvel::Error
// (a std::runtime_error whose what() is the message the command prints after "orvel: "),
// std::bad_alloc when memory runs out. Every function may be called from any thread.
//
// The functions are inline over the C interface (orvel/orvel.h), so a program may be
// built with any C++ runtime whichever one the library was built with.

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "orvel/orvel.hpp needs C++17 or later (orvel/orvel.h is the C interface)"
#endif

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/orvel.h"

namespace orvel {

// Kind of the graphics adapter the probe chose. A record built by a caller may carry any
// value; the classifier matches only the named codes.
enum class GpuKind : std::int32_t {
    None = ORVEL_GPU_NONE,
    Integrated = ORVEL_GPU_INTEGRATED,
    Unified = ORVEL_GPU_UNIFIED,
    Discrete = ORVEL_GPU_DISCRETE,
};

// Raw hardware facts of one probe; every field's default is its "not found" value.
struct HwFacts {
    std::uint64_t ram_bytes = 0;
    std::int32_t physical_cores = 0;
    std::int32_t logical_threads = 0;
    GpuKind gpu_kind = GpuKind::None;
    std::uint64_t vram_bytes = 0;
    bool has_discrete_gpu = false;
    bool is_apple_silicon = false;
    bool is_intel_arc = false;
};

// Hardware tiers, lowest first; codes compare as the tiers do.
enum class Orvel : std::int32_t {
    Mini = ORVEL_MINI,
    User = ORVEL_USER,
    Developer = ORVEL_DEVELOPER,
    Workstation = ORVEL_WORKSTATION,
    Rig = ORVEL_RIG,
};

// A tier and the text naming the rules that chose it.
struct Classification {
    Orvel tier = Orvel::Mini;
    std::string reason;
};

// A failed call: its status and the message.
class Error : public std::runtime_error {
public:
    // The failure of a call that returned status; what() is the message.
    Error(orvel_status status, const std::string& message) : std::runtime_error(message), status_(status) {}
    // The status the call returned (ORVEL_E_...).
    orvel_status status() const noexcept { return status_; }

private:
    orvel_status status_;
};

namespace detail {

inline void check(orvel_status status) {
    if (status == ORVEL_OK) return;
    if (status == ORVEL_E_MEMORY) throw std::bad_alloc();
    std::string message(orvel_last_error(nullptr, 0), '\0');
    orvel_last_error(&message[0], message.size() + 1);
    throw Error(status, message);
}

// A facts record of the C interface from any record with HwFacts' fields, and back.
template <typename Facts = HwFacts>
orvel_facts to_c(const Facts& facts) noexcept {
    orvel_facts out{};
    out.ram_bytes = facts.ram_bytes;
    out.physical_cores = facts.physical_cores;
    out.logical_threads = facts.logical_threads;
    out.gpu_kind = static_cast<std::int32_t>(facts.gpu_kind);
    out.vram_bytes = facts.vram_bytes;
    out.has_discrete_gpu = facts.has_discrete_gpu;
    out.is_apple_silicon = facts.is_apple_silicon;
    out.is_intel_arc = facts.is_intel_arc;
    return out;
}

template <typename Facts = HwFacts>
Facts from_c(const orvel_facts& facts) noexcept {
    Facts out;
    out.ram_bytes = facts.ram_bytes;
    out.physical_cores = facts.physical_cores;
    out.logical_threads = facts.logical_threads;
    out.gpu_kind = static_cast<decltype(out.gpu_kind)>(facts.gpu_kind);
    out.vram_bytes = facts.vram_bytes;
    out.has_discrete_gpu = facts.has_discrete_gpu != 0;
    out.is_apple_silicon = facts.is_apple_silicon != 0;
    out.is_intel_arc = facts.is_intel_arc != 0;
    return out;
}

inline Classification from_c(const orvel_classification& result) {
    return Classification{static_cast<Orvel>(result.tier), result.reason};
}

}  // namespace detail

// The library's release, "0.1.0".
inline const char* version() noexcept { return orvel_version(); }
// The library's release as ORVEL_VERSION_NUMBER counts it: 100 for 0.1.0.
inline unsigned version_number() noexcept { return orvel_version_number(); }

// "Mini", "User", "Developer", "Workstation" or "Rig"; "Unknown" for any other code.
inline const char* orvel_name(Orvel tier) noexcept { return orvel_tier_name(static_cast<std::int32_t>(tier)); }

// "ram_bytes", "physical_cores", ... for the facts in record order (ORVEL_FACT_...).
inline const char* fact_name(int fact) noexcept { return orvel_fact_name(fact); }

// "none", "integrated", "unified", "discrete"; "unknown" for any other code.
inline const char* gpu_kind_name(GpuKind kind) noexcept {
    return orvel_gpu_kind_name(static_cast<std::int32_t>(kind));
}

// One probe of this machine: memory, CPU topology, the graphics adapter.
inline HwFacts fill_hw_facts_platform() {
    orvel_facts facts;
    detail::check(orvel_detect_facts(&facts, sizeof facts));
    return detail::from_c(facts);
}

// The same probe as fill_hw_facts_platform(), under the module's name for it.
inline HwFacts detect_hw_facts() { return fill_hw_facts_platform(); }

// The tier of a record and the reason, for any field values.
inline Classification classify_orvel(const HwFacts& facts) {
    const orvel_facts record = detail::to_c(facts);
    orvel_classification result;
    detail::check(orvel_classify(&record, sizeof record, &result, sizeof result));
    return detail::from_c(result);
}

// One probe of this machine, classified.
inline Classification detect_orvel() {
    orvel_classification result;
    detail::check(orvel_detect(nullptr, 0, &result, sizeof result));
    return detail::from_c(result);
}

// The tier word of detect_orvel().
inline std::string detect_orvel_word() { return orvel::orvel_name(orvel::detect_orvel().tier); }

// A recorded facts record, as `orvel --format json` prints it or its "facts" object.
inline HwFacts read_facts(std::string_view text) {
    orvel_facts facts;
    detail::check(orvel_read_facts(text.data(), text.size(), &facts, sizeof facts));
    return detail::from_c(facts);
}

// A bound a rule compares one fact with: the fact reaches it at `value` or more.
struct Threshold {
    std::string name;
    int fact = 0;  // ORVEL_FACT_...
    std::uint64_t value = 0;
};

// What one rule did to one record.
struct RuleStep {
    std::string rule;                 // "ram_gate", "base_tier", "arc_floor", "ram_cap", "cpu_cap"
    std::vector<int> facts_read;      // ORVEL_FACT_... the rule read, in record order
    std::vector<Threshold> thresholds;
    bool fired = false;
    bool decided = false;             // false while no tier is decided yet
    Orvel tier = Orvel::Mini;         // the tier after the step, when decided
    std::string phrase;               // what the step added to the reason
};

// The classification with every rule that ran for it, in order.
struct Explanation {
    Classification result;
    std::vector<RuleStep> steps;
};

// The classification of facts with every rule that ran for it (orvel_explain).
inline Explanation explain_orvel(const HwFacts& facts) {
    Explanation out;
    out.result = orvel::classify_orvel(facts);
    const orvel_facts record = detail::to_c(facts);
    orvel_step steps[ORVEL_MAX_STEPS];
    std::size_t count = 0;
    detail::check(orvel_explain(&record, sizeof record, steps, sizeof steps[0], ORVEL_MAX_STEPS, &count));
    for (std::size_t i = 0; i < count; ++i) {
        const orvel_step& step = steps[i];
        RuleStep item;
        item.rule = step.rule;
        for (int fact = 0; fact < ORVEL_FACT_COUNT; ++fact) {
            if ((step.facts_read >> fact) & 1U) item.facts_read.push_back(fact);
        }
        for (std::uint32_t t = 0; t < step.threshold_count; ++t) {
            item.thresholds.push_back({step.threshold_names[t], step.threshold_facts[t], step.threshold_values[t]});
        }
        item.fired = step.fired != 0;
        item.decided = step.decided != 0;
        item.tier = static_cast<Orvel>(step.tier);
        item.phrase = step.phrase;
        out.steps.push_back(std::move(item));
    }
    return out;
}

enum class Cgroup { None = ORVEL_CGROUP_NONE, V1 = ORVEL_CGROUP_V1, V2 = ORVEL_CGROUP_V2 };

// What this process may use, as its cgroups and its affinity say.
struct Limits {
    std::optional<std::uint64_t> memory_bytes;
    std::optional<double> cpu_quota;        // CPUs, quota over period
    std::optional<std::int32_t> cpus_allowed;  // none when the affinity call failed
    Cgroup cgroup = Cgroup::None;
    std::string cgroup_path;                // as /proc/self/cgroup gives it
};

namespace detail {

inline Limits from_c(const orvel_limits& limits) {
    Limits out;
    if (limits.has_memory_bytes) out.memory_bytes = limits.memory_bytes;
    if (limits.has_cpu_quota) out.cpu_quota = limits.cpu_quota;
    if (limits.has_cpus_allowed) out.cpus_allowed = limits.cpus_allowed;
    out.cgroup = static_cast<Cgroup>(limits.cgroup);
    out.cgroup_path = limits.cgroup_path;
    return out;
}

}  // namespace detail

// The limits alone: no DRM scan.
inline Limits read_limits() {
    orvel_limits limits;
    detail::check(orvel_read_limits(&limits, sizeof limits));
    return detail::from_c(limits);
}

// One probe seen two ways: the host's facts, the process's limits, the facts under them
// and their classification.
struct WithinLimits {
    HwFacts host;
    HwFacts effective;
    Limits limits;
    Classification result;
    std::uint32_t usable_cards = 0;
    std::uint64_t usable_vram_bytes = 0;  // the dedicated memory of the usable discrete cards
    std::uint32_t unknown_cards = 0;      // cards and MIG devices whose use cannot be known, in neither total
    std::uint64_t largest_usable_vram_bytes = 0;  // the largest usable device's memory, as best_device picks it
};

// The host's facts, the limits and the facts and tier of what this process may use,
// from one probe (orvel_detect_within_limits).
inline WithinLimits detect_within_limits() {
    orvel_within_limits view;
    orvel_facts host;
    orvel_facts effective;
    orvel_limits limits;
    detail::check(orvel_detect_within_limits(&view, sizeof view, &host, &effective, sizeof host, &limits,
                                             sizeof limits));
    WithinLimits out;
    out.host = detail::from_c(host);
    out.effective = detail::from_c(effective);
    out.limits = detail::from_c(limits);
    out.result = Classification{static_cast<Orvel>(view.tier), view.reason};
    out.usable_cards = view.usable_cards;
    out.usable_vram_bytes = view.usable_vram_bytes;
    out.unknown_cards = view.unknown_cards;
    out.largest_usable_vram_bytes = view.largest_usable_vram_bytes;
    return out;
}

enum class MemorySource {
    None = ORVEL_MEMORY_NONE,
    Nvml = ORVEL_MEMORY_NVML,
    Sysfs = ORVEL_MEMORY_SYSFS,
    Dmem = ORVEL_MEMORY_DMEM
};

// Where a card was found: the DRM scan, NVIDIA's driver list (a GPU without a DRM card),
// or NVIDIA's library behind WSL's /dev/dxg.
enum class FoundBy { Drm = ORVEL_FOUND_BY_DRM, Pci = ORVEL_FOUND_BY_PCI, Dxg = ORVEL_FOUND_BY_DXG };

// Whether a card's memory is its own or the host's.
enum class MemoryKind {
    Unknown = ORVEL_MEMORY_KIND_UNKNOWN,
    Dedicated = ORVEL_MEMORY_KIND_DEDICATED,
    Unified = ORVEL_MEMORY_KIND_UNIFIED
};

// One MIG device, a slice of a GPU in MIG mode with memory of its own; whatever the
// library does not give is empty.
struct MigDevice {
    std::optional<std::string> uuid;  // "MIG-..."
    std::optional<std::uint32_t> gpu_instance_id;
    std::optional<std::uint32_t> compute_instance_id;
    std::optional<std::string> profile;  // "1g.10gb"
    std::optional<std::uint64_t> memory_bytes;
    std::optional<std::uint64_t> memory_used_bytes;
    // Within limits only, as for a card.
    std::optional<bool> usable;
    std::string unusable_reason;
};

// One graphics card of the inventory; whatever its files do not give is empty.
struct Card {
    std::string name;  // "card0"; "nvidia0" for a GPU of NVIDIA's driver list
    FoundBy found_by = FoundBy::Drm;
    std::optional<std::string> pci_bus_id;
    std::uint64_t vendor_id = 0;
    std::uint64_t device_id = 0;
    std::optional<std::string> driver;
    std::optional<std::string> render_node;
    bool discrete = false;  // else integrated
    bool is_intel_arc = false;
    std::optional<std::uint64_t> memory_bytes;
    MemorySource memory_source = MemorySource::None;
    std::optional<std::uint64_t> memory_used_bytes;
    std::optional<std::string> uuid;
    std::optional<std::uint32_t> minor;
    bool chosen = false;  // the card the tier rests on
    // Within limits only: empty when it cannot be known; the reason names what leaves
    // the card out.
    std::optional<bool> usable;
    std::string unusable_reason;
    std::optional<bool> mig_mode;  // NVIDIA's MIG mode; empty when the library cannot tell
    std::vector<MigDevice> mig;    // in MIG mode, its MIG devices in slot order
    std::optional<std::string> vendor;  // "nvidia", "amd", "intel"; empty for another vendor
    // The memory a model can use: the kind and what decided it, the host memory the card
    // may map (amdgpu's GTT) and its use, the model memory, and why a size is unknown.
    MemoryKind memory_kind = MemoryKind::Unknown;
    std::string memory_kind_source;
    std::optional<std::uint64_t> gtt_bytes;
    std::optional<std::uint64_t> gtt_used_bytes;
    std::optional<std::uint64_t> model_memory_bytes;
    std::string memory_unknown_reason;
    // Within limits only: the card's dmem limit, the file it came from, its use, and why
    // it is unknown.
    std::optional<std::uint64_t> dmem_max_bytes;
    std::string dmem_file;
    std::optional<std::uint64_t> dmem_current_bytes;
    std::string dmem_unknown_reason;
    // Where it sits and what it runs.
    std::optional<std::int32_t> numa_node;
    std::optional<std::string> local_cpulist;  // "0-15,32-47"
    std::optional<std::uint32_t> local_cpus;
    std::optional<std::uint32_t> local_cpus_allowed;  // within limits only
    std::optional<double> current_link_speed_gts;
    std::optional<std::uint32_t> current_link_width;
    std::optional<double> max_link_speed_gts;
    std::optional<std::uint32_t> max_link_width;
    std::optional<double> path_link_speed_gts;  // the narrowest link on the way to the host bridge
    std::optional<std::uint32_t> path_link_width;
    std::optional<std::string> path_link_bus_id;
    std::optional<std::string> pcie_root;  // "pci0000:80"
    std::optional<std::string> product_name;
    std::optional<std::string> driver_version;
    std::optional<std::string> compute_capability;  // NVIDIA's, "8.6"
    std::optional<std::string> architecture;        // NVIDIA's, "ampere"
    std::optional<std::string> cuda_version;        // "12.4"
    std::optional<std::string> gfx_target;          // an AMD GPU's, "gfx1151"
};

// One NPU of the kernel's accel class; whatever its files do not give is empty.
struct Npu {
    std::string name;  // "accel0"
    std::string node;  // "/dev/accel/accel0"
    std::optional<std::uint32_t> minor;
    std::optional<std::string> pci_bus_id;
    std::optional<std::string> platform_device;
    std::optional<std::uint64_t> vendor_id;
    std::optional<std::uint64_t> device_id;
    std::optional<std::string> driver;
    std::optional<std::string> driver_version;
    std::optional<std::int32_t> numa_node;
    std::optional<std::string> local_cpulist;
    std::optional<std::string> pcie_root;
    std::string identity;  // "vbnv=RyzenAI-npu5;device_type=1"
    std::string problem;   // why it lacks its device; empty when it has it
    std::optional<bool> usable;  // within limits only
    std::string unusable_reason;
};

namespace detail {

inline std::optional<std::string> text(const char* field) {
    return field[0] == '\0' ? std::nullopt : std::optional<std::string>(field);
}

inline Card from_c(const orvel_card& card) {
    Card out;
    out.name = card.name;
    out.pci_bus_id = text(card.pci_bus_id);
    out.vendor_id = card.vendor_id;
    out.device_id = card.device_id;
    out.driver = text(card.driver);
    out.render_node = text(card.render_node);
    out.discrete = card.discrete != 0;
    out.is_intel_arc = card.is_intel_arc != 0;
    if (card.has_memory_bytes) out.memory_bytes = card.memory_bytes;
    out.memory_source = static_cast<MemorySource>(card.memory_source);
    if (card.has_memory_used_bytes) out.memory_used_bytes = card.memory_used_bytes;
    out.uuid = text(card.uuid);
    if (card.has_minor) out.minor = card.minor;
    out.chosen = card.chosen != 0;
    if (card.usable == ORVEL_CARD_USABLE || card.usable == ORVEL_CARD_UNUSABLE) {
        out.usable = card.usable == ORVEL_CARD_USABLE;
    }
    out.unusable_reason = card.unusable_reason;
    out.found_by = card.found_by == ORVEL_FOUND_BY_PCI   ? FoundBy::Pci
                   : card.found_by == ORVEL_FOUND_BY_DXG ? FoundBy::Dxg
                                                         : FoundBy::Drm;
    if (card.mig_mode != ORVEL_MIG_UNKNOWN) out.mig_mode = card.mig_mode == ORVEL_MIG_ON;
    if (const char* vendor = orvel_vendor_name(card.vendor_id)) out.vendor = vendor;
    out.memory_kind = static_cast<MemoryKind>(card.memory_kind);
    out.memory_kind_source = card.memory_kind_source;
    if (card.has_gtt_bytes) out.gtt_bytes = card.gtt_bytes;
    if (card.has_gtt_used_bytes) out.gtt_used_bytes = card.gtt_used_bytes;
    if (card.has_model_memory_bytes) out.model_memory_bytes = card.model_memory_bytes;
    out.memory_unknown_reason = card.memory_unknown_reason;
    if (card.has_dmem_max_bytes) out.dmem_max_bytes = card.dmem_max_bytes;
    out.dmem_file = card.dmem_file;
    if (card.has_dmem_current_bytes) out.dmem_current_bytes = card.dmem_current_bytes;
    out.dmem_unknown_reason = card.dmem_unknown_reason;
    if (card.has_numa_node) out.numa_node = card.numa_node;
    out.local_cpulist = text(card.local_cpulist);
    if (card.has_local_cpus) out.local_cpus = card.local_cpus;
    if (card.has_local_cpus_allowed) out.local_cpus_allowed = card.local_cpus_allowed;
    // A link the kernel does not describe is 0 in the record.
    auto speed = [](double gts) { return gts > 0 ? std::optional<double>(gts) : std::nullopt; };
    auto width = [](std::uint32_t lanes) { return lanes > 0 ? std::optional<std::uint32_t>(lanes) : std::nullopt; };
    out.current_link_speed_gts = speed(card.current_link_speed_gts);
    out.current_link_width = width(card.current_link_width);
    out.max_link_speed_gts = speed(card.max_link_speed_gts);
    out.max_link_width = width(card.max_link_width);
    out.path_link_speed_gts = speed(card.path_link_speed_gts);
    out.path_link_width = width(card.path_link_width);
    out.path_link_bus_id = text(card.path_link_bus_id);
    out.pcie_root = text(card.pcie_root);
    out.product_name = text(card.product_name);
    out.driver_version = text(card.driver_version);
    out.compute_capability = text(card.compute_capability);
    out.architecture = text(card.architecture);
    out.cuda_version = text(card.cuda_version);
    out.gfx_target = text(card.gfx_target);
    return out;
}

inline Npu from_c(const orvel_npu& npu) {
    Npu out;
    out.name = npu.name;
    out.node = npu.node;
    if (npu.has_minor) out.minor = npu.minor;
    out.pci_bus_id = text(npu.pci_bus_id);
    out.platform_device = text(npu.platform_device);
    if (npu.has_vendor_id) out.vendor_id = npu.vendor_id;
    if (npu.has_device_id) out.device_id = npu.device_id;
    out.driver = text(npu.driver);
    out.driver_version = text(npu.driver_version);
    if (npu.has_numa_node) out.numa_node = npu.numa_node;
    out.local_cpulist = text(npu.local_cpulist);
    out.pcie_root = text(npu.pcie_root);
    out.identity = npu.identity;
    out.problem = npu.problem;
    if (npu.usable == ORVEL_CARD_USABLE || npu.usable == ORVEL_CARD_UNUSABLE) out.usable = npu.usable == ORVEL_CARD_USABLE;
    out.unusable_reason = npu.unusable_reason;
    return out;
}

inline std::optional<bool> usable_of(std::int32_t usable) {
    if (usable == ORVEL_CARD_USABLE || usable == ORVEL_CARD_UNUSABLE) return usable == ORVEL_CARD_USABLE;
    return std::nullopt;
}

inline MigDevice from_c(const orvel_mig_device& device) {
    MigDevice out;
    out.uuid = text(device.uuid);
    if (device.has_gpu_instance_id) out.gpu_instance_id = device.gpu_instance_id;
    if (device.has_compute_instance_id) out.compute_instance_id = device.compute_instance_id;
    out.profile = text(device.profile);
    if (device.has_memory_bytes) out.memory_bytes = device.memory_bytes;
    if (device.has_memory_used_bytes) out.memory_used_bytes = device.memory_used_bytes;
    out.usable = usable_of(device.usable);
    out.unusable_reason = device.unusable_reason;
    return out;
}

}  // namespace detail

// The card inventory, in its order, each GPU in MIG mode with its MIG devices; within
// limits, each card and device judged.
inline std::vector<Card> cards(bool within_limits = false) {
    const auto call = within_limits ? orvel_inventory_within_limits : orvel_inventory;
    std::vector<orvel_card> found(4);
    std::vector<orvel_mig_device> devices(4);
    std::size_t count = 0, device_count = 0;
    for (;;) {
        const orvel_status status = call(found.data(), sizeof(orvel_card), found.size(), &count, devices.data(),
                                         sizeof(orvel_mig_device), devices.size(), &device_count);
        if (status != ORVEL_E_BUFFER) {
            detail::check(status);
            break;
        }
        // More than the arrays held: again, with room for all.
        found.resize(count);
        devices.resize(device_count);
    }
    std::vector<Card> out;
    for (std::size_t i = 0; i < count; ++i) {
        Card card = detail::from_c(found[i]);
        for (std::size_t d = found[i].mig_first; d < found[i].mig_first + found[i].mig_count && d < device_count; ++d) {
            card.mig.push_back(detail::from_c(devices[d]));
        }
        out.push_back(std::move(card));
    }
    return out;
}

// The runtime that numbers a device.
enum class Runtime : std::int32_t { None = ORVEL_RUNTIME_NONE, Cuda = ORVEL_RUNTIME_CUDA, Rocm = ORVEL_RUNTIME_ROCM };

// One device a process can be given: a whole GPU, or a MIG device; whatever is not known
// is empty.
struct Device {
    std::string card;                  // its card's name
    std::optional<std::string> mig;    // its MIG uuid; empty for a whole GPU
    std::optional<std::string> vendor; // "nvidia", "amd", "intel"
    std::optional<std::uint64_t> memory_bytes;  // the memory a model may use on it
    std::optional<std::uint64_t> used_bytes;
    std::optional<std::uint64_t> free_bytes;    // empty where the use is not known
    Runtime runtime = Runtime::None;
    std::optional<std::uint32_t> runtime_index;  // under this process's variables
    std::optional<std::string> id;     // NVIDIA's uuid, the MIG uuid, ROCm's "GPU-<unique_id>"
    // The variable that, set to id, gives a process this device alone; empty without an id.
    std::optional<std::string> select_variable;
    // Within limits only, as for its card.
    std::optional<bool> usable;
    std::string unusable_reason;
};

namespace detail {

inline Device from_c(const orvel_device& device) {
    Device out;
    out.card = device.card;
    out.mig = text(device.mig);
    if (const char* vendor = orvel_vendor_name(device.vendor_id)) out.vendor = vendor;
    if (device.has_memory_bytes) out.memory_bytes = device.memory_bytes;
    if (device.has_used_bytes) out.used_bytes = device.used_bytes;
    if (device.has_free_bytes) out.free_bytes = device.free_bytes;
    out.runtime = static_cast<Runtime>(device.runtime);
    if (device.has_runtime_index) out.runtime_index = device.runtime_index;
    out.id = text(device.id);
    out.select_variable = text(device.select_variable);
    out.usable = usable_of(device.usable);
    out.unusable_reason = device.unusable_reason;
    return out;
}

}  // namespace detail

// The devices a process can be given, in the runtimes' order; within limits, each judged.
inline std::vector<Device> devices(bool within_limits = false) {
    const auto call = within_limits ? orvel_devices_within_limits : orvel_devices;
    std::vector<orvel_device> found(4);
    std::size_t count = 0;
    for (;;) {
        const orvel_status status = call(found.data(), sizeof(orvel_device), found.size(), &count);
        if (status != ORVEL_E_BUFFER) {
            detail::check(status);
            break;
        }
        found.resize(count);
    }
    std::vector<Device> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(detail::from_c(found[i]));
    return out;
}

// The device to run one model on (orvel_best_device's rule), or empty when none.
inline std::optional<Device> best_device(std::uint64_t min_free_bytes = 0, bool within_limits = true) {
    orvel_device device;
    orvel_bool found = 0;
    detail::check(orvel_best_device(min_free_bytes, within_limits ? 1 : 0, &device, sizeof device, &found));
    if (!found) return std::nullopt;
    return detail::from_c(device);
}

// The NPUs of the accel class, by number; within limits, each judged.
inline std::vector<Npu> npus(bool within_limits = false) {
    const auto call = within_limits ? orvel_npus_within_limits : orvel_npus;
    std::vector<orvel_npu> found(2);
    std::size_t count = 0;
    for (;;) {
        const orvel_status status = call(found.data(), sizeof(orvel_npu), found.size(), &count);
        if (status != ORVEL_E_BUFFER) {
            detail::check(status);
            break;
        }
        found.resize(count);
    }
    std::vector<Npu> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(detail::from_c(found[i]));
    return out;
}

}  // namespace orvel
