// The probe's and the limits' sources on one of tests/fixtures/hosts' sysfs trees.
//
//   orvel_test::HostFixture host("two-socket");
//   read_cards(host.sources(ORVEL_NVML_STUB_FULL));
#pragma once

#include <string>

#include "probe/probe_sources.hpp"
#include "probe/within_limits.hpp"

namespace orvel_test {

class HostFixture {
public:
    explicit HostFixture(const std::string& name) : root_(std::string(ORVEL_FIXTURES) + "/hosts/" + name) {}

    const std::string& root() const { return root_; }

    ProbeSources sources(const char* library) const {
        ProbeSources s;
        s.drm_dir = root_ + "/class/drm";
        s.nvml_library = library;
        s.nvidia_gpus_dir = nvidia_gpus_.c_str();
        s.nvidia_driver_dir = nvidia_driver_.c_str();
        s.module_dir = module_.c_str();
        s.kfd_topology_dir = kfd_.c_str();
        s.accel_dir = accel_.c_str();
        s.cpuinfo = root_ + "/no-cpuinfo";
        return s;
    }

    // No cgroup, no visibility variables, device nodes under `dev_dir`.
    LimitSources limit_sources(const std::string& dev_dir) const {
        LimitSources s;
        s.proc_cgroup = root_ + "/no-cgroup";
        s.mountinfo = root_ + "/no-mountinfo";
        s.dev_dir = dev_dir;
        s.visibility_variables = [] { return VisibilityVariables{}; };
        s.kfd_nodes_dir = kfd_;
        return s;
    }

private:
    std::string root_;
    std::string nvidia_gpus_ = root_ + "/proc/driver/nvidia/gpus";
    std::string nvidia_driver_ = root_ + "/bus/pci/drivers/nvidia";
    std::string module_ = root_ + "/module";
    std::string kfd_ = root_ + "/class/kfd/kfd/topology/nodes";
    std::string accel_ = root_ + "/class/accel";
};

// The management library's stand-in as it answers on the two-socket host: two H100s.
inline constexpr const char* kTwoSocketNvml =
    "totals=85520809984,85520809984;bus_ids=00000000:01:00.0,00000000:83:00.0;"
    "uuids=GPU-5a1c0b3e-0000-0000-0000-000000000000,GPU-5a1c0b3e-0000-0000-0000-000000000001;minors=0,1;"
    "names=NVIDIA H100 PCIe,NVIDIA H100 PCIe;ccs=9.0,9.0;archs=9,9;driver_version=550.54.14;cuda_version=12040";

}  // namespace orvel_test
