#include "probe/limits/controller.hpp"

#include <cstdint>
#include <optional>

namespace {

template <typename T>
LevelLimit<T> state_only(FileState state) {
    LevelLimit<T> out;
    out.state = state;
    return out;
}

template <typename T>
LevelLimit<T> limit_of(T value) {
    LevelLimit<T> out;
    out.state = FileState::Limit;
    out.value = value;
    return out;
}

constexpr std::uint64_t kDefaultCpuPeriod = 100000;

// The file at dir/name read and handed to `parse`; a file that cannot be read or is
// empty never reaches it. The result names the file.
template <typename Parse>
auto read_level(const std::string& dir, const char* name, Parse&& parse) {
    std::string path;
    path.reserve(dir.size() + 1 + std::char_traits<char>::length(name));
    path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    const FileText file = read_limit_file(path);
    decltype(parse(std::string_view())) out;
    if (file.state != FileState::Limit) {
        out.state = file.state;
    } else if (file.text.empty()) {
        out.state = FileState::Empty;
    } else {
        out = parse(file.text);
    }
    out.file = std::move(path);
    return out;
}

}  // namespace

LevelLimit<std::uint64_t> parse_memory_max(std::string_view text) {
    if (text == "max") return state_only<std::uint64_t>(FileState::NoLimit);
    const std::optional<std::uint64_t> bytes = parse_decimal(text);
    return bytes ? limit_of(*bytes) : state_only<std::uint64_t>(FileState::NotANumber);
}

LevelLimit<double> parse_cpu_max(std::string_view text) {
    const std::size_t blank = text.find(' ');
    const std::string_view quota = text.substr(0, blank);
    std::optional<std::uint64_t> period = kDefaultCpuPeriod;
    if (blank != std::string_view::npos) period = parse_decimal(text.substr(blank + 1));
    if (!period || *period == 0) return state_only<double>(FileState::NotANumber);
    if (quota == "max") return state_only<double>(FileState::NoLimit);
    const std::optional<std::uint64_t> microseconds = parse_decimal(quota);
    if (!microseconds || *microseconds == 0) return state_only<double>(FileState::NotANumber);
    return limit_of(static_cast<double>(*microseconds) / static_cast<double>(*period));
}

LevelLimit<std::uint64_t> parse_memory_limit_in_bytes(std::string_view text, long page_size) {
    if (text == "-1") return state_only<std::uint64_t>(FileState::NoLimit);
    const std::optional<std::uint64_t> bytes = parse_decimal(text);
    if (!bytes) return state_only<std::uint64_t>(FileState::NotANumber);
    // v1 keeps the limit in pages: "none" is the largest signed count, rounded down to a page.
    const std::uint64_t page = page_size > 0 ? static_cast<std::uint64_t>(page_size) : 4096;
    const std::uint64_t none = static_cast<std::uint64_t>(INT64_MAX) / page * page;
    return *bytes >= none ? state_only<std::uint64_t>(FileState::NoLimit) : limit_of(*bytes);
}

LevelLimit<std::uint64_t> parse_cfs_microseconds(std::string_view text) {
    if (text == "-1") return state_only<std::uint64_t>(FileState::NoLimit);
    const std::optional<std::uint64_t> microseconds = parse_decimal(text);
    if (!microseconds || *microseconds == 0) return state_only<std::uint64_t>(FileState::NotANumber);
    return limit_of(*microseconds);
}

LevelLimit<std::uint64_t> CgroupV2::memory(const std::string& dir) const {
    return read_level(dir, "memory.max", parse_memory_max);
}

LevelLimit<double> CgroupV2::cpu(const std::string& dir) const {
    return read_level(dir, "cpu.max", parse_cpu_max);
}

LevelLimit<std::uint64_t> CgroupV1::memory(const std::string& dir) const {
    return read_level(dir, "memory.limit_in_bytes", [this](std::string_view text) {
        return parse_memory_limit_in_bytes(text, page_size_);
    });
}

LevelLimit<double> CgroupV1::cpu(const std::string& dir) const {
    const LevelLimit<std::uint64_t> quota = read_level(dir, "cpu.cfs_quota_us", parse_cfs_microseconds);
    if (quota.state != FileState::Limit) {
        LevelLimit<double> out = state_only<double>(quota.state);
        out.file = quota.file;
        return out;
    }
    const LevelLimit<std::uint64_t> period = read_level(dir, "cpu.cfs_period_us", parse_cfs_microseconds);
    if (period.state != FileState::Limit) {
        // The period has no "none": -1 there is as wrong as any other text.
        LevelLimit<double> out = state_only<double>(
            period.state == FileState::NoLimit ? FileState::NotANumber : period.state);
        out.file = period.file;
        return out;
    }
    LevelLimit<double> out =
        limit_of(static_cast<double>(quota.value) / static_cast<double>(period.value));
    out.file = quota.file;
    return out;
}
