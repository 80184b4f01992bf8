#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The KFD topology that ROCm numbers its devices by: one directory per node, a CPU's or
// a GPU's, each with a properties file of "key value" lines.

// A GPU node (a non-zero simd_count) of the topology.
struct KfdGpuNode {
    unsigned node = 0;            // the directory's number
    long render_minor = -1;       // drm_render_minor; -1 when absent
    std::uint64_t unique_id = 0;  // 0: the GPU has none (the runtime then matches no UUID)
    // Whether this process may open its render node, which ROCm's thunk opens before it
    // numbers the node (a node it cannot open, absent or refused, it leaves out). The
    // reader leaves it true; the view under limits judges it.
    bool render_open = true;
    // gfx_target_version: major * 10000 + minor * 100 + stepping; 0 when absent.
    std::uint64_t gfx_target_version = 0;
};

struct KfdTopology {
    bool present = false;  // the nodes directory exists
    bool listed = true;    // the nodes directory could be listed, or is absent
    std::vector<KfdGpuNode> gpus;  // in node order
};

inline constexpr const char* kKfdNodesDir = "/sys/class/kfd/kfd/topology/nodes";

// The GPU nodes under `nodes_dir`, each node's properties file opened without blocking
// and read only when it is a regular file. A node whose file cannot be read or holds no
// simd_count is left out, as ROCm's thunk leaves it out: under a device cgroup the kernel
// refuses the denied GPUs' properties.
KfdTopology read_kfd_topology(const std::string& nodes_dir = kKfdNodesDir);

// The properties file's "simd_count", "drm_render_minor", "unique_id" and
// "gfx_target_version"; absent when
// the text holds no simd_count.
struct KfdProperties {
    std::uint64_t simd_count = 0;
    long render_minor = -1;
    std::uint64_t unique_id = 0;
    std::uint64_t gfx_target_version = 0;
};
std::optional<KfdProperties> parse_kfd_properties(const std::string& text);
