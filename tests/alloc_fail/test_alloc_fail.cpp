// Fails each allocation of a call in turn; and, for the C interface, every allocation of
// a new thread's first call, the C library's own (malloc, calloc) included. This binary replaces the global operator new
// (and new[]) with one that throws std::bad_alloc on the Nth call after being armed, and
// walks N over every allocation that one probe or one classification makes: each run
// must either return the normal result or throw std::bad_alloc, nothing else. Under the
// address sanitizer the leak check at exit also proves that every failed run released
// what it had taken.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "classify/classify.hpp"
#include "concurrency/fixture_machine.hpp"
#include "orvel/orvel.h"
#include "probe/probe.hpp"
#include "sysfs_tree.hpp"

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

// While not 0, opendir fails with this errno.
int opendir_error = 0;

extern "C" DIR* opendir(const char* path) {
    if (opendir_error != 0) {
        errno = opendir_error;
        return nullptr;
    }
    static const auto real = reinterpret_cast<DIR* (*)(const char*)>(dlsym(RTLD_NEXT, "opendir"));
    return real(path);
}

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
// The nothrow forms too (std::stable_sort's buffer comes from one), so that every block
// this binary frees came from its own operator new.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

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
    char message[128];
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

// The DRM class directory failing to open: out of memory is ORVEL_E_MEMORY as any other
// allocation failing is; another error the failed scan.
TEST(AllocationFailure, CInterfaceWhenTheDrmScanCannotOpen) {
    const struct {
        int error;
        orvel_status status;
        const char* message;
    } cases[] = {
        {ENOMEM, ORVEL_E_MEMORY, "out of memory"},
        {EACCES, ORVEL_E_PROBE, "cannot open the DRM class directory: /sys/class/drm: Permission denied"},
    };
    for (const auto& c : cases) {
        std::size_t count = 0;
        opendir_error = c.error;
        const orvel_status status = orvel_cards(nullptr, sizeof(orvel_card), 0, &count);
        opendir_error = 0;
        EXPECT_EQ(status, c.status) << c.message;
        EXPECT_EQ(last_error(), c.message);
    }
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

namespace {

// A host of NVIDIA's driver as the exported calls see it, in this process's own mount
// namespace: a BMC's DRM card and two GPUs without DRM cards, the first in MIG mode with
// two MIG devices, every uuid longer than a string holds inline. The management
// library's stand-in is found by its real name (this test's LD_LIBRARY_PATH).
class NvidiaHost {
public:
    NvidiaHost() {
        tree_.add_card("card0", {"0x1a03\n", "0x2000\n"});
        const char* buses[] = {"0000:18:00.0", "0000:2a:00.0"};
        for (int minor = 0; minor < 2; ++minor) {
            tree_.add_driver_gpu(buses[minor], {"0x10de\n", "0x2330\n"});
            tree_.add_nvidia_information(buses[minor], "GPU UUID: \t " + gpu_uuid(minor) + "\nDevice Minor: \t " +
                                                            std::to_string(minor) + "\nGPU Excluded:\t No\n");
        }
        const std::string gib = std::to_string(1ULL << 30), total = std::to_string(80ULL << 30);
        const std::string stub = "totals=" + total + "," + total + ";bus_ids=0000" + buses[0] + ",0000" + buses[1] +
                                 ";uuids=" + gpu_uuid(0) + "," + gpu_uuid(1) + ";minors=0,1;mig_modes=1,0;mig_slots=7;" +
                                 "mig0=0/MIG-" + kLongId + "-0/1/0/1g.10gb/" + std::to_string(10ULL << 30) + "/0,3/MIG-" +
                                 kLongId + "-3///3g.40gb/" + std::to_string(40ULL << 30) + "/";
        setenv("ORVEL_NVML_STUB", stub.c_str(), 1);
    }

    // Binds the tree over /sys and /proc/driver, and a cpuinfo over /proc/cpuinfo; false
    // with the reason when this process may not.
    bool enter(std::string& why) {
        if (geteuid() != 0) return why = "needs root for a private mount namespace", false;
        if (unshare(CLONE_NEWNS) != 0) return why = std::string("unshare: ") + std::strerror(errno), false;
        const std::string cpuinfo = std::string(ORVEL_FIXTURES) + "/cpuinfo/64amd64-4s2n4ca2co.cpuinfo";
        const std::string driver = (tree_.root() / "proc" / "driver").string();
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(tree_.root().c_str(), "/sys", nullptr, MS_BIND, nullptr) != 0 ||
            mount(driver.c_str(), "/proc/driver", nullptr, MS_BIND, nullptr) != 0 ||
            mount(cpuinfo.c_str(), "/proc/cpuinfo", nullptr, MS_BIND, nullptr) != 0) {
            return why = std::string("mount: ") + std::strerror(errno), false;
        }
        return true;
    }

private:
    static constexpr const char* kLongId = "5c1d0c1e-8a3f-4c1b-9d2e-0123456789ab";
    static std::string gpu_uuid(int minor) { return "GPU-" + std::string(kLongId) + "-" + std::to_string(minor); }
    orvel_test::SysfsTree tree_;
};

// One exported call writing into `out`, which holds each of its outputs end to end.
struct CCall {
    const char* name;
    std::function<orvel_status(std::vector<unsigned char>& out)> call;
};

template <typename Record>
Record* at(std::vector<unsigned char>& out, std::size_t offset) {
    return reinterpret_cast<Record*>(out.data() + offset);
}

constexpr std::size_t kCards = 4, kDevices = 4;
constexpr std::size_t kInventoryBytes = kCards * sizeof(orvel_card) + kDevices * sizeof(orvel_mig_device) +
                                        2 * sizeof(std::size_t);

orvel_status inventory(decltype(&orvel_inventory) call, std::vector<unsigned char>& out) {
    auto* cards = at<orvel_card>(out, 0);
    auto* devices = at<orvel_mig_device>(out, kCards * sizeof(orvel_card));
    auto* counts = at<std::size_t>(out, kCards * sizeof(orvel_card) + kDevices * sizeof(orvel_mig_device));
    return call(cards, sizeof *cards, kCards, &counts[0], devices, sizeof *devices, kDevices, &counts[1]);
}

orvel_status cards(decltype(&orvel_cards) call, std::vector<unsigned char>& out) {
    return call(at<orvel_card>(out, 0), sizeof(orvel_card), kCards, at<std::size_t>(out, kCards * sizeof(orvel_card)));
}

orvel_status devices(decltype(&orvel_devices) call, std::vector<unsigned char>& out) {
    return call(at<orvel_device>(out, 0), sizeof(orvel_device), kDevices,
                at<std::size_t>(out, kDevices * sizeof(orvel_device)));
}

orvel_status npus(decltype(&orvel_npus) call, std::vector<unsigned char>& out) {
    return call(at<orvel_npu>(out, 0), sizeof(orvel_npu), kDevices, at<std::size_t>(out, kDevices * sizeof(orvel_npu)));
}

orvel_status best(int within_limits, std::vector<unsigned char>& out) {
    return orvel_best_device(0, within_limits, at<orvel_device>(out, 0), sizeof(orvel_device),
                             at<orvel_bool>(out, sizeof(orvel_device)));
}

const std::string kFactsText = R"({"ram_bytes": 1, "physical_cores": 2, "logical_threads": 3, "gpu_kind": 0,
    "vram_bytes": 0, "has_discrete_gpu": false, "is_apple_silicon": false, "is_intel_arc": false})";

// Every exported call that can allocate, with outputs for all it writes.
const CCall kCalls[] = {
    {"orvel_detect_facts", [](auto& out) { return orvel_detect_facts(at<orvel_facts>(out, 0), sizeof(orvel_facts)); }},
    {"orvel_classify",
     [](auto& out) {
         const orvel_facts facts = workstation();
         return orvel_classify(&facts, sizeof facts, at<orvel_classification>(out, 0), sizeof(orvel_classification));
     }},
    {"orvel_detect",
     [](auto& out) {
         return orvel_detect(at<orvel_facts>(out, 0), sizeof(orvel_facts),
                             at<orvel_classification>(out, sizeof(orvel_facts)), sizeof(orvel_classification));
     }},
    {"orvel_read_facts",
     [](auto& out) {
         return orvel_read_facts(kFactsText.data(), kFactsText.size(), at<orvel_facts>(out, 0), sizeof(orvel_facts));
     }},
    {"orvel_explain",
     [](auto& out) {
         const orvel_facts facts = workstation();
         constexpr std::size_t kSteps = 16;
         return orvel_explain(&facts, sizeof facts, at<orvel_step>(out, 0), sizeof(orvel_step), kSteps,
                              at<std::size_t>(out, kSteps * sizeof(orvel_step)));
     }},
    {"orvel_read_limits", [](auto& out) { return orvel_read_limits(at<orvel_limits>(out, 0), sizeof(orvel_limits)); }},
    {"orvel_detect_within_limits",
     [](auto& out) {
         const std::size_t facts = sizeof(orvel_within_limits), limits = facts + 2 * sizeof(orvel_facts);
         return orvel_detect_within_limits(at<orvel_within_limits>(out, 0), sizeof(orvel_within_limits),
                                           at<orvel_facts>(out, facts), at<orvel_facts>(out, facts + sizeof(orvel_facts)),
                                           sizeof(orvel_facts), at<orvel_limits>(out, limits), sizeof(orvel_limits));
     }},
    {"orvel_cards", [](auto& out) { return cards(orvel_cards, out); }},
    {"orvel_cards_within_limits", [](auto& out) { return cards(orvel_cards_within_limits, out); }},
    {"orvel_inventory", [](auto& out) { return inventory(orvel_inventory, out); }},
    {"orvel_inventory_within_limits", [](auto& out) { return inventory(orvel_inventory_within_limits, out); }},
    {"orvel_devices", [](auto& out) { return devices(orvel_devices, out); }},
    {"orvel_devices_within_limits", [](auto& out) { return devices(orvel_devices_within_limits, out); }},
    {"orvel_best_device", [](auto& out) { return best(0, out); }},
    {"orvel_best_device within limits", [](auto& out) { return best(1, out); }},
    {"orvel_npus", [](auto& out) { return npus(orvel_npus, out); }},
    {"orvel_npus_within_limits", [](auto& out) { return npus(orvel_npus_within_limits, out); }},
};

constexpr std::size_t kOutputBytes = 16 * sizeof(orvel_step) + kInventoryBytes + sizeof(orvel_within_limits) +
                                     2 * sizeof(orvel_facts) + sizeof(orvel_limits);

std::vector<unsigned char> result_of(const CCall& call, orvel_status& status) {
    std::vector<unsigned char> out(kOutputBytes, 0);
    status = call.call(out);
    return out;
}

// Every exported call with each of its allocations failing in turn, on a host with
// NVIDIA cards and MIG devices: the whole answer or ORVEL_E_MEMORY, never an abort.
// In a test run of its own: the mount namespace stays the process's.
TEST(NvidiaHost, EveryCallReturnsItsAnswerOrOutOfMemory) {
    NvidiaHost host;
    std::string why;
    if (!host.enter(why)) GTEST_SKIP() << why;
    orvel_card listed[kCards];
    orvel_mig_device devices[kDevices];
    std::size_t card_count = 0, device_count = 0;
    ASSERT_EQ(orvel_inventory(listed, sizeof *listed, kCards, &card_count, devices, sizeof *devices, kDevices,
                              &device_count),
              ORVEL_OK);
    ASSERT_EQ(card_count, 3u);
    ASSERT_EQ(device_count, 2u);
    ASSERT_GT(std::strlen(devices[0].uuid), sizeof(std::string));  // beyond the small-string buffer
    for (const CCall& call : kCalls) {
        orvel_status status;
        const std::vector<unsigned char> expected = result_of(call, status);
        ASSERT_EQ(status, ORVEL_OK) << call.name;
        const int allocations = sweep(call.name, [&] {
            const std::vector<unsigned char> out = result_of(call, status);
            if (status == ORVEL_E_MEMORY) {
                EXPECT_EQ(last_error(), "out of memory") << call.name;
                throw std::bad_alloc();
            }
            return status == ORVEL_OK && out == expected;
        });
        EXPECT_GT(allocations, 0) << call.name;
    }
}

}  // namespace
