// Calls the six native entry points of the built module file, as a program that links
// the shared object would, and checks that their results agree with each other.
#include <sys/sysinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "classify/classify.hpp"
#include "probe/probe.hpp"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

bool same(const HwFacts& a, const HwFacts& b) {
    return a.ram_bytes == b.ram_bytes && a.physical_cores == b.physical_cores &&
           a.logical_threads == b.logical_threads && a.gpu_kind == b.gpu_kind &&
           a.vram_bytes == b.vram_bytes && a.has_discrete_gpu == b.has_discrete_gpu &&
           a.is_apple_silicon == b.is_apple_silicon && a.is_intel_arc == b.is_intel_arc;
}

}  // namespace

int main() {
    const HwFacts facts = fill_hw_facts_platform();
    struct sysinfo info {};
    if (::sysinfo(&info) == 0) {
        check(facts.ram_bytes == static_cast<std::uint64_t>(info.totalram) * info.mem_unit,
              "fill_hw_facts_platform().ram_bytes is sysinfo's total");
    }
    check(facts.logical_threads > 0, "fill_hw_facts_platform() counts threads");
    check(!facts.is_apple_silicon, "the Linux probe never reports Apple Silicon");
    check(same(detect_hw_facts(), facts), "detect_hw_facts() is fill_hw_facts_platform()");

    const Classification detected = detect_orvel();
    const Classification expected = classify_orvel(facts);
    check(detected.tier == expected.tier && detected.reason == expected.reason,
          "detect_orvel() is classify_orvel() of the probe");
    const std::string word = detect_orvel_word();
    check(word == orvel_name(detected.tier), "detect_orvel_word() is orvel_name() of detect_orvel()");
    check(word != "Unknown", "detect_orvel_word() names a tier");

    // A record built here crosses the library boundary and comes back classified.
    HwFacts rig;
    rig.ram_bytes = 128ULL << 30;
    rig.physical_cores = 16;
    rig.logical_threads = 32;
    rig.gpu_kind = GpuKind::Discrete;
    rig.has_discrete_gpu = true;
    rig.vram_bytes = 24ULL << 30;
    const Classification top = classify_orvel(rig);
    check(top.tier == Orvel::Rig && top.reason == "discrete GPU VRAM orvel",
          "classify_orvel() of a 128 GiB machine with a 24 GiB adapter");
    const Classification small = classify_orvel(HwFacts{});
    check(small.tier == Orvel::Mini && small.reason == "RAM < ~7.5GB",
          "classify_orvel() of an empty record");

    check(std::strcmp(orvel_name(Orvel::Mini), "Mini") == 0, "orvel_name(Mini)");
    check(std::strcmp(orvel_name(Orvel::Rig), "Rig") == 0, "orvel_name(Rig)");
    check(std::strcmp(orvel_name(static_cast<Orvel>(5)), "Unknown") == 0, "orvel_name(5)");

    if (failures != 0) {
        return 1;
    }
    std::printf("%s: %s\n", word.c_str(), detected.reason.c_str());
    return 0;
}
