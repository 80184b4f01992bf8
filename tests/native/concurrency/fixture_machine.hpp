// A whole machine made of fixtures, for tests that drive the probe many times over:
// a 20-thread, 14-core cpuinfo, 64 GiB of memory, and a DRM tree with an Intel Arc
// card, an AMD card with 8 GiB, an NVIDIA card (whose 24 GiB come from the management
// library's stand-in) and a card of an unknown vendor, beside connector and render
// entries. `sources()` points the probe at all of it.
//
// The stand-in reads ORVEL_NVML_STUB on every call; the machine sets it once, so
// create the machine before starting threads and keep it alive until they end.
#pragma once

#include <stdlib.h>
#include <sys/sysinfo.h>

#include <cstdint>
#include <string>

#include "classify/classify.hpp"
#include "probe/probe_sources.hpp"
#include "sysfs_tree.hpp"

namespace orvel_test {

inline constexpr std::uint64_t kFixtureRam = 64ULL << 30;
inline constexpr std::uint64_t kFixtureNvidiaVram = 24ULL << 30;

inline int fixture_sysinfo(struct sysinfo* info) {
    info->totalram = kFixtureRam / 4096;
    info->mem_unit = 4096;
    return 0;
}

inline unsigned fixture_hardware_concurrency() { return 8; }

class FixtureMachine {
public:
    FixtureMachine() {
        tree_.add_card("card0", {"0x8086\n", "0x56a0\n"});
        tree_.add_connector("card0", "DP-1");
        tree_.add_card("card1", {"0x1002\n", "0x73bf\n", "8589934592\n"});
        tree_.add_render_node("card1", 129);
        tree_.add_card("card2", {"0x10de\n", "0x2204\n"});
        tree_.add_connector("card2", "HDMI-A-1");
        tree_.add_card("card3", {"0x1234\n", "0x1111\n"});
        // Device 1 fails its memory query; the 24 GiB of device 2 are the largest left.
        setenv("ORVEL_NVML_STUB", "totals=8589934592,34359738368,25769803776;memory_fail=1", 1);
        unsetenv("ORVEL_NVML_STUB_LOG");
    }

    ProbeSources sources() const {
        ProbeSources sources;
        sources.query_memory = fixture_sysinfo;
        sources.hardware_concurrency = fixture_hardware_concurrency;
        sources.cpuinfo = std::string(ORVEL_FIXTURES) + "/cpuinfo/20em64t-hybrid-1p6c2t+2ca4co1t.cpuinfo";
        sources.drm_dir = tree_.drm_dir();
        sources.nvml_library = ORVEL_NVML_STUB_FULL;
        return sources;
    }

    SysfsTree& tree() { return tree_; }

private:
    SysfsTree tree_;
};

inline bool same_facts(const HwFacts& a, const HwFacts& b) {
    return a.ram_bytes == b.ram_bytes && a.physical_cores == b.physical_cores &&
           a.logical_threads == b.logical_threads && a.gpu_kind == b.gpu_kind &&
           a.vram_bytes == b.vram_bytes && a.has_discrete_gpu == b.has_discrete_gpu &&
           a.is_apple_silicon == b.is_apple_silicon && a.is_intel_arc == b.is_intel_arc;
}

inline bool same_classification(const Classification& a, const Classification& b) {
    return a.tier == b.tier && a.reason == b.reason;
}

// Records that between them take every row of the tier rules and every suffix.
inline const HwFacts kClassifierCases[] = {
    {7ULL << 30, 8, 16, GpuKind::Discrete, 12ULL << 30, true, false, false},
    {16ULL << 30, 8, 16, GpuKind::Discrete, 12ULL << 30, true, false, false},
    {64ULL << 30, 4, 8, GpuKind::Discrete, 24ULL << 30, true, false, false},
    {32ULL << 30, 8, 16, GpuKind::Integrated, 0, false, false, true},
    {12ULL << 30, 8, 16, GpuKind::Integrated, 0, false, false, true},
    {96ULL << 30, 12, 12, GpuKind::Unified, 0, false, true, false},
    {48ULL << 30, 0, 8, GpuKind::None, 0, false, false, false},
};

}  // namespace orvel_test
