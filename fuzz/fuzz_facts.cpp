// read_facts on any bytes: either a FactsError with a one-line message, or a record
// that every format renders and whose json output reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "classify/explain.hpp"
#include "fuzz_check.hpp"
#include "report/facts_reader.hpp"
#include "report/render.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    HwFacts facts;
    try {
        facts = read_facts(text);
    } catch (const FactsError& e) {
        const std::string message = e.what();
        FUZZ_CHECK(!message.empty() && message.find('\n') == std::string::npos);
        return 0;
    }
    const Explanation e = explain_orvel(facts);
    for (Format format : {Format::Text, Format::Word, Format::Prometheus, Format::Nfd}) {
        FUZZ_CHECK(!render(format, e.result, facts).empty());
    }
    const HwFacts again = read_facts(render(Format::Json, e.result, facts, &e.steps));
    FUZZ_CHECK(again.ram_bytes == facts.ram_bytes && again.physical_cores == facts.physical_cores &&
               again.logical_threads == facts.logical_threads && again.gpu_kind == facts.gpu_kind &&
               again.vram_bytes == facts.vram_bytes &&
               again.has_discrete_gpu == facts.has_discrete_gpu &&
               again.is_apple_silicon == facts.is_apple_silicon &&
               again.is_intel_arc == facts.is_intel_arc);
    return 0;
}
