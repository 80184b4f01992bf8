// Runs the native entry points for many rounds, for a leak checker to watch:
//   orvel_leak_driver [rounds]
// Each round probes the fixture machine (files, DRM tree, the management library's
// stand-in loaded and unloaded), probes it again with the stand-in failing and with the
// DRM scan ending in an exception, classifies, names every tier and runs the real
// detection entry points. Exits non-zero when any result differs from the first round's.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "classify/classify.hpp"
#include "fixture_machine.hpp"
#include "probe/probe.hpp"

namespace {

int failures = 0;

void check(bool ok, const char* what, int round) {
    if (!ok) {
        std::fprintf(stderr, "round %d: %s differs from the first round\n", round, what);
        ++failures;
    }
}

// True when the probe ended with a file-system error, as a broken DRM tree must.
bool scan_throws(const ProbeSources& sources) {
    try {
        fill_hw_facts(sources);
    } catch (const std::filesystem::filesystem_error&) {
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;

    orvel_test::FixtureMachine machine;
    const ProbeSources sources = machine.sources();
    ProbeSources no_library = sources;
    no_library.nvml_library = "libnvidia-ml.so.1-absent";
    ProbeSources drm_is_file = sources;
    drm_is_file.drm_dir = machine.tree().root() / "class" / "drm" / "version";
    machine.tree().add_link("loop/card0", "card1");
    machine.tree().add_link("loop/card1", "card0");
    ProbeSources drm_loop = sources;
    drm_loop.drm_dir = machine.tree().root() / "loop";

    const HwFacts facts = fill_hw_facts(sources);
    const HwFacts facts_no_library = fill_hw_facts(no_library);
    std::vector<Classification> classes;
    for (const HwFacts& record : orvel_test::kClassifierCases) {
        classes.push_back(classify_orvel(record));
    }
    const HwFacts platform = detect_hw_facts();
    const Classification platform_orvel = detect_orvel();
    const std::string platform_word = detect_orvel_word();

    for (int round = 0; round < rounds; ++round) {
        check(orvel_test::same_facts(fill_hw_facts(sources), facts), "fixture facts", round);
        check(orvel_test::same_facts(fill_hw_facts(no_library), facts_no_library),
              "facts without the library", round);
        check(scan_throws(drm_is_file), "DRM path that is a file", round);
        check(scan_throws(drm_loop), "DRM link loop", round);
        std::size_t i = 0;
        for (const HwFacts& record : orvel_test::kClassifierCases) {
            check(orvel_test::same_classification(classify_orvel(record), classes[i++]),
                  "classification", round);
        }
        for (int code = -1; code <= 5; ++code) {
            check(orvel_name(static_cast<Orvel>(code)) != nullptr, "tier name", round);
        }
        check(orvel_test::same_facts(fill_hw_facts_platform(), platform), "platform facts", round);
        check(orvel_test::same_facts(detect_hw_facts(), platform), "detect_hw_facts", round);
        check(orvel_test::same_classification(detect_orvel(), platform_orvel), "detect_orvel",
              round);
        check(detect_orvel_word() == platform_word, "detect_orvel_word", round);
    }
    // Without the library the NVIDIA card has no memory figure and the AMD card's 8 GiB win.
    if (facts.vram_bytes != orvel_test::kFixtureNvidiaVram ||
        facts_no_library.vram_bytes != (8ULL << 30)) {
        std::fprintf(stderr, "the fixture machine did not reach the stand-in\n");
        return 1;
    }
    std::printf("%d rounds, %d failures\n", rounds, failures);
    return failures == 0 ? 0 : 1;
}
