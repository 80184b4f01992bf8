#pragma once

#include <vector>

#include "probe/access/access_sources.hpp"
#include "probe/npu/accel.hpp"

// Whether this process may use an NPU, written into its `usable` and `unusable_reason`:
// its node <dev_dir>/accel/accel<N> is a character device of the class's numbers that
// this process may open for reading and writing (a runtime opens it so even to ask what
// the device is), which the device cgroup allows or refuses as it would the open.
void judge_npu_nodes(std::vector<NpuRecord>& npus, const AccessSources& sources);
