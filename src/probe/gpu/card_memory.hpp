#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/gpu/card_record.hpp"

// What amdgpu's files state about a card's memory. Each flag is whether the file is
// there (empty when the look failed for another reason than its absence).
struct AmdMemoryFiles {
    // device/uma/: amdgpu's UMA carve-out settings, shown for APUs only.
    std::optional<bool> uma;
    // device/board_info: amdgpu_board_attrs_is_visible hides it when AMD_IS_APU is set.
    std::optional<bool> board_info;
    // device/mem_info_vram_vendor: amdgpu_vram_attrs_is_visible shows it only where the
    // driver read a vendor of the memory chips (gmc.vram_vendor), which a carve-out has not.
    std::optional<bool> vram_vendor;
    std::optional<std::uint64_t> vram_bytes;  // mem_info_vram_total
    std::optional<std::uint64_t> gtt_bytes;   // mem_info_gtt_total
};

// The largest VRAM the sizes alone take for a carve-out: BIOSes set 512 MiB to 2 GiB
// unless told otherwise. A larger carve-out is known only from the kernel's statements.
inline constexpr std::uint64_t kCarveOutShapeBytes = 2ull << 30;

// The kind the files state, first of: uma/ (unified), board_info (dedicated),
// mem_info_vram_vendor (dedicated); where none speaks, the two sizes together: a GTT
// larger than no, 0 or at most kCarveOutShapeBytes of VRAM is unified, other VRAM
// dedicated ("shape"); without a GTT, Unknown. `source` names what decided.
struct KindDecision {
    MemoryKind kind = MemoryKind::Unknown;
    const char* source = "";
};
KindDecision decide_amd_memory_kind(const AmdMemoryFiles& files);

// amdgpu's GTT (mem_info_gtt_total, _used) and the memory kind, read into `card` from
// `device_dir` ("<drm dir>/<card>/device/", left as it came). A file that is missing or
// holds no plain decimal number leaves its field empty.
void read_amd_memory(CardRecord& card, std::string& device_dir);

// An Intel card's own memory, first of: the card's vram regions in the dmem
// controller's capacity text (`dmem_capacity`, empty without the controller), the xe
// driver's device/tile<N>/physical_vram_size_bytes (or tile<N>/memory/...) summed over
// the tiles, and the out-of-tree i915's <card>/lmem_total_bytes. An integrated GPU has
// none of them and keeps its memory empty. `card_dir` is "<drm dir>/<card>/".
void read_intel_memory(CardRecord& card, const std::string& card_dir, std::string_view dmem_capacity);

// The sum of the "vram" regions of the card at `bus_id` in a dmem text
// ("drm/0000:03:00.0/vram0 8514437120" lines); empty when it lists none with a number.
std::optional<std::uint64_t> dmem_vram_of(std::string_view text, const std::string& bus_id);

// A card's model memory from its kind: a dedicated (or unknown) card's own memory; a
// unified card's larger of its carve-out and its host share (its GTT, or without one
// the installed memory it addresses), the share never past `ram_bytes` when known. The
// card's own memory is held to its dmem limit where the view under limits set one, and
// the host share to `host_limit` (the process's memory limit, which host memory mapped
// for the GPU is charged to).
std::optional<std::uint64_t> model_memory(const CardRecord& card, std::uint64_t ram_bytes,
                                          std::optional<std::uint64_t> host_limit = std::nullopt);

// Each card's model_memory_bytes, from the installed memory.
void fill_model_memory(std::vector<CardRecord>& cards, std::uint64_t ram_bytes);
