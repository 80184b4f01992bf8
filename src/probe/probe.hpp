#pragma once

#include "probe/export.hpp"
#include "probe/hw_facts.hpp"

// Probes the running Linux system afresh: total memory, CPU topology from
// /proc/cpuinfo, and the graphics adapter chosen from the DRM class directory
// (asking the NVIDIA management library for memory when an NVIDIA card is present).
// Missing sources leave their fields at the defaults of HwFacts. Throws
// std::filesystem::filesystem_error when the DRM directory cannot be scanned, and
// std::bad_alloc when memory runs out. Safe to call from any thread.
ORVEL_API HwFacts fill_hw_facts_platform();
