#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "probe/file_text.hpp"

// What one cgroup directory's files give for one limit: its state, the value when
// the state is Limit, and the file that decided (the one a bad state names).
template <typename T>
struct LevelLimit {
    FileState state = FileState::Missing;
    T value{};
    std::string file;
};

// The files of one cgroup version, read in one cgroup directory. The walk up the
// hierarchy is the same for both versions; only the file names and their syntax differ.
class CgroupController {
public:
    virtual ~CgroupController() = default;
    // The memory limit in bytes set in `dir`.
    virtual LevelLimit<std::uint64_t> memory(const std::string& dir) const = 0;
    // The CPU bandwidth limit in `dir` as a number of CPUs (quota / period).
    virtual LevelLimit<double> cpu(const std::string& dir) const = 0;
};

// v2: memory.max ("max" is no limit) and cpu.max ("$MAX $PERIOD", the period optional,
// 100000 when left out; "max" is no limit).
class CgroupV2 final : public CgroupController {
public:
    LevelLimit<std::uint64_t> memory(const std::string& dir) const override;
    LevelLimit<double> cpu(const std::string& dir) const override;
};

// v1: memory.limit_in_bytes (the largest page-rounded count, which v1 shows for no
// limit, and -1 are none) and cpu.cfs_quota_us over cpu.cfs_period_us (-1 is none).
class CgroupV1 final : public CgroupController {
public:
    explicit CgroupV1(long page_size) : page_size_(page_size) {}
    LevelLimit<std::uint64_t> memory(const std::string& dir) const override;
    LevelLimit<double> cpu(const std::string& dir) const override;

private:
    long page_size_;
};

// The file syntax alone, for the tests' tables: a text that is not Empty.
LevelLimit<std::uint64_t> parse_memory_max(std::string_view text);
LevelLimit<double> parse_cpu_max(std::string_view text);
LevelLimit<std::uint64_t> parse_memory_limit_in_bytes(std::string_view text, long page_size);
// A count of microseconds that is a limit only when above 0; -1 (the quota's "none")
// is NoLimit.
LevelLimit<std::uint64_t> parse_cfs_microseconds(std::string_view text);
