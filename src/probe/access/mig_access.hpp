#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "probe/gpu/card_record.hpp"
#include "probe/access/access_sources.hpp"

// Which MIG devices this process may use, as NVIDIA's driver decides: a MIG device is
// opened through its GPU's /dev/nvidia<M> and two capability nodes under
// /dev/nvidia-caps/, one of its GPU instance and one of its compute instance. The driver
// names each node's minor in a capability file,
//   <capabilities>/gpu<M>/mig/gi<G>/access and <capabilities>/gpu<M>/mig/gi<G>/ci<C>/access
// ("DeviceFileMinor: 12"), and the nodes' major is "nvidia-caps" in /proc/devices. A
// process given a MIG device (a container's runtime mounts its two nodes) may read both.
// A container of the toolkit's legacy mode shows only the given device's capability
// files; /proc/driver/nvidia-caps/mig-minors, which it leaves, names every device's minors.

// The minor mig-minors' text gives `capability` ("gpu0/gi1/ci0/access" on the line
// "gpu0/gi1/ci0/access 13"); empty when no line names it.
std::optional<std::uint32_t> mig_minor(std::string_view text, std::string_view capability);

// "DeviceFileMinor: N" of a capability file; empty for anything else.
std::optional<std::uint32_t> parse_capability_minor(std::string_view text);

// The major of the character devices named `name` in /proc/devices' text.
std::optional<std::uint32_t> parse_character_major(std::string_view text, std::string_view name);

// Each MIG device of `gpu` (in MIG mode, already judged as a card) judged: `usable`
// true when this process may read both of its capability nodes, false when it may not
// or its GPU is not usable, empty where the capability files, the instance ids or the
// nodes' major cannot be had; the reason names what decided.
// The sources' nvidia_capabilities_dir, nvidia_mig_minors, proc_devices and dev_dir are read.
void judge_mig_devices(CardRecord& gpu, const AccessSources& sources);

// The largest memory of the MIG devices of `gpu` known usable; 0 when none is.
std::uint64_t largest_usable_mig_memory(const CardRecord& gpu);
