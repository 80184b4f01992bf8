// parse_cpuinfo against the reference parse it replaced (getline over a stream, a
// std::set of pairs) on arbitrary bytes: the same counts, the same calls of the
// platform's thread count, and the same way out (both return, or both throw the same).
// The same text also goes through parse_cpuinfo_pieces, the way the file is read, in
// pieces and through a buffer whose sizes follow from the input, so that lines cross
// every kind of boundary.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <sstream>
#include <string>
#include <string_view>

#include "cpuinfo_reference.hpp"
#include "fuzz_check.hpp"
#include "probe/cpu/cpu_topology.hpp"

namespace {

int concurrency_calls = 0;
unsigned hardware_concurrency() {
    ++concurrency_calls;
    return 37;
}

enum class Outcome { Returned, BadAlloc, OtherException };

struct Run {
    Outcome outcome = Outcome::Returned;
    CpuCounts counts;
    int concurrency_calls = 0;
};

template <typename Parse>
Run run(Parse parse) {
    Run result;
    concurrency_calls = 0;
    try {
        result.counts = parse();
    } catch (const std::bad_alloc&) {
        result.outcome = Outcome::BadAlloc;
    } catch (...) {
        result.outcome = Outcome::OtherException;
    }
    result.concurrency_calls = concurrency_calls;
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Run fast = run([&] { return parse_cpuinfo(text, hardware_concurrency); });
    const Run reference = run([&] {
        std::istringstream in{std::string(text)};
        return orvel_test::reference_parse_cpuinfo(in, hardware_concurrency);
    });
    // Buffer of 1 to 96 bytes; the j-th read hands out 1 to 61 bytes.
    const std::size_t buffer_size = 1 + (size * 31 + (size ? data[0] : 0)) % 96;
    std::size_t offset = 0;
    std::size_t reads = 0;
    const Run pieces = run([&] {
        return parse_cpuinfo_pieces(
            [&](char* out, std::size_t room) -> std::size_t {
                const std::size_t piece = size == 0 ? 1 : 1 + (data[reads % size] ^ reads) % 61;
                ++reads;
                const std::size_t n = std::min({room, piece, size - offset});
                std::copy(text.begin() + offset, text.begin() + offset + n, out);
                offset += n;
                return n;
            },
            buffer_size, hardware_concurrency);
    });
    FUZZ_CHECK(fast.outcome == Outcome::Returned);
    FUZZ_CHECK(pieces.outcome == Outcome::Returned);
    FUZZ_CHECK(pieces.counts.physical_cores == fast.counts.physical_cores);
    FUZZ_CHECK(pieces.counts.logical_threads == fast.counts.logical_threads);
    FUZZ_CHECK(pieces.concurrency_calls == fast.concurrency_calls);
    FUZZ_CHECK(fast.outcome == reference.outcome);
    FUZZ_CHECK(fast.counts.physical_cores == reference.counts.physical_cores);
    FUZZ_CHECK(fast.counts.logical_threads == reference.counts.logical_threads);
    FUZZ_CHECK(fast.concurrency_calls == reference.concurrency_calls);
    return 0;
}
