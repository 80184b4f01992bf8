#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "probe/gpu/card_record.hpp"
#include "probe/access/access_sources.hpp"

// Whether this process may use a card as the kernel decides, written into the card's
// `usable` and `unusable_reason`: the sources' `dev_dir` holds the card's nodes with the
// numbers the kernel gave them, and this process's effective ids may read and write
// them. A card of NVIDIA's own driver needs both nvidiactl and nvidia<minor> (NVIDIA's
// major): CUDA, the management library and the driver's graphics stack open both, and
// its DRM nodes give no compute. A card of any other driver needs one of dri/<card>
// (numbers from the card's sysfs `dev` file) and dri/<render node> (compute and video
// decode need that one only: a container given a render node alone has no primary
// node). Each must be a character device. Access is asked of faccessat with AT_EACCESS,
// which the cgroup's device controller answers as it answers an open, and which does
// not start the device as opening an NVIDIA node would. A container given no card has
// none of these nodes, though sysfs lists every card of the host. A GPU of NVIDIA's
// driver list is of NVIDIA's driver and has no DRM nodes; one the driver excludes is
// never usable.
void judge_card_nodes(CardRecord& card, const std::string& drm_dir, const AccessSources& sources);

// A GPU of NVIDIA's driver whose device minor is not known (no information file, no
// library) may be the GPU of any /dev/nvidia<N> this process may open that no other
// card's minor names: with nvidiactl open and such a node there, its use is unknown. A
// container given some GPUs has only their nodes, whose minors their files name.
// Runs after judge_card_nodes on every card.
void judge_gpus_of_unknown_minor(std::vector<CardRecord>& cards, const AccessSources& sources);

// How the reason of a card no node opens begins.
inline constexpr char kNoDeviceNode[] = "no device node";

// The reason of a GPU whose information file says "GPU Excluded: Yes".
inline constexpr char kExcludedByDriver[] = "excluded by NVIDIA's driver (GPU Excluded: Yes)";

// The runtimes' visibility variables applied to cards already judged by their nodes: a
// card they hide is not usable, with the variable named; a card whose visibility orvel
// cannot know has `usable` empty, with the reason. A card no node opens stays as it is.
// Each runtime numbers only the devices it can open, as the variables' indices count
// them: CUDA the cards of NVIDIA's driver judged usable, ROCm the KFD nodes (or without
// the topology the AMD cards) whose render node this process may open.
// A MIG device already judged usable follows its GPU, and a list of MIG devices in
// CUDA_VISIBLE_DEVICES.
void apply_visibility(std::vector<CardRecord>& cards, const AccessSources& sources);

// The character major of NVIDIA's device nodes, the minor of its control node, and the
// name of its kernel driver.
inline constexpr unsigned kNvidiaMajor = 195;
inline constexpr unsigned kNvidiaControlMinor = 255;
inline constexpr char kNvidiaDriver[] = "nvidia";

// The character major of DRM's nodes.
inline constexpr unsigned kDrmMajor = 226;

// What the cards under limits add up to: the cards known usable, the dedicated memory
// of the usable discrete ones (of a GPU in MIG mode, that of the GPU instances of its
// usable MIG devices, each once), and the cards and MIG devices whose use cannot be known
// (counted in neither total; a MIG device named as mig_device_name names it).
struct CardTotals {
    std::uint32_t usable_cards = 0;
    std::uint64_t usable_vram_bytes = 0;
    std::vector<std::string> unknown_cards;
    // The memory of the largest device this process may use (a whole GPU or a MIG
    // device), which the devices' list gives: one model fits one device.
    std::uint64_t largest_usable_vram_bytes = 0;
};

// A MIG device as the totals name it: its uuid, or its GPU's name and its slot.
std::string mig_device_name(const CardRecord& gpu, std::size_t device);

CardTotals card_totals(const std::vector<CardRecord>& cards);

// "nvidia0/MIG-<uuid>": a MIG device under its GPU's name, by its UUID, or its instance
// ids ("nvidia0/gi1/ci0"), or its place ("nvidia0/mig2") where those are unknown.
std::string mig_device_name(const CardRecord& card, std::size_t device);

// Each card of an inventory judged as the view under limits judges it: its device nodes,
// its MIG devices' capability nodes, then the runtimes' visibility variables, which also
// give each its runtime index.
void judge_access(std::vector<CardRecord>& cards, const std::string& drm_dir, const AccessSources& sources);
