#include "probe/cpu_topology.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "probe/file_reader.hpp"
#include "probe/readers.hpp"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// std::stoi semantics on a trimmed value: the leading number, base 10; a value with no
// digit or out of the 32-bit range leaves `id` alone. The kernel writes a few plain
// digits, which convert here directly: up to nine of them always fit, and stoi would
// read exactly them. Anything else (a sign, white space stoi skips, ten digits or more)
// goes through std::stoi itself, so its rules stay whole.
void parse_id(std::string_view value, std::int32_t& id) {
    std::size_t digits = 0;
    std::int32_t number = 0;
    while (digits < value.size() && digits < 9 && is_digit(value[digits])) {
        number = number * 10 + (value[digits] - '0');
        ++digits;
    }
    const bool more_digits = digits < value.size() && is_digit(value[digits]);
    if (digits > 0 && !more_digits) {
        id = number;
        return;
    }
    try {
        id = std::stoi(std::string(value), nullptr, 10);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

// Only three keys count, and after trimming a line can hold one only if it starts with
// white space or with the first two letters of "processor", "physical id" or "core id".
// Most lines of the kernel's text end at this test.
bool may_hold_key(const char* line, std::size_t length) {
    const char first = line[0];
    if (first == ' ' || first == '\t' || first == '\r') {
        return true;
    }
    if (length < 2) {
        return false;
    }
    const char second = line[1];
    return (first == 'p' && (second == 'r' || second == 'h')) || (first == 'c' && second == 'o');
}

struct Parse {
    std::int32_t processor_count = 0;
    std::int32_t physical_id = -1;
    std::int32_t core_id = -1;
    // Sorted and made distinct once, at the end.
    std::vector<std::pair<std::int32_t, std::int32_t>> core_pairs;

    // Negative ids convert but name no core.
    void close_block() {
        if (physical_id >= 0 && core_id >= 0) {
            core_pairs.emplace_back(physical_id, core_id);
        }
        physical_id = -1;
        core_id = -1;
    }

    void line(const char* begin, std::size_t length) {
        if (length == 0) {
            close_block();
            return;
        }
        if (!may_hold_key(begin, length)) {
            return;
        }
        const std::string_view text(begin, length);
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            return;
        }
        const std::string_view key = trim_view(text.substr(0, colon));
        if (key == "processor") {
            // Every such line counts; its value is never looked at.
            ++processor_count;
        } else if (key == "physical id") {
            parse_id(trim_view(text.substr(colon + 1)), physical_id);
        } else if (key == "core id") {
            parse_id(trim_view(text.substr(colon + 1)), core_id);
        }
    }

    std::int32_t distinct_pairs() {
        std::sort(core_pairs.begin(), core_pairs.end());
        return static_cast<std::int32_t>(
            std::unique(core_pairs.begin(), core_pairs.end()) - core_pairs.begin());
    }
};

// The whole file in one block, read straight into it in large chunks. A pseudo-file
// reports no size, so the block doubles as it fills; when the first chunk comes back
// full, the size a regular file reports sets the block at once.
struct Text {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
};

Text read_whole(FileReader& file) {
    std::size_t capacity = 16 * 1024;
    Text text{std::unique_ptr<char[]>(new char[capacity])};
    bool asked_size = false;
    for (;;) {
        if (text.size == capacity) {
            std::size_t wanted = capacity * 2;
            if (!asked_size) {
                asked_size = true;
                // One byte beyond the reported size, to see the end of the file.
                wanted = std::max(wanted, file.reported_size() + 1);
            }
            std::unique_ptr<char[]> larger(new char[wanted]);
            std::memcpy(larger.get(), text.bytes.get(), text.size);
            text.bytes = std::move(larger);
            capacity = wanted;
        }
        const std::size_t got = file.read(text.bytes.get() + text.size, capacity - text.size);
        if (got == 0) {
            return text;
        }
        text.size += got;
    }
}

}  // namespace

CpuCounts parse_cpuinfo(std::string_view text, unsigned (*hardware_concurrency)()) {
    Parse parse;
    const char* at = text.data();
    const char* const end = at + text.size();
    // Like getline: no line after a final line feed.
    while (at != end) {
        const void* feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
        const char* line_end = feed != nullptr ? static_cast<const char*>(feed) : end;
        parse.line(at, static_cast<std::size_t>(line_end - at));
        at = feed != nullptr ? line_end + 1 : end;
    }
    parse.close_block();

    CpuCounts counts;
    counts.physical_cores = parse.distinct_pairs();
    counts.logical_threads = parse.processor_count != 0
                                 ? parse.processor_count
                                 : static_cast<std::int32_t>(hardware_concurrency());
    return counts;
}

std::optional<CpuCounts> read_cpu_topology(const std::string& path,
                                           unsigned (*hardware_concurrency)()) {
    FileReader file(path.c_str());
    if (!file.is_open()) {
        return std::nullopt;
    }
    const Text text = read_whole(file);
    return parse_cpuinfo(std::string_view(text.bytes.get(), text.size), hardware_concurrency);
}
