#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "probe/access/visibility.hpp"
#include "probe/gpu/kfd_topology.hpp"
#include "probe/gpu/nvidia_version.hpp"

// Where the judgement of which devices this process may use reads its nodes, variables
// and NVIDIA's capability files. The defaults are the running process's.
struct AccessSources {
    std::string dev_dir = "/dev";
    // Whether this process may open a device node, asked for its effective ids with
    // AT_EACCESS: opening one to see would start an NVIDIA device.
    int (*access_at)(int, const char*, int, int) = ::faccessat;
    // The GPU runtimes' visibility variables, and the KFD topology that numbers ROCm's
    // devices (read only when an AMD card is listed).
    VisibilityVariables (*visibility_variables)() = visibility_variables_from_environment;
    std::string kfd_nodes_dir = kKfdNodesDir;
    // NVIDIA's MIG capability files, and where the nvidia-caps nodes' major is named.
    std::string nvidia_capabilities_dir = "/proc/driver/nvidia/capabilities";
    std::string proc_devices = "/proc/devices";
    // Every MIG capability's node minor, one line each: where a container shows only the
    // capability files of the MIG devices it was given, this still names the others'.
    std::string nvidia_mig_minors = "/proc/driver/nvidia-caps/mig-minors";
    // The driver's version, which decides how CUDA enumerates MIG devices.
    std::string nvidia_version = kNvidiaVersionFile;
};
