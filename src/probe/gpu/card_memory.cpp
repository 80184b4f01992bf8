#include "probe/gpu/card_memory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "probe/file_text.hpp"
#include "probe/limits/dmem.hpp"

const char* memory_kind_name(MemoryKind kind) {
    switch (kind) {
        case MemoryKind::Dedicated: return "dedicated";
        case MemoryKind::Unified: return "unified";
        case MemoryKind::Unknown: break;
    }
    return nullptr;
}

namespace {

// Whether something is at `path`; empty when the look failed for another reason.
std::optional<bool> exists(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::nullopt;
}

std::optional<std::uint64_t> decimal_file(const std::string& path) {
    const FileText file = read_limit_file(path);
    if (file.state != FileState::Limit) return std::nullopt;
    return parse_decimal(file.text);
}

// `dir` + `name`, read with `read`, `dir` left as it came.
template <typename Read>
auto at(std::string& dir, const char* name, Read&& read) {
    const std::size_t start = dir.size();
    dir += name;
    auto out = read(dir);
    dir.resize(start);
    return out;
}

}  // namespace

KindDecision decide_amd_memory_kind(const AmdMemoryFiles& files) {
    if (files.uma == true) return {MemoryKind::Unified, "uma"};
    if (files.board_info == true) return {MemoryKind::Dedicated, "board_info"};
    if (files.vram_vendor == true) return {MemoryKind::Dedicated, "mem_info_vram_vendor"};
    // The sizes speak only together.
    if (!files.gtt_bytes) return {};
    const std::uint64_t vram = files.vram_bytes.value_or(0);
    if (*files.gtt_bytes > vram && vram <= kCarveOutShapeBytes) return {MemoryKind::Unified, "shape"};
    if (vram > 0) return {MemoryKind::Dedicated, "shape"};
    return {};
}

void read_amd_memory(CardRecord& card, std::string& device_dir) {
    const int saved_errno = errno;
    AmdMemoryFiles files;
    files.gtt_bytes = at(device_dir, "mem_info_gtt_total", decimal_file);
    // No GTT file: not amdgpu (radeon, a vfio-bound function), which states nothing.
    if (files.gtt_bytes) {
        card.gtt_bytes = files.gtt_bytes;
        card.gtt_used_bytes = at(device_dir, "mem_info_gtt_used", decimal_file);
    }
    if (files.gtt_bytes || card.memory_bytes) {
        files.uma = at(device_dir, "uma", exists);
        files.board_info = at(device_dir, "board_info", exists);
        files.vram_vendor = at(device_dir, "mem_info_vram_vendor", exists);
        files.vram_bytes = card.memory_bytes;
        const KindDecision decision = decide_amd_memory_kind(files);
        card.memory_kind = decision.kind;
        card.memory_kind_source = decision.source;
    }
    errno = saved_errno;
}

std::optional<std::uint64_t> dmem_vram_of(std::string_view text, const std::string& bus_id) {
    std::optional<std::uint64_t> total;
    for (const DmemLine& line : parse_dmem_lines(text)) {
        if (line.state == FileState::Limit && is_card_vram_region(line.region, bus_id)) {
            total = total.value_or(0) + line.value;
        }
    }
    return total;
}

namespace {

// The xe driver's per-tile files, summed; empty when tile0 has neither.
std::optional<std::uint64_t> xe_tile_memory(std::string& device_dir) {
    std::optional<std::uint64_t> total;
    const std::size_t start = device_dir.size();
    // A card has a few tiles; the walk ends at the first without a file.
    for (unsigned tile = 0; tile < 16; ++tile) {
        device_dir.resize(start);
        device_dir += "tile" + std::to_string(tile) + "/";
        std::optional<std::uint64_t> size = at(device_dir, "physical_vram_size_bytes", decimal_file);
        if (!size) size = at(device_dir, "memory/physical_vram_size_bytes", decimal_file);
        if (!size) break;
        total = total.value_or(0) + *size;
    }
    device_dir.resize(start);
    return total;
}

}  // namespace

void read_intel_memory(CardRecord& card, const std::string& card_dir, std::string_view dmem_capacity) {
    const int saved_errno = errno;
    std::optional<std::uint64_t> size;
    MemorySource source = MemorySource::Sysfs;
    const char* kind_source = "";
    if (card.pci_bus_id) size = dmem_vram_of(dmem_capacity, *card.pci_bus_id);
    if (size) {
        source = MemorySource::Dmem;
        kind_source = "dmem.capacity";
    }
    std::string dir = card_dir;
    if (!size && card.driver == std::string_view("xe")) {
        dir += "device/";
        size = xe_tile_memory(dir);
        kind_source = "physical_vram_size_bytes";
        dir = card_dir;
    }
    if (!size) {
        size = at(dir, "lmem_total_bytes", decimal_file);
        kind_source = "lmem_total_bytes";
    }
    if (size) {
        card.memory_bytes = size;
        card.memory_source = source;
        card.memory_kind = MemoryKind::Dedicated;
        card.memory_kind_source = kind_source;
    }
    errno = saved_errno;
}

std::optional<std::uint64_t> model_memory(const CardRecord& card, std::uint64_t ram_bytes,
                                          std::optional<std::uint64_t> host_limit) {
    std::optional<std::uint64_t> own = card.memory_bytes;
    if (own && card.dmem_max_bytes) own = std::min(*own, *card.dmem_max_bytes);
    if (card.memory_kind != MemoryKind::Unified) return own;
    // Without a GTT (NVIDIA's ATS) the card addresses the host's memory as a whole.
    std::optional<std::uint64_t> share = card.gtt_bytes;
    if (!share && ram_bytes > 0) share = ram_bytes;
    if (share && ram_bytes > 0) share = std::min(*share, ram_bytes);
    if (share && host_limit) share = std::min(*share, *host_limit);
    if (!own) return share;
    return std::max(*own, share.value_or(0));
}

void fill_model_memory(std::vector<CardRecord>& cards, std::uint64_t ram_bytes) {
    for (CardRecord& card : cards) card.model_memory_bytes = model_memory(card, ram_bytes);
}
