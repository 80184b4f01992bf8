#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "probe/access/access_sources.hpp"

// A character device with the numbers `wanted` that this process's effective ids may
// open for reading and writing, asked without opening it: faccessat with AT_EACCESS,
// which the device cgroup answers as it answers an open.
bool node_usable(const std::string& path, dev_t wanted, const AccessSources& sources);

// "226:0" as the kernel writes a device's numbers in its `dev` file.
std::optional<dev_t> parse_dev(std::string_view text);
