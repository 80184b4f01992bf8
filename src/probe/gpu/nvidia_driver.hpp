#pragma once

#include <string>
#include <vector>

#include "probe/gpu/card_record.hpp"
#include "probe/gpu/gpu_candidate.hpp"

// Where NVIDIA's kernel driver lists the PCI functions it has bound, one link each named
// by bus id. The proprietary and the open kernel modules both register as "nvidia".
inline constexpr const char* kNvidiaDriverDir = "/sys/bus/pci/drivers/nvidia";

// The GPUs NVIDIA's driver has bound that `listed` (the DRM scan's cards) does not
// hold, matched by PCI function: without the driver's display module a GPU has no DRM
// card. In bus order, each with its driver information file's "GPU Excluded" and, with
// `records`, one record each appended (found by "pci", named by bus id until a minor is
// known). A GPU bound to another driver (vfio-pci for a virtual machine) is not listed
// here, nor an SR-IOV virtual function (one with a `physfn` link: in a guest the function
// passed in has none, and is listed). A missing or unreadable directory gives none, as does an entry that is no link
// to a directory, is not named by a bus id or whose `vendor` reads as nothing.
std::vector<GpuCandidate> enumerate_driver_gpus(const char* driver_dir, const char* nvidia_gpus_dir,
                                                const std::vector<GpuCandidate>& listed,
                                                std::vector<CardRecord>* records = nullptr);

// "nvidia<minor>" for the driver's GPUs whose minor is known: the name of their node.
void name_driver_gpus(std::vector<CardRecord>& cards);
