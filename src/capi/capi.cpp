// The C face of the core: every call turns the core's exceptions into a status and
// keeps the message, worded as the command words it, for orvel_last_error(). Records
// cross with the caller's size (orvel/orvel.h, "Records that grow").
#include "orvel/orvel.h"
#include "orvel/orvel.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "classify/classify.hpp"
#include "classify/explain.hpp"
#include "classify/fact.hpp"
#include "probe/devices.hpp"
#include "probe/gpu/gpu_candidate.hpp"
#include "probe/inventory.hpp"
#include "probe/limits/limits.hpp"
#include "probe/within_limits.hpp"
#include "probe/probe.hpp"
#include "report/card_fields.hpp"
#include "report/command.hpp"
#include "report/facts_reader.hpp"
#include "report/words.hpp"

namespace {

// The message of this thread's last call, "" after a success. A plain array: a thread's
// first call then needs no allocation and registers no destructor, so running out of
// memory there is a status like any other. Under dlopen the C library allocates the
// block at a thread's first use, and aborts if it cannot: the initial-exec model would
// avoid that, but would take the space that glibc keeps for every library loaded later
// (512 bytes by default, less than this block), so that dlopen itself could fail.
constexpr std::size_t kMessageSize = 512;
struct LastError {
    char text[kMessageSize];
    std::size_t length;
};
static_assert(std::is_trivially_destructible_v<LastError>);
thread_local LastError last_error;

// How many bytes of `text` fit `room` bytes without splitting a UTF-8 character.
std::size_t fitting(std::string_view text, std::size_t room) noexcept {
    if (text.size() <= room) return text.size();
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// Copies text into an array of `size` bytes, NUL included, cut at a character boundary.
void put_text(std::string_view text, char* field, std::size_t size) noexcept {
    const std::size_t kept = fitting(text, size - 1);
    std::memcpy(field, text.data(), kept);
    field[kept] = '\0';
}

template <std::size_t N>
void put_text(char (&field)[N], std::string_view text) noexcept {
    put_text(text, field, N);
}

// An optional text as a view, "" when absent: value_or("") would build a string, which
// allocates for one longer than the small-string buffer (every NVIDIA uuid) and cannot
// fail in a noexcept conversion.
std::string_view text_or_empty(const std::optional<std::string>& text) noexcept {
    return text ? std::string_view(*text) : std::string_view("");
}

orvel_status failed(orvel_status status, std::string_view message) noexcept {
    put_text(last_error.text, message);
    last_error.length = std::strlen(last_error.text);
    return status;
}

// A failure the layer itself finds: a null pointer, a wrong size, an array too small.
struct CallError {
    orvel_status status;
    std::string message;
};

// Runs one call: clears the last error, and turns whatever the core throws into the
// status and the message. Nothing escapes, std::bad_alloc included.
template <typename Body>
orvel_status guarded(Body&& body) noexcept {
    last_error.text[0] = '\0';
    last_error.length = 0;
    try {
        body();
        return ORVEL_OK;
    } catch (const CallError& e) {
        return failed(e.status, e.message);
    } catch (const std::bad_alloc&) {
        return failed(ORVEL_E_MEMORY, "out of memory");
    } catch (const FactsError& e) {
        return failed(ORVEL_E_FACTS, e.what());
    } catch (const std::exception& e) {
        try {
            return failed(ORVEL_E_PROBE, probe_failure_message(e));
        } catch (...) {
            return failed(ORVEL_E_MEMORY, "out of memory");
        }
    } catch (...) {
        return failed(ORVEL_E_PROBE, "unexpected failure");
    }
}

template <typename T>
void require(T* pointer, const char* name) {
    if (pointer == nullptr) throw CallError{ORVEL_E_ARGUMENT, std::string(name) + " must not be null"};
}

// The sizes of each record's earlier layouts, which callers built against them pass; a
// record's own size and any larger one (a later layout) are taken too, and no other,
// so that every field is written whole or not at all. When a record grows, its size
// before joins its list.
template <typename Record>
struct Layouts;
template <> struct Layouts<orvel_facts> { static constexpr std::size_t earlier[] = {40}; static constexpr const char* name = "orvel_facts"; };
template <> struct Layouts<orvel_classification> { static constexpr std::size_t earlier[] = {260}; static constexpr const char* name = "orvel_classification"; };
template <> struct Layouts<orvel_step> { static constexpr std::size_t earlier[] = {96}; static constexpr const char* name = "orvel_step"; };
template <> struct Layouts<orvel_limits> { static constexpr std::size_t earlier[] = {4144}; static constexpr const char* name = "orvel_limits"; };
template <> struct Layouts<orvel_within_limits> { static constexpr std::size_t earlier[] = {280}; static constexpr const char* name = "orvel_within_limits"; };
template <> struct Layouts<orvel_card> { static constexpr std::size_t earlier[] = {896, 912}; static constexpr const char* name = "orvel_card"; };
template <> struct Layouts<orvel_mig_device> { static constexpr std::size_t earlier[] = {664}; static constexpr const char* name = "orvel_mig_device"; };
template <> struct Layouts<orvel_npu> { static constexpr std::size_t earlier[] = {sizeof(orvel_npu)}; static constexpr const char* name = "orvel_npu"; };
template <> struct Layouts<orvel_device> { static constexpr std::size_t earlier[] = {840}; static constexpr const char* name = "orvel_device"; };

template <typename Record>
constexpr bool only_grew() {
    for (std::size_t size : Layouts<Record>::earlier) {
        if (size > sizeof(Record)) return false;
    }
    return true;
}

template <typename Record>
void check_size(std::size_t size, const char* what) {
    static_assert(only_grew<Record>(), "a record only grows");
    const auto& earlier = Layouts<Record>::earlier;
    if (size >= sizeof(Record) || std::find(std::begin(earlier), std::end(earlier), size) != std::end(earlier)) return;
    std::string sizes;
    for (std::size_t known : earlier) {
        if (known != sizeof(Record)) sizes += std::to_string(known) + " or ";
    }
    throw CallError{ORVEL_E_ARGUMENT, std::string(what) + " is " + std::to_string(size) + "; an " + Layouts<Record>::name +
                                          " has " + sizes + std::to_string(sizeof(Record)) +
                                          " bytes, or more from a later release"};
}

// An input record of the caller's size: the fields it holds, zero for the later ones of
// this library; bytes past this library's record must be zero (fields it cannot honour).
template <typename Record>
Record read_record(const Record* in, std::size_t size, const char* name, const char* size_name) {
    require(in, name);
    check_size<Record>(size, size_name);
    Record record{};
    std::memcpy(&record, in, std::min(size, sizeof record));
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    if (std::any_of(bytes + std::min(size, sizeof record), bytes + size, [](unsigned char b) { return b != 0; })) {
        throw CallError{ORVEL_E_ARGUMENT, std::string(name) + " sets fields that this liborvel does not know: the bytes past its " +
                                              std::to_string(sizeof record) + " must be 0"};
    }
    return record;
}

// An output record into the caller's `size` bytes: the fields both know, zero beyond.
template <typename Record>
void write_record(void* out, std::size_t size, const Record& record) noexcept {
    std::memcpy(out, &record, std::min(size, sizeof record));
    if (size > sizeof record) std::memset(static_cast<char*>(out) + sizeof record, 0, size - sizeof record);
}

// An output's pointer and size, checked before the call writes anything; a null pointer
// is allowed where the output is optional.
template <typename Record>
void check_output(const Record* out, std::size_t size, const char* name, const char* size_name, bool optional) {
    if (out == nullptr) {
        if (!optional) require(out, name);
        return;
    }
    check_size<Record>(size, size_name);
}

// An array's pointer, entry size and capacity.
template <typename Record>
void check_array(const Record* entries, std::size_t entry_size, std::size_t capacity, std::size_t* count,
                 const char* name, const char* size_name, const char* count_name = "count") {
    require(count, count_name);
    if (capacity != 0) require(entries, name);
    check_size<Record>(entry_size, size_name);
}

// The capacity against the number needed: too few fails with the number in count.
void check_capacity(std::size_t needed, std::size_t capacity, std::size_t* count, const char* what) {
    if (needed > capacity) {
        *count = needed;
        throw CallError{ORVEL_E_BUFFER, std::string("the ") + what + " needs " + std::to_string(needed) +
                                            "; the array holds " + std::to_string(capacity)};
    }
}

// The core's record converts as the C++ interface's does.
orvel_facts to_c(const HwFacts& facts) noexcept { return orvel::detail::to_c(facts); }
HwFacts from_c(const orvel_facts& facts) noexcept { return orvel::detail::from_c<HwFacts>(facts); }

orvel_classification to_c(const Classification& result) noexcept {
    orvel_classification out{};
    out.tier = static_cast<std::int32_t>(result.tier);
    put_text(out.reason, result.reason);
    return out;
}

orvel_limits to_c(const Limits& limits) noexcept {
    orvel_limits out{};
    out.has_memory_bytes = limits.memory_bytes.has_value();
    out.memory_bytes = limits.memory_bytes.value_or(0);
    out.has_cpu_quota = limits.cpu_quota.has_value();
    out.cpu_quota = limits.cpu_quota.value_or(0.0);
    out.has_cpus_allowed = limits.cpus_allowed.has_value();
    out.cpus_allowed = limits.cpus_allowed.value_or(0);
    switch (limits.cgroup) {
        case CgroupVersion::None: out.cgroup = ORVEL_CGROUP_NONE; break;
        case CgroupVersion::V1: out.cgroup = ORVEL_CGROUP_V1; break;
        case CgroupVersion::V2: out.cgroup = ORVEL_CGROUP_V2; break;
    }
    put_text(out.cgroup_path, limits.cgroup_path);
    return out;
}

orvel_step to_c(const RuleStep& step) noexcept {
    orvel_step out{};
    out.rule = rule_name(step.rule);
    out.phrase = step.phrase;
    out.facts_read = step.facts_read;
    out.tier = static_cast<std::int32_t>(step.tier);
    out.fired = step.fired;
    out.decided = step.decided;
    // The rules compare with three bounds at most: the tier ladders.
    out.threshold_count = static_cast<std::uint32_t>(std::min<std::size_t>(step.threshold_count, ORVEL_MAX_THRESHOLDS));
    for (std::size_t t = 0; t < out.threshold_count; ++t) {
        out.threshold_names[t] = step.thresholds[t].name;
        out.threshold_facts[t] = static_cast<std::int32_t>(step.thresholds[t].fact);
        out.threshold_values[t] = step.thresholds[t].value;
    }
    return out;
}

std::int32_t usable_code(bool judged, const std::optional<bool>& usable) noexcept {
    if (!judged) return ORVEL_CARD_NOT_JUDGED;
    if (!usable) return ORVEL_CARD_UNKNOWN;
    return *usable ? ORVEL_CARD_USABLE : ORVEL_CARD_UNUSABLE;
}

// `mig_first`: the index of the card's first MIG device in the devices' array.
orvel_card to_c(const CardRecord& card, bool judged, std::size_t mig_first) noexcept {
    orvel_card out{};
    put_text(out.name, card.name);
    put_text(out.pci_bus_id, text_or_empty(card.pci_bus_id));
    out.vendor_id = card.vendor_id;
    out.device_id = card.device_id;
    put_text(out.driver, text_or_empty(card.driver));
    put_text(out.render_node, text_or_empty(card.render_node));
    out.discrete = card.discrete;
    out.is_intel_arc = card.intel_arc;
    out.has_memory_bytes = card.memory_bytes.has_value();
    out.memory_bytes = card.memory_bytes.value_or(0);
    switch (card.memory_source) {
        case MemorySource::None: out.memory_source = ORVEL_MEMORY_NONE; break;
        case MemorySource::Nvml: out.memory_source = ORVEL_MEMORY_NVML; break;
        case MemorySource::Sysfs: out.memory_source = ORVEL_MEMORY_SYSFS; break;
        case MemorySource::Dmem: out.memory_source = ORVEL_MEMORY_DMEM; break;
    }
    out.has_memory_used_bytes = card.memory_used_bytes.has_value();
    out.memory_used_bytes = card.memory_used_bytes.value_or(0);
    put_text(out.uuid, text_or_empty(card.uuid));
    out.has_minor = card.minor.has_value();
    out.minor = card.minor.value_or(0);
    out.chosen = card.chosen;
    out.usable = usable_code(judged, card.usable);
    if (card.usable != true) put_text(out.unusable_reason, card.unusable_reason);
    switch (card.found_by) {
        case FoundBy::Drm: out.found_by = ORVEL_FOUND_BY_DRM; break;
        case FoundBy::Pci: out.found_by = ORVEL_FOUND_BY_PCI; break;
        case FoundBy::Dxg: out.found_by = ORVEL_FOUND_BY_DXG; break;
    }
    out.mig_mode = !card.mig_mode ? ORVEL_MIG_UNKNOWN : *card.mig_mode ? ORVEL_MIG_ON : ORVEL_MIG_OFF;
    if (card.mig_mode == true) {
        out.mig_first = static_cast<std::uint32_t>(mig_first);
        out.mig_count = static_cast<std::uint32_t>(card.mig.size());
    }
    switch (card.memory_kind) {
        case MemoryKind::Unknown: out.memory_kind = ORVEL_MEMORY_KIND_UNKNOWN; break;
        case MemoryKind::Dedicated: out.memory_kind = ORVEL_MEMORY_KIND_DEDICATED; break;
        case MemoryKind::Unified: out.memory_kind = ORVEL_MEMORY_KIND_UNIFIED; break;
    }
    put_text(out.memory_kind_source, card.memory_kind_source);
    out.has_gtt_bytes = card.gtt_bytes.has_value();
    out.gtt_bytes = card.gtt_bytes.value_or(0);
    out.has_gtt_used_bytes = card.gtt_used_bytes.has_value();
    out.gtt_used_bytes = card.gtt_used_bytes.value_or(0);
    out.has_model_memory_bytes = card.model_memory_bytes.has_value();
    out.model_memory_bytes = card.model_memory_bytes.value_or(0);
    put_text(out.memory_unknown_reason, card.memory_unknown_reason);
    out.has_dmem_max_bytes = card.dmem_max_bytes.has_value();
    out.dmem_max_bytes = card.dmem_max_bytes.value_or(0);
    put_text(out.dmem_file, card.dmem_file);
    out.has_dmem_current_bytes = card.dmem_current_bytes.has_value();
    out.dmem_current_bytes = card.dmem_current_bytes.value_or(0);
    put_text(out.dmem_unknown_reason, card.dmem_unknown_reason);
    const PciPlacement& place = card.placement;
    out.has_numa_node = place.numa_node.has_value();
    out.numa_node = place.numa_node.value_or(0);
    if (place.local_cpulist && place.local_cpulist->size() < sizeof out.local_cpulist) {
        put_text(out.local_cpulist, *place.local_cpulist);
    }
    out.has_local_cpus = place.local_cpus.has_value();
    out.local_cpus = place.local_cpus.value_or(0);
    out.has_local_cpus_allowed = card.local_cpus_allowed.has_value();
    out.local_cpus_allowed = card.local_cpus_allowed.value_or(0);
    out.current_link_speed_gts = place.current_link.speed_gts.value_or(0);
    out.current_link_width = place.current_link.width.value_or(0);
    out.max_link_speed_gts = place.max_link.speed_gts.value_or(0);
    out.max_link_width = place.max_link.width.value_or(0);
    out.path_link_speed_gts = place.path_link.speed_gts.value_or(0);
    out.path_link_width = place.path_link.width.value_or(0);
    put_text(out.path_link_bus_id, text_or_empty(place.path_link_bus_id));
    put_text(out.pcie_root, text_or_empty(place.pcie_root));
    put_text(out.product_name, text_or_empty(card.product_name));
    put_text(out.driver_version, text_or_empty(card.driver_version));
    put_text(out.compute_capability, text_or_empty(card.compute_capability));
    put_text(out.architecture, text_or_empty(card.architecture));
    put_text(out.cuda_version, text_or_empty(card.cuda_version));
    put_text(out.gfx_target, text_or_empty(card.gfx_target));
    return out;
}

orvel_npu to_c(const NpuRecord& npu, bool judged) {
    orvel_npu out{};
    put_text(out.name, npu.name);
    put_text(out.node, npu_node(npu));
    out.has_minor = npu.minor.has_value();
    out.minor = npu.minor.value_or(0);
    put_text(out.pci_bus_id, text_or_empty(npu.pci_bus_id));
    put_text(out.platform_device, text_or_empty(npu.platform_device));
    out.has_vendor_id = npu.vendor_id.has_value();
    out.vendor_id = npu.vendor_id.value_or(0);
    out.has_device_id = npu.device_id.has_value();
    out.device_id = npu.device_id.value_or(0);
    put_text(out.driver, text_or_empty(npu.driver));
    put_text(out.driver_version, text_or_empty(npu.driver_version));
    out.has_numa_node = npu.placement.numa_node.has_value();
    out.numa_node = npu.placement.numa_node.value_or(0);
    if (npu.placement.local_cpulist && npu.placement.local_cpulist->size() < sizeof out.local_cpulist) {
        put_text(out.local_cpulist, *npu.placement.local_cpulist);
    }
    put_text(out.pcie_root, text_or_empty(npu.placement.pcie_root));
    std::string identity;
    for (const auto& [file, text] : npu.identity) identity += (identity.empty() ? "" : ";") + file + "=" + text;
    put_text(out.identity, identity);
    put_text(out.problem, npu.problem);
    out.usable = usable_code(judged, npu.usable);
    if (npu.usable != true) put_text(out.unusable_reason, npu.unusable_reason);
    return out;
}

// The NPUs into the caller's array at its stride, all or none.
void put_npus(const std::vector<NpuRecord>& found, bool judged, orvel_npu* npus, std::size_t npu_size,
              std::size_t capacity, std::size_t* count) {
    check_capacity(found.size(), capacity, count, "NPU count");
    for (std::size_t i = 0; i < found.size(); ++i) {
        write_record(reinterpret_cast<char*>(npus) + i * npu_size, npu_size, to_c(found[i], judged));
    }
    *count = found.size();
}

orvel_mig_device to_c(const MigRecord& device, std::size_t card, bool judged) noexcept {
    orvel_mig_device out{};
    out.card = static_cast<std::uint32_t>(card);
    put_text(out.uuid, text_or_empty(device.uuid));
    out.has_gpu_instance_id = device.gpu_instance_id.has_value();
    out.gpu_instance_id = device.gpu_instance_id.value_or(0);
    out.has_compute_instance_id = device.compute_instance_id.has_value();
    out.compute_instance_id = device.compute_instance_id.value_or(0);
    put_text(out.profile, text_or_empty(device.profile));
    out.has_memory_bytes = device.memory_bytes.has_value();
    out.memory_bytes = device.memory_bytes.value_or(0);
    out.has_memory_used_bytes = device.memory_used_bytes.has_value();
    out.memory_used_bytes = device.memory_used_bytes.value_or(0);
    out.usable = usable_code(judged, device.usable);
    if (device.usable != true) put_text(out.unusable_reason, device.unusable_reason);
    return out;
}

std::int32_t runtime_code(Runtime runtime) noexcept {
    switch (runtime) {
        case Runtime::Cuda: return ORVEL_RUNTIME_CUDA;
        case Runtime::Rocm: return ORVEL_RUNTIME_ROCM;
        case Runtime::None: break;
    }
    return ORVEL_RUNTIME_NONE;
}

orvel_device to_c(const DeviceRecord& device, bool judged) noexcept {
    orvel_device out{};
    put_text(out.card, device.card_name);
    put_text(out.mig, text_or_empty(device.mig_uuid));
    out.vendor_id = device.vendor_id;
    out.has_memory_bytes = device.memory_bytes.has_value();
    out.memory_bytes = device.memory_bytes.value_or(0);
    out.has_used_bytes = device.used_bytes.has_value();
    out.used_bytes = device.used_bytes.value_or(0);
    out.has_free_bytes = device.free_bytes.has_value();
    out.free_bytes = device.free_bytes.value_or(0);
    out.runtime = runtime_code(device.runtime);
    out.has_runtime_index = device.runtime_index.has_value();
    out.runtime_index = device.runtime_index.value_or(0);
    put_text(out.id, text_or_empty(device.id));
    if (device.select_variable != nullptr) put_text(out.select_variable, device.select_variable);
    out.usable = usable_code(judged, device.usable);
    if (device.usable != true) put_text(out.unusable_reason, device.unusable_reason);
    return out;
}

std::vector<DeviceRecord> probe_devices(bool within_limits) {
    if (within_limits) return devices_of(fill_limited_facts_platform().cards);
    return read_devices_platform().devices;
}

void put_devices(bool within_limits, orvel_device* devices, std::size_t device_size, std::size_t capacity,
                 std::size_t* count) {
    check_array(devices, device_size, capacity, count, "devices", "device_size");
    const std::vector<DeviceRecord> found = probe_devices(within_limits);
    check_capacity(found.size(), capacity, count, "device count");
    for (std::size_t i = 0; i < found.size(); ++i) {
        write_record(reinterpret_cast<char*>(devices) + i * device_size, device_size, to_c(found[i], within_limits));
    }
    *count = found.size();
}

// The MIG devices the inventory lists: those of the cards in MIG mode, as JSON lists them.
std::size_t mig_device_count(const std::vector<CardRecord>& found) noexcept {
    std::size_t count = 0;
    for (const CardRecord& card : found) count += card.mig_mode == true ? card.mig.size() : 0;
    return count;
}

// The cards into the caller's array at its stride, all or none.
void put_cards(const std::vector<CardRecord>& found, bool judged, orvel_card* cards, std::size_t card_size,
               std::size_t capacity, std::size_t* count) {
    check_capacity(found.size(), capacity, count, "inventory's card count");
    std::size_t mig_first = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        write_record(reinterpret_cast<char*>(cards) + i * card_size, card_size, to_c(found[i], judged, mig_first));
        mig_first += found[i].mig_mode == true ? found[i].mig.size() : 0;
    }
    *count = found.size();
}

// The cards and their MIG devices into the caller's arrays, all or none: too small an
// array fails with both numbers needed.
void put_inventory(const std::vector<CardRecord>& found, bool judged, orvel_card* cards, std::size_t card_size,
                   std::size_t card_capacity, std::size_t* card_count, orvel_mig_device* devices,
                   std::size_t device_size, std::size_t device_capacity, std::size_t* device_count) {
    const std::size_t needed = mig_device_count(found);
    if (found.size() > card_capacity || needed > device_capacity) {
        *card_count = found.size();
        *device_count = needed;
        throw CallError{ORVEL_E_BUFFER, "the inventory needs " + std::to_string(found.size()) + " cards and " +
                                            std::to_string(needed) + " MIG devices; the arrays hold " +
                                            std::to_string(card_capacity) + " and " + std::to_string(device_capacity)};
    }
    put_cards(found, judged, cards, card_size, card_capacity, card_count);
    std::size_t at = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i].mig_mode != true) continue;
        for (const MigRecord& device : found[i].mig) {
            write_record(reinterpret_cast<char*>(devices) + at++ * device_size, device_size, to_c(device, i, judged));
        }
    }
    *device_count = needed;
}

void check_inventory_arrays(orvel_card* cards, std::size_t card_size, std::size_t card_capacity, std::size_t* card_count,
                            orvel_mig_device* devices, std::size_t device_size, std::size_t device_capacity,
                            std::size_t* device_count) {
    check_array(cards, card_size, card_capacity, card_count, "cards", "card_size", "card_count");
    check_array(devices, device_size, device_capacity, device_count, "devices", "device_size", "device_count");
}

}  // namespace

extern "C" {

unsigned orvel_version_number(void) { return ORVEL_VERSION_NUMBER; }

const char* orvel_status_name(int status) {
    switch (status) {
        case ORVEL_OK: return "ORVEL_OK";
        case ORVEL_E_PROBE: return "ORVEL_E_PROBE";
        case ORVEL_E_FACTS: return "ORVEL_E_FACTS";
        case ORVEL_E_ARGUMENT: return "ORVEL_E_ARGUMENT";
        case ORVEL_E_BUFFER: return "ORVEL_E_BUFFER";
        case ORVEL_E_MEMORY: return "ORVEL_E_MEMORY";
        default: return "unknown status";
    }
}

const char* orvel_tier_name(std::int32_t tier) { return orvel_name(static_cast<Orvel>(tier)); }

const char* orvel_fact_name(std::int32_t fact) {
    if (fact < 0 || fact >= ORVEL_FACT_COUNT) return nullptr;
    return fact_name(static_cast<Fact>(fact));
}

const char* orvel_gpu_kind_name(std::int32_t kind) { return gpu_kind_word(kind); }

std::size_t orvel_last_error(char* buffer, std::size_t size) {
    if (buffer != nullptr && size > 0) put_text(std::string_view(last_error.text, last_error.length), buffer, size);
    return last_error.length;
}

orvel_status orvel_detect_facts(orvel_facts* facts, std::size_t facts_size) {
    return guarded([&] {
        check_output(facts, facts_size, "facts", "facts_size", false);
        write_record(facts, facts_size, to_c(fill_hw_facts_platform()));
    });
}

orvel_status orvel_classify(const orvel_facts* facts, std::size_t facts_size, orvel_classification* result,
                            std::size_t result_size) {
    return guarded([&] {
        const orvel_facts record = read_record(facts, facts_size, "facts", "facts_size");
        check_output(result, result_size, "result", "result_size", false);
        write_record(result, result_size, to_c(classify_orvel(from_c(record))));
    });
}

orvel_status orvel_detect(orvel_facts* facts, std::size_t facts_size, orvel_classification* result,
                          std::size_t result_size) {
    return guarded([&] {
        check_output(facts, facts_size, "facts", "facts_size", true);
        check_output(result, result_size, "result", "result_size", false);
        const HwFacts probed = fill_hw_facts_platform();
        const orvel_classification classified = to_c(classify_orvel(probed));
        write_record(result, result_size, classified);
        if (facts != nullptr) write_record(facts, facts_size, to_c(probed));
    });
}

orvel_status orvel_read_facts(const char* text, std::size_t length, orvel_facts* facts, std::size_t facts_size) {
    return guarded([&] {
        if (length != 0) require(text, "text");
        check_output(facts, facts_size, "facts", "facts_size", false);
        write_record(facts, facts_size, to_c(read_facts(std::string_view(text == nullptr ? "" : text, length))));
    });
}

orvel_status orvel_explain(const orvel_facts* facts, std::size_t facts_size, orvel_step* steps, std::size_t step_size,
                           std::size_t capacity, std::size_t* count) {
    return guarded([&] {
        const orvel_facts record = read_record(facts, facts_size, "facts", "facts_size");
        check_array(steps, step_size, capacity, count, "steps", "step_size");
        const Explanation explanation = explain_orvel(from_c(record));
        check_capacity(explanation.steps.size(), capacity, count, "explanation's step count");
        for (std::size_t i = 0; i < explanation.steps.size(); ++i) {
            write_record(reinterpret_cast<char*>(steps) + i * step_size, step_size, to_c(explanation.steps[i]));
        }
        *count = explanation.steps.size();
    });
}

orvel_status orvel_read_limits(orvel_limits* limits, std::size_t limits_size) {
    return guarded([&] {
        check_output(limits, limits_size, "limits", "limits_size", false);
        write_record(limits, limits_size, to_c(read_limits(LimitSources{})));
    });
}

orvel_status orvel_detect_within_limits(orvel_within_limits* view, std::size_t view_size, orvel_facts* host,
                                        orvel_facts* effective, std::size_t facts_size, orvel_limits* limits,
                                        std::size_t limits_size) {
    return guarded([&] {
        check_output(view, view_size, "view", "view_size", false);
        check_output(host, facts_size, "host", "facts_size", true);
        check_output(effective, facts_size, "effective", "facts_size", true);
        check_output(limits, limits_size, "limits", "limits_size", true);
        const LimitedFacts probe = fill_limited_facts_platform();
        const orvel_classification result = to_c(classify_orvel(probe.effective));
        orvel_within_limits out{};
        out.tier = result.tier;
        std::memcpy(out.reason, result.reason, sizeof out.reason);
        out.usable_cards = probe.totals.usable_cards;
        out.unknown_cards = static_cast<std::uint32_t>(probe.totals.unknown_cards.size());
        out.usable_vram_bytes = probe.totals.usable_vram_bytes;
        out.largest_usable_vram_bytes = probe.totals.largest_usable_vram_bytes;
        write_record(view, view_size, out);
        if (host != nullptr) write_record(host, facts_size, to_c(probe.host));
        if (effective != nullptr) write_record(effective, facts_size, to_c(probe.effective));
        if (limits != nullptr) write_record(limits, limits_size, to_c(probe.limits));
    });
}

orvel_status orvel_cards(orvel_card* cards, std::size_t card_size, std::size_t capacity, std::size_t* count) {
    return guarded([&] {
        check_array(cards, card_size, capacity, count, "cards", "card_size");
        put_cards(read_cards_platform(), false, cards, card_size, capacity, count);
    });
}

orvel_status orvel_inventory(orvel_card* cards, std::size_t card_size, std::size_t card_capacity,
                             std::size_t* card_count, orvel_mig_device* devices, std::size_t device_size,
                             std::size_t device_capacity, std::size_t* device_count) {
    return guarded([&] {
        check_inventory_arrays(cards, card_size, card_capacity, card_count, devices, device_size, device_capacity,
                               device_count);
        put_inventory(read_cards_platform(), false, cards, card_size, card_capacity, card_count, devices, device_size,
                      device_capacity, device_count);
    });
}

orvel_status orvel_inventory_within_limits(orvel_card* cards, std::size_t card_size, std::size_t card_capacity,
                                           std::size_t* card_count, orvel_mig_device* devices,
                                           std::size_t device_size, std::size_t device_capacity,
                                           std::size_t* device_count) {
    return guarded([&] {
        check_inventory_arrays(cards, card_size, card_capacity, card_count, devices, device_size, device_capacity,
                               device_count);
        put_inventory(fill_limited_facts_platform().cards, true, cards, card_size, card_capacity, card_count, devices,
                      device_size, device_capacity, device_count);
    });
}

orvel_status orvel_cards_within_limits(orvel_card* cards, std::size_t card_size, std::size_t capacity,
                                       std::size_t* count) {
    return guarded([&] {
        check_array(cards, card_size, capacity, count, "cards", "card_size");
        put_cards(fill_limited_facts_platform().cards, true, cards, card_size, capacity, count);
    });
}

const char* orvel_vendor_name(std::uint64_t vendor_id) { return vendor_name(vendor_id); }

const char* orvel_runtime_name(std::int32_t runtime) {
    switch (runtime) {
        case ORVEL_RUNTIME_CUDA: return runtime_name(Runtime::Cuda);
        case ORVEL_RUNTIME_ROCM: return runtime_name(Runtime::Rocm);
        default: return nullptr;
    }
}

orvel_status orvel_devices(orvel_device* devices, std::size_t device_size, std::size_t capacity, std::size_t* count) {
    return guarded([&] { put_devices(false, devices, device_size, capacity, count); });
}

orvel_status orvel_devices_within_limits(orvel_device* devices, std::size_t device_size, std::size_t capacity,
                                         std::size_t* count) {
    return guarded([&] { put_devices(true, devices, device_size, capacity, count); });
}

orvel_status orvel_best_device(std::uint64_t min_free_bytes, int within_limits, orvel_device* device,
                               std::size_t device_size, orvel_bool* found) {
    return guarded([&] {
        check_output(device, device_size, "device", "device_size", false);
        require(found, "found");
        const std::vector<DeviceRecord> all = probe_devices(within_limits != 0);
        const std::optional<std::size_t> best = best_device(all, min_free_bytes, within_limits != 0);
        write_record(device, device_size, best ? to_c(all[*best], within_limits != 0) : orvel_device{});
        *found = best.has_value();
    });
}

orvel_status orvel_npus(orvel_npu* npus, std::size_t npu_size, std::size_t capacity, std::size_t* count) {
    return guarded([&] {
        check_array(npus, npu_size, capacity, count, "npus", "npu_size");
        put_npus(read_npus_platform(), false, npus, npu_size, capacity, count);
    });
}

orvel_status orvel_npus_within_limits(orvel_npu* npus, std::size_t npu_size, std::size_t capacity,
                                      std::size_t* count) {
    return guarded([&] {
        check_array(npus, npu_size, capacity, count, "npus", "npu_size");
        put_npus(fill_limited_facts_platform().npus, true, npus, npu_size, capacity, count);
    });
}

}  // extern "C"
