#include "probe/cpu/cpu_topology.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "probe/file_reader.hpp"
#include "probe/readers.hpp"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The white space that trimming removes and that a line can hold (a line feed ends it).
bool is_line_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// std::stoi semantics on the value of a line, the text after its colon up to `end`,
// trimmed: the leading number, base 10; a value with no digit or out of the 32-bit
// range leaves `id` alone. The kernel writes a few plain digits, which convert here
// directly: up to nine of them always fit, and stoi would read exactly them. Anything
// else (a sign, white space stoi skips, ten digits or more) goes through std::stoi
// itself, so its rules stay whole.
void parse_id(const char* value, const char* end, std::int32_t& id) {
    const char* at = value;
    while (at != end && is_line_space(*at)) {
        ++at;
    }
    const char* digits_end = at;
    std::int32_t number = 0;
    while (digits_end != end && digits_end - at < 9 && is_digit(*digits_end)) {
        number = number * 10 + (*digits_end - '0');
        ++digits_end;
    }
    if (digits_end != at && (digits_end == end || !is_digit(*digits_end))) {
        id = number;
        return;
    }
    try {
        id = std::stoi(std::string(trim_view(std::string_view(at, static_cast<std::size_t>(end - at)))),
                       nullptr, 10);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

// If the line's key is `name`, the position after its colon; else null. Only for a
// line that starts with `name`'s first letter: the key then begins at the line's
// start, so it is `name` exactly when the line goes on with white space only up to a
// colon (which is then the first one, as `name` holds none).
template <std::size_t N>
const char* after_key(const char* line, const char* end, const char (&name)[N]) {
    constexpr std::size_t length = N - 1;
    if (static_cast<std::size_t>(end - line) < length || std::memcmp(line, name, length) != 0) {
        return nullptr;
    }
    const char* at = line + length;
    while (at != end && is_line_space(*at)) {
        ++at;
    }
    return at != end && *at == ':' ? at + 1 : nullptr;
}

// A line can hold one of the three keys only if it starts with white space (which
// trimming removes) or with the first two letters of "processor", "physical id" or
// "core id". Two tables tell it from the first two bytes: a line may hold a key exactly
// when kFirstByte[first] & kSecondByte[second] is not 0.
struct KeyStarts {
    unsigned char first[256] = {};
    unsigned char second[256] = {};
    constexpr KeyStarts() {
        for (const char c : {' ', '\t', '\r'}) {
            first[static_cast<unsigned char>(c)] = 1;  // any second byte
        }
        first[static_cast<unsigned char>('p')] = 2;
        first[static_cast<unsigned char>('c')] = 4;
        for (unsigned char& bits : second) {
            bits = 1;
        }
        second[static_cast<unsigned char>('r')] = 1 | 2;
        second[static_cast<unsigned char>('h')] = 1 | 2;
        second[static_cast<unsigned char>('o')] = 1 | 4;
    }
};
constexpr KeyStarts kKeyStarts;

struct Parse {
    std::int32_t processor_count = 0;
    std::int32_t physical_id = -1;
    std::int32_t core_id = -1;
    // Sorted and made distinct once, at the end.
    std::vector<std::pair<std::int32_t, std::int32_t>> core_pairs;
    // With a mask: whether this block's processor is in it, and the pairs of those that are.
    const CpuMask* allowed = nullptr;
    bool block_allowed = false;
    std::int32_t allowed_count = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> allowed_pairs;

    void processor(const char* value, const char* end) {
        ++processor_count;
        if (allowed != nullptr) {
            std::int32_t number = -1;
            parse_id(value, end, number);
            block_allowed = number >= 0 && static_cast<std::size_t>(number) < allowed->size() &&
                            (*allowed)[static_cast<std::size_t>(number)];
            allowed_count += block_allowed ? 1 : 0;
        }
    }

    // Negative ids convert but name no core.
    void close_block() {
        if (block_allowed && physical_id >= 0 && core_id >= 0) {
            allowed_pairs.emplace_back(physical_id, core_id);
        }
        block_allowed = false;
        if (physical_id >= 0 && core_id >= 0) {
            if (core_pairs.empty()) {
                // One allocation for the pairs of a small machine.
                core_pairs.reserve(64);
                core_pairs.emplace_back(physical_id, core_id);
            } else if (core_pairs.back() != std::make_pair(physical_id, core_id)) {
                // Threads of one core often follow each other: their pair is kept once.
                core_pairs.emplace_back(physical_id, core_id);
            }
        }
        physical_id = -1;
        core_id = -1;
    }

    // One line, [begin, end), whose end can be read: a line feed follows every line
    // handed here, so begin[1] is at most that line feed. Most lines of the kernel's
    // text end at one look-up of their first two bytes.
    void line(const char* begin, const char* end) {
        if (begin == end) {
            close_block();
            return;
        }
        if (kKeyStarts.first[static_cast<unsigned char>(begin[0])] &
            kKeyStarts.second[static_cast<unsigned char>(begin[1])]) {
            key_line(begin, end);
        }
    }

    __attribute__((noinline)) void key_line(const char* begin, const char* end) {
        if (is_line_space(begin[0])) {
            spaced_line(begin, end);
        } else if (begin[0] == 'p' && begin[1] == 'r') {
            if (const char* value = after_key(begin, end, "processor")) {
                processor(value, end);  // its value is looked at only for a mask
            }
        } else if (begin[0] == 'p' && begin[1] == 'h') {
            if (const char* value = after_key(begin, end, "physical id")) {
                parse_id(value, end, physical_id);
            }
        } else if (begin[0] == 'c' && begin[1] == 'o') {
            if (const char* value = after_key(begin, end, "core id")) {
                parse_id(value, end, core_id);
            }
        }
    }

    // A line that starts with white space takes the general way, trimming its key.
    void spaced_line(const char* begin, const char* end) {
        const std::string_view text(begin, static_cast<std::size_t>(end - begin));
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            return;
        }
        const std::string_view key = trim_view(text.substr(0, colon));
        const char* value = begin + colon + 1;
        if (key == "processor") {
            processor(value, end);
        } else if (key == "physical id") {
            parse_id(value, end, physical_id);
        } else if (key == "core id") {
            parse_id(value, end, core_id);
        }
    }

    static std::int32_t distinct(std::vector<std::pair<std::int32_t, std::int32_t>>& pairs) {
        if (!std::is_sorted(pairs.begin(), pairs.end())) {
            std::sort(pairs.begin(), pairs.end());
        }
        return static_cast<std::int32_t>(std::unique(pairs.begin(), pairs.end()) - pairs.begin());
    }
};

// Hands each complete line of `text` to `on_line` as [begin, end), split at line feeds
// as getline splits them, and returns where the unfinished rest begins (the text's
// size when it ends with a line feed). The line feeds are found 64 bytes at a time as a
// bit mask, so each byte is looked at once here and a line costs a few instructions
// whatever its length.
template <typename OnLine>
std::size_t for_each_complete_line(std::string_view text, OnLine&& on_line) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t line_start = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    auto feeds = [&](std::size_t at) -> std::uint64_t {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        return static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, feed)));
    };
    for (; i + 64 <= size; i += 64) {
        std::uint64_t mask = feeds(i) | feeds(i + 16) << 16 | feeds(i + 32) << 32 | feeds(i + 48) << 48;
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(mask));
            on_line(data + line_start, data + at);
            line_start = at + 1;
            mask &= mask - 1;
        }
    }
#endif
    for (; i < size; ++i) {
        if (data[i] == '\n') {
            on_line(data + line_start, data + i);
            line_start = i + 1;
        }
    }
    return line_start;
}

// Counts the complete lines of `text`; returns where the unfinished rest begins.
std::size_t count_lines(Parse& parse, std::string_view text) {
    return for_each_complete_line(
        text, [&parse](const char* begin, const char* end) { parse.line(begin, end); });
}

// The last line, which has no line feed, if there is one (`rest`, followed by one
// writable byte for the line feed the line is handed with); then the counts.
CpuCounts finish(Parse& parse, char* rest, std::size_t size, unsigned (*hardware_concurrency)()) {
    if (size != 0) {
        rest[size] = '\n';
        parse.line(rest, rest + size);
    }
    parse.close_block();
    CpuCounts counts;
    counts.physical_cores = Parse::distinct(parse.core_pairs);
    counts.allowed_physical_cores =
        parse.allowed != nullptr ? Parse::distinct(parse.allowed_pairs) : counts.physical_cores;
    counts.allowed_processors = parse.allowed_count;
    counts.logical_threads = parse.processor_count != 0
                                 ? parse.processor_count
                                 : static_cast<std::int32_t>(hardware_concurrency());
    return counts;
}

}  // namespace

CpuCounts parse_cpuinfo(std::string_view text, unsigned (*hardware_concurrency)(),
                        const CpuMask* allowed) {
    Parse parse;
    parse.allowed = allowed;
    const std::size_t rest = count_lines(parse, text);
    // A copy of the unfinished last line, with room for its line feed.
    std::string last(text.substr(rest));
    last.push_back('\n');
    return finish(parse, last.data(), last.size() - 1, hardware_concurrency);
}

CpuCounts parse_cpuinfo_pieces(const std::function<std::size_t(char*, std::size_t)>& read,
                               std::size_t buffer_size, unsigned (*hardware_concurrency)(),
                               const CpuMask* allowed) {
    Parse parse;
    parse.allowed = allowed;
    // One byte more than is ever read into, for the line feed an unfinished last line
    // is handed with.
    std::size_t capacity = std::max<std::size_t>(buffer_size, 1);
    std::unique_ptr<char[]> buffer(new char[capacity + 1]);
    std::size_t held = 0;  // bytes of an unfinished line carried to the front
    for (;;) {
        if (held == capacity) {
            // A line longer than the buffer: room for more of it.
            std::unique_ptr<char[]> larger(new char[capacity * 2 + 1]);
            std::memcpy(larger.get(), buffer.get(), held);
            buffer = std::move(larger);
            capacity *= 2;
        }
        const std::size_t got = read(buffer.get() + held, capacity - held);
        if (got == 0) {
            break;
        }
        held += got;
        const std::size_t rest = count_lines(parse, std::string_view(buffer.get(), held));
        std::memmove(buffer.get(), buffer.get() + rest, held - rest);
        held -= rest;
    }
    return finish(parse, buffer.get(), held, hardware_concurrency);
}

std::optional<CpuCounts> read_cpu_topology(const std::string& path,
                                           unsigned (*hardware_concurrency)(),
                                           const CpuMask* allowed) {
    FileReader file(path.c_str());
    if (!file.is_open()) {
        return std::nullopt;
    }
    // The buffer stays small enough to stay in the cache while the kernel writes to it
    // and the parse reads it, however large the machine.
    return parse_cpuinfo_pieces([&file](char* data, std::size_t size) { return file.read(data, size); },
                                64 * 1024, hardware_concurrency, allowed);
}
