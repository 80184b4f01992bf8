#pragma once

#include <string>

#include "probe/gpu_candidate.hpp"
#include "probe/limits/limits.hpp"

// Whether this process can open a card of the DRM listing: the sources' `dev_dir` holds
// its node dri/<card> as a character device with the major:minor of the card's sysfs
// `dev` file, or, for an NVIDIA card, nvidia<M> with the NVIDIA major and the minor M
// that the driver gives the GPU ("Device Minor" in <nvidia_gpus_dir>/<PCI bus id>/
// information), and the process's effective ids may read and write it. A container
// given no card has none of these nodes, though sysfs lists every card of the host.
// `name` is the card's entry in `drm_dir`, "card0".
bool card_usable(const std::string& name, const GpuCandidate& card, const std::string& drm_dir,
                 const LimitSources& sources);

// The character major of NVIDIA's device nodes.
inline constexpr unsigned kNvidiaMajor = 195;

// "Device Minor: 0" among the lines of the driver's information file; -1 when absent.
long nvidia_device_minor(const std::string& information);
