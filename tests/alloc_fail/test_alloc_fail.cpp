// Fails each allocation of a call in turn. This binary replaces the global operator new
// (and new[]) with one that throws std::bad_alloc on the Nth call after being armed, and
// walks N over every allocation that one probe or one classification makes: each run
// must either return the normal result or throw std::bad_alloc, nothing else. Under the
// address sanitizer the leak check at exit also proves that every failed run released
// what it had taken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "classify/classify.hpp"
#include "concurrency/fixture_machine.hpp"
#include "probe/probe.hpp"

namespace {

// Allocations left before the failing one; 0 when disarmed.
long countdown = 0;
bool failed = false;

void* allocate(std::size_t size) {
    if (countdown > 0 && --countdown == 0) {
        failed = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

enum class Outcome { Normal, BadAlloc, WrongResult, OtherException };

// Runs `call` with the Nth allocation failing, for N = 1, 2, ... until a run makes no
// failing allocation. Returns how many allocations one call makes; every run's outcome
// goes into the test's failures.
template <typename Call>
int sweep(const char* what, Call call) {
    for (long n = 1; n < 100000; ++n) {
        failed = false;
        countdown = n;
        Outcome outcome;
        std::string detail;
        try {
            outcome = call() ? Outcome::Normal : Outcome::WrongResult;
        } catch (const std::bad_alloc&) {
            outcome = Outcome::BadAlloc;
        } catch (const std::exception& e) {
            outcome = Outcome::OtherException;
            countdown = 0;
            detail = e.what();
        } catch (...) {
            outcome = Outcome::OtherException;
        }
        countdown = 0;
        EXPECT_NE(outcome, Outcome::WrongResult) << what << ": allocation " << n << " failed";
        EXPECT_NE(outcome, Outcome::OtherException)
            << what << ": allocation " << n << " failed: " << detail;
        if (!failed) {
            EXPECT_EQ(outcome, Outcome::Normal) << what;
            return static_cast<int>(n - 1);
        }
    }
    ADD_FAILURE() << what << ": no run finished without a failing allocation";
    return -1;
}

TEST(AllocationFailure, ProbeOfTheFixtureMachine) {
    orvel_test::FixtureMachine machine;
    const ProbeSources sources = machine.sources();
    const HwFacts expected = fill_hw_facts(sources);
    ASSERT_EQ(expected.vram_bytes, orvel_test::kFixtureNvidiaVram);
    const int allocations = sweep("fill_hw_facts", [&] {
        return orvel_test::same_facts(fill_hw_facts(sources), expected);
    });
    // The text buffer, the pair and card lists, the path buffer, the library's strings.
    EXPECT_GE(allocations, 5);
}

TEST(AllocationFailure, Classifier) {
    for (const HwFacts& facts : orvel_test::kClassifierCases) {
        const Classification expected = classify_orvel(facts);
        sweep(expected.reason.c_str(), [&] {
            return orvel_test::same_classification(classify_orvel(facts), expected);
        });
    }
}

TEST(AllocationFailure, DetectionEntryPointsOnThisMachine) {
    const HwFacts facts = detect_hw_facts();
    const Classification orvel = detect_orvel();
    const std::string word = detect_orvel_word();
    sweep("detect_hw_facts", [&] { return orvel_test::same_facts(detect_hw_facts(), facts); });
    sweep("detect_orvel",
          [&] { return orvel_test::same_classification(detect_orvel(), orvel); });
    sweep("detect_orvel_word", [&] { return detect_orvel_word() == word; });
}

}  // namespace
