#pragma once

#include <string>

#include "probe/gpu/kfd_topology.hpp"
#include "probe/gpu/nvidia_driver.hpp"

// Where the graphics scans take their files and the management library from. The
// defaults are the running system's; tests substitute fixtures. The paths are plain
// strings: the default ones fit the string's own storage, so a probe builds them without
// allocating.
struct GpuSources {
    std::string drm_dir = "/sys/class/drm";
    const char* nvml_library = "libnvidia-ml.so.1";
    // NVIDIA's driver writes one directory per GPU here, named by its PCI bus id. A
    // pointer, as the library's name is: the path is longer than a string holds inline.
    const char* nvidia_gpus_dir = "/proc/driver/nvidia/gpus";
    // The PCI functions NVIDIA's driver has bound, found whether or not DRM lists them.
    const char* nvidia_driver_dir = kNvidiaDriverDir;
    // WSL's GPU node (the dxgkrnl module's): where it exists, NVIDIA's library lists the
    // Windows host's GPUs, which neither DRM nor the PCI bus shows.
    const char* dxg_node = "/dev/dxg";
    // The cgroup dmem controller's capacity of every region, at the hierarchy's root.
    const char* dmem_capacity = "/sys/fs/cgroup/dmem.capacity";
    // Read by the inventory alone: the kernel modules' versions, the KFD topology for an
    // AMD GPU's gfx target, and the accel class of the NPUs.
    const char* module_dir = "/sys/module";
    const char* kfd_topology_dir = kKfdNodesDir;
    const char* accel_dir = "/sys/class/accel";
};
