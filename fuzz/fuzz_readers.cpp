// trim, parse_u64 and the two file readers on arbitrary bytes. trim removes exactly the
// leading and trailing space, tab, line feed and carriage return; parse_u64 is absent
// exactly when strtoull on the trimmed text consumes nothing or overflows, and leaves
// errno alone when it succeeds; read_text_file returns the bytes, and read_hex_u64 /
// read_dec_u64 agree with parse_u64 on them.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.hpp"
#include "probe/readers.hpp"

namespace {

// The readers open a path; an in-memory file behind /proc/self/fd keeps every run off
// the disk, which would bound the rate of runs.
int temp_fd = -1;
std::string temp_path;

void write_temp(const std::string& bytes) {
    FUZZ_CHECK(ftruncate(temp_fd, 0) == 0);
    FUZZ_CHECK(pwrite(temp_fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
}

void check_trim(const std::string& text, const std::string& trimmed) {
    std::size_t lead = 0;
    while (lead < text.size() && is_trim_space(text[lead])) ++lead;
    if (!trimmed.empty()) {
        FUZZ_CHECK(!is_trim_space(trimmed.front()));
        FUZZ_CHECK(!is_trim_space(trimmed.back()));
    }
    // What was removed is white space at the front and at the back, nothing else.
    FUZZ_CHECK(lead + trimmed.size() <= text.size());
    FUZZ_CHECK(text.compare(lead, trimmed.size(), trimmed) == 0);
    for (std::size_t i = lead + trimmed.size(); i < text.size(); ++i) {
        FUZZ_CHECK(is_trim_space(text[i]));
    }
}

void check_parse(const std::string& text, const std::string& trimmed, int base) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long expected = std::strtoull(trimmed.c_str(), &end, base);
    const bool absent = end == trimmed.c_str() || errno == ERANGE;

    errno = 4242;
    const std::optional<std::uint64_t> value = parse_u64(text, base);
    FUZZ_CHECK(value.has_value() == !absent);
    if (value) {
        FUZZ_CHECK(*value == expected);
        FUZZ_CHECK(errno == 4242);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    temp_fd = memfd_create("orvel-fuzz-readers", 0);
    FUZZ_CHECK(temp_fd >= 0);
    temp_path = "/proc/self/fd/" + std::to_string(temp_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string trimmed = text;
    trim(trimmed);
    check_trim(text, trimmed);
    check_parse(text, trimmed, 16);
    check_parse(text, trimmed, 10);

    write_temp(text);
    FUZZ_CHECK(read_text_file(temp_path) == text);
    FUZZ_CHECK(read_hex_u64(temp_path) == parse_u64(text, 16));
    FUZZ_CHECK(read_dec_u64(temp_path) == parse_u64(text, 10));
    return 0;
}
