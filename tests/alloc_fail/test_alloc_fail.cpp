// Fails each allocation of a call in turn; and, for the C interface, every allocation of
// a new thread's first call, the C library's own (malloc, calloc) included. This binary replaces the global operator new
// (and new[]) with one that throws std::bad_alloc on the Nth call after being armed, and
// walks N over every allocation that one probe or one classification makes: each run
// must either return the normal result or throw std::bad_alloc, nothing else. Under the
// address sanitizer the leak check at exit also proves that every failed run released
// what it had taken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "classify/classify.hpp"
#include "concurrency/fixture_machine.hpp"
#include "orvel/orvel.h"
#include "probe/probe.hpp"

// While set, every allocation of this thread fails: the C library's too, which it makes
// for a thread's own bookkeeping (the list of its thread_local destructors, say). The
// sanitizers bring their own allocator, which this cannot stand in front of.
thread_local bool fail_every_allocation = false;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVEL_FAILS_C_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVEL_FAILS_C_ALLOCATIONS 0
#endif
#endif
#ifndef ORVEL_FAILS_C_ALLOCATIONS
#define ORVEL_FAILS_C_ALLOCATIONS 1
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* malloc(std::size_t size) noexcept {
    return fail_every_allocation ? nullptr : __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
    return fail_every_allocation ? nullptr : __libc_calloc(count, size);
}
#endif

namespace {

// Allocations left before the failing one; 0 when disarmed.
long countdown = 0;
bool failed = false;

void* allocate(std::size_t size) {
    if (fail_every_allocation) throw std::bad_alloc();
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

orvel_facts workstation() {
    orvel_facts facts{};
    facts.ram_bytes = 48ULL << 30;
    facts.physical_cores = 8;
    facts.logical_threads = 16;
    facts.gpu_kind = ORVEL_GPU_DISCRETE;
    facts.vram_bytes = 16ULL << 30;
    facts.has_discrete_gpu = 1;
    return facts;
}

std::string last_error() {
    char message[64];
    orvel_last_error(message, sizeof message);
    return message;
}

// Each allocation of a C call failing in turn: the right answer or ORVEL_E_MEMORY with
// its message, never anything else.
TEST(AllocationFailure, CInterface) {
    const orvel_facts facts = workstation();
    orvel_classification expected;
    ASSERT_EQ(orvel_classify(&facts, sizeof facts, &expected, sizeof expected), ORVEL_OK);
    const std::string text = R"({"ram_bytes": 1, "physical_cores": 2, "logical_threads": 3, "gpu_kind": 0,
        "vram_bytes": 0, "has_discrete_gpu": false, "is_apple_silicon": false, "is_intel_arc": false})";
    const auto status_as_outcome = [](orvel_status status) {
        if (status == ORVEL_E_MEMORY) {
            EXPECT_EQ(last_error(), "out of memory");
            throw std::bad_alloc();
        }
        return status == ORVEL_OK;
    };
    sweep("orvel_classify", [&] {
        orvel_classification result;
        return status_as_outcome(orvel_classify(&facts, sizeof facts, &result, sizeof result)) &&
               std::string(result.reason) == expected.reason;
    });
    sweep("orvel_read_facts", [&] {
        orvel_facts read;
        return status_as_outcome(orvel_read_facts(text.data(), text.size(), &read, sizeof read)) &&
               read.logical_threads == 3;
    });
}

// A new thread's first call with nothing left to allocate: a status, not the end of the
// process (as when the last error needed a thread_local destructor registered).
TEST(AllocationFailure, CInterfaceOnANewThreadsFirstCall) {
    if (!ORVEL_FAILS_C_ALLOCATIONS) GTEST_SKIP() << "a sanitizer's allocator is in place";
    const orvel_facts facts = workstation();
    orvel_status status = ORVEL_OK;
    std::string message;
    std::thread([&] {
        orvel_classification result;
        fail_every_allocation = true;
        status = orvel_classify(&facts, sizeof facts, &result, sizeof result);
        fail_every_allocation = false;
        message = last_error();
    }).join();
    EXPECT_EQ(status, ORVEL_E_MEMORY);
    EXPECT_EQ(message, "out of memory");
}

}  // namespace
