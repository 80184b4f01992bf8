// Every entry point, the C interface's too, called from eight threads at once, many
// rounds, on a fixture machine whose probe opens files, walks a DRM tree and loads the
// management library's stand-in on each call. Every result must equal the
// single-threaded one; under ThreadSanitizer any data race ends the run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "classify/classify.hpp"
#include "fixture_machine.hpp"
#include "orvel/orvel.h"
#include "orvel/orvel.hpp"
#include "probe/probe.hpp"

namespace {

using orvel_test::same_classification;
using orvel_test::same_facts;

constexpr int kThreads = 8;
constexpr int kRounds = 200;
// orvel_name of the codes -1 to 5.
const char* const kWords[] = {"Unknown", "Mini", "User", "Developer", "Workstation", "Rig", "Unknown"};

struct Expected {
    HwFacts fixture_facts;
    std::vector<Classification> classifications;
    HwFacts platform_facts;
    Classification platform_orvel;
    std::string platform_word;
};

TEST(Concurrency, EveryEntryPointAgreesWithASingleThreadedCall) {
    orvel_test::FixtureMachine machine;
    const ProbeSources sources = machine.sources();

    Expected expected;
    expected.fixture_facts = fill_hw_facts(sources);
    for (const HwFacts& facts : orvel_test::kClassifierCases) {
        expected.classifications.push_back(classify_orvel(facts));
    }
    expected.platform_facts = fill_hw_facts_platform();
    expected.platform_orvel = detect_orvel();
    expected.platform_word = detect_orvel_word();

    // The fixture is only worth racing if every source took part.
    ASSERT_EQ(expected.fixture_facts.vram_bytes, orvel_test::kFixtureNvidiaVram);
    ASSERT_EQ(expected.fixture_facts.physical_cores, 14);
    ASSERT_EQ(expected.fixture_facts.logical_threads, 20);
    ASSERT_EQ(expected.fixture_facts.ram_bytes, orvel_test::kFixtureRam);

    std::atomic<int> ready{0};
    std::atomic<int> mismatches{0};
    auto worker = [&](int index) {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
            std::this_thread::yield();
        }
        for (int round = 0; round < kRounds; ++round) {
            // Rotate the order so that different entry points overlap.
            for (int step = 0; step < 7; ++step) {
                bool ok = true;
                switch ((step + index + round) % 7) {
                    case 0:
                        ok = same_facts(fill_hw_facts(sources), expected.fixture_facts);
                        break;
                    case 1: {
                        std::size_t i = 0;
                        for (const HwFacts& facts : orvel_test::kClassifierCases) {
                            ok = ok && same_classification(classify_orvel(facts),
                                                           expected.classifications[i++]);
                        }
                        break;
                    }
                    case 2:
                        ok = std::string(orvel_name(static_cast<Orvel>(round % 7 - 1))) ==
                             kWords[round % 7];
                        ok = ok && same_facts(fill_hw_facts_platform(), expected.platform_facts);
                        break;
                    case 3:
                        ok = same_facts(detect_hw_facts(), expected.platform_facts);
                        break;
                    case 4:
                        ok = same_classification(detect_orvel(), expected.platform_orvel);
                        break;
                    case 5:
                        ok = detect_orvel_word() == expected.platform_word;
                        break;
                    case 6: {
                        // The C interface: its answers, and each thread's own last error.
                        std::size_t i = 0;
                        for (const HwFacts& facts : orvel_test::kClassifierCases) {
                            const orvel_facts c = orvel::detail::to_c(facts);
                            orvel_classification result;
                            const Classification& want = expected.classifications[i++];
                            ok = ok && orvel_classify(&c, sizeof c, &result, sizeof result) == ORVEL_OK &&
                                 result.tier == static_cast<int>(want.tier) && want.reason == result.reason;
                        }
                        const std::string mine = "facts_size is " + std::to_string(index) +
                                                 "; an orvel_facts has 40 bytes, or more from a later release";
                        orvel_facts facts;
                        char message[128];
                        ok = ok && orvel_detect_facts(&facts, static_cast<std::size_t>(index)) == ORVEL_E_ARGUMENT;
                        std::this_thread::yield();
                        ok = ok && orvel_last_error(message, sizeof message) == mine.size() && mine == message;
                        break;
                    }
                }
                if (!ok) {
                    mismatches.fetch_add(1);
                }
            }
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(worker, i);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
