#pragma once

#include <sys/types.h>

#include <string>

#include "probe/access/access_sources.hpp"

// A character device with the numbers `wanted` that this process's effective ids may
// open for reading and writing, asked without opening it: faccessat with AT_EACCESS,
// which the device cgroup answers as it answers an open.
bool node_usable(const std::string& path, dev_t wanted, const AccessSources& sources);
