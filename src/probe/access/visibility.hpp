#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "probe/gpu/gpu_candidate.hpp"
#include "probe/gpu/kfd_topology.hpp"
#include "probe/gpu/nvidia_version.hpp"

// Which cards the GPU runtimes' visibility variables leave to this process. A launcher
// or a worker pool confines a process with them though every node may be open to it:
//   CUDA_VISIBLE_DEVICES (ordered by CUDA_DEVICE_ORDER) for NVIDIA cards,
//   ROCR_VISIBLE_DEVICES and then HIP_VISIBLE_DEVICES for AMD cards.
// Each variable is read as its runtime reads it (cuda_visibility, rocm_visibility);
// where orvel cannot tell what the runtime would do, the card's answer is Unknown with
// the reason, never a guess.

// The variables' values; an unset variable is absent, which is not the same as empty.
struct VisibilityVariables {
    std::optional<std::string> cuda_visible_devices;
    std::optional<std::string> cuda_device_order;
    std::optional<std::string> rocr_visible_devices;
    std::optional<std::string> hip_visible_devices;
};

// The variables as this process's environment holds them.
VisibilityVariables visibility_variables_from_environment();

// What the variables need to know of a card of the inventory.
struct CardIdentity {
    // A card's identity by its leading facts; the MIG facts start empty.
    CardIdentity(std::string card = {}, std::string bus_id = {}, std::uint64_t vendor = 0, std::uint64_t device = 0,
                 std::string uuid = {}, long render = -1, bool may_open = true)
        : name(std::move(card)), pci_bus_id(std::move(bus_id)), vendor_id(vendor), device_id(device),
          nvidia_uuid(std::move(uuid)), render_minor(render), runtime_may_open(may_open) {}

    std::string name;          // "card0"
    std::string pci_bus_id;    // "0000:01:00.0"; empty when unknown
    std::uint64_t vendor_id = 0;
    std::uint64_t device_id = 0;
    std::string nvidia_uuid;   // "GPU-8932f937-..."; empty when unknown or not NVIDIA
    long render_minor = -1;    // 128 for renderD128; -1 when the card has no render node
    // This process may open the nodes its vendor's runtime opens: for an NVIDIA card,
    // it is bound to NVIDIA's driver and nvidiactl and its nvidia<minor> are open; for
    // an AMD card, its render node. A runtime numbers only the devices it can open.
    bool runtime_may_open = true;
    std::optional<bool> mig_mode;  // NVIDIA: in MIG mode; empty when unknown
    // A MIG device of the card: what CUDA's enumeration of MIG devices needs of it.
    struct Mig {
        std::string uuid;  // "MIG-..."; empty when unknown
        std::optional<std::uint32_t> gpu_instance_id;
        // This process may open its capability nodes; empty when that cannot be known.
        std::optional<bool> may_open;
    };
    std::vector<Mig> mig;
};

// How CUDA enumerates MIG devices on this host's driver; empty, with the reason, when the
// driver's version cannot be read. Where the two generations' rules give a device the
// same answer it stands; where they differ the device is unknown.
struct CudaMigRule {
    std::optional<MigEnumeration> enumeration;
    std::string why_unknown;
};

enum class Visibility : std::uint8_t { Visible, Hidden, Unknown };

struct CardVisibility {
    // The card's own answer; a list of MIG devices adds theirs after.
    CardVisibility(Visibility answer = Visibility::Visible, std::string why = {},
                   std::optional<unsigned> index = std::nullopt)
        : state(answer), reason(std::move(why)), runtime_index(index) {}

    Visibility state = Visibility::Visible;
    // Names the variable that hides the card, or why its visibility is unknown; empty
    // when visible.
    std::string reason;
    // The card's number in its runtime once the variables applied it (CUDA's device
    // index, HIP's), when known; absent for hidden cards and other vendors.
    std::optional<unsigned> runtime_index;
    // The card's MIG devices, in its order, where CUDA's enumeration of MIG devices
    // decides them; empty otherwise.
    struct Mig {
        Visibility state = Visibility::Visible;
        std::string reason;
        // The device's number among CUDA's devices, when known.
        std::optional<unsigned> runtime_index = std::nullopt;
    };
    std::vector<Mig> mig;
};

// One answer per card, in the order of `cards`. Cards of other vendors are visible.
std::vector<CardVisibility> card_visibility(const std::vector<CardIdentity>& cards,
                                            const VisibilityVariables& variables,
                                            const KfdTopology& kfd, const CudaMigRule& mig_rule);
