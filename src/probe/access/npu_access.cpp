#include "probe/access/npu_access.hpp"

#include <sys/sysmacros.h>

#include <cerrno>

#include "probe/access/cards.hpp"
#include "probe/access/device_node.hpp"

void judge_npu_nodes(std::vector<NpuRecord>& npus, const AccessSources& sources) {
    const int saved_errno = errno;
    for (NpuRecord& npu : npus) {
        const std::string node = sources.dev_dir + "/" + kAccelNodeDir + "/" + npu.name;
        npu.usable = npu.minor && node_usable(node, makedev(kAccelMajor, *npu.minor), sources);
        if (*npu.usable) {
            npu.unusable_reason.clear();
        } else if (!npu.minor) {
            npu.unusable_reason = "its device numbers are not known (" + npu.name + "/dev)";
        } else {
            npu.unusable_reason = std::string(kNoDeviceNode) + " this process may read and write (" + node + ")";
        }
    }
    errno = saved_errno;
}
