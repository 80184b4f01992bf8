// parse_cpuinfo against the reference parse it replaced (getline over a stream, a
// std::set of pairs) on arbitrary bytes: the same counts, the same calls of the
// platform's thread count, and the same way out (both return, or both throw the same).
#include <cstddef>
#include <cstdint>
#include <new>
#include <sstream>
#include <string>
#include <string_view>

#include "cpuinfo_reference.hpp"
#include "fuzz_check.hpp"
#include "probe/cpu_topology.hpp"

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
    FUZZ_CHECK(fast.outcome == Outcome::Returned);
    FUZZ_CHECK(fast.outcome == reference.outcome);
    FUZZ_CHECK(fast.counts.physical_cores == reference.counts.physical_cores);
    FUZZ_CHECK(fast.counts.logical_threads == reference.counts.logical_threads);
    FUZZ_CHECK(fast.concurrency_calls == reference.concurrency_calls);
    return 0;
}
