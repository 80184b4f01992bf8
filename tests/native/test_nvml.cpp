// The NVIDIA memory query against the management library's stand-in, whose call log
// shows what was called, in which order, and that the library went away afterwards.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../nvml_stub/stub_env.hpp"
#include "probe/gpu/gpu_select.hpp"
#include "probe/gpu/nvml.hpp"
#include "sysfs_tree.hpp"

using orvel_test::NvmlStubEnv;
using orvel_test::SysfsTree;
using Calls = std::vector<std::string>;

namespace {

bool still_loaded(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

}  // namespace

TEST(NvmlQuery, CallsAndResults) {
    struct Case {
        const char* what;
        const char* stub;
        const char* library;
        std::uint64_t result;
        Calls calls;
    };
    // The failing device is the larger one wherever it matters, so a status that is
    // ignored changes the result (the stand-in fills outputs even when it fails).
    const std::vector<Case> cases = {
        {"two devices", "totals=1000,3000", ORVEL_NVML_STUB_FULL, 3000,
         {"load", "init", "count", "handle 0", "memory 0", "handle 1", "memory 1", "shutdown", "unload"}},
        {"largest of three", "totals=4294967296,25769803776,8589934592", ORVEL_NVML_STUB_FULL,
         25769803776,
         {"load", "init", "count", "handle 0", "memory 0", "handle 1", "memory 1", "handle 2", "memory 2",
          "shutdown", "unload"}},
        {"init fails", "init=1;totals=1000", ORVEL_NVML_STUB_FULL, 0, {"load", "init", "unload"}},
        {"count fails", "count=3;totals=1000", ORVEL_NVML_STUB_FULL, 0,
         {"load", "init", "count", "shutdown", "unload"}},
        {"no devices", "", ORVEL_NVML_STUB_FULL, 0, {"load", "init", "count", "shutdown", "unload"}},
        {"handle fails next to a good device", "totals=9000,1000;handle_fail=0", ORVEL_NVML_STUB_FULL, 1000,
         {"load", "init", "count", "handle 0", "handle 1", "memory 1", "shutdown", "unload"}},
        {"null handle next to a good device", "totals=1000,9000;null_handle=1", ORVEL_NVML_STUB_FULL, 1000,
         {"load", "init", "count", "handle 0", "memory 0", "handle 1", "shutdown", "unload"}},
        {"memory fails next to a good device", "totals=9000,1000;memory_fail=0", ORVEL_NVML_STUB_FULL, 1000,
         {"load", "init", "count", "handle 0", "memory 0", "handle 1", "memory 1", "shutdown", "unload"}},
        {"every device fails", "totals=9000,1000;memory_fail=0;handle_fail=1", ORVEL_NVML_STUB_FULL, 0,
         {"load", "init", "count", "handle 0", "memory 0", "handle 1", "shutdown", "unload"}},
        {"library lacks the memory query", "totals=1000", ORVEL_NVML_STUB_NO_MEMORY_INFO, 0,
         {"load", "unload"}},
        {"no library", "totals=1000", "/nonexistent/libnvidia-ml.so.1", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NvmlStubEnv stub(c.stub);
        EXPECT_EQ(query_nvml_memory(c.library), c.result);
        EXPECT_EQ(stub.calls(), c.calls);
        EXPECT_FALSE(still_loaded(ORVEL_NVML_STUB_FULL));
        EXPECT_FALSE(still_loaded(ORVEL_NVML_STUB_NO_MEMORY_INFO));
    }
}

TEST(NvmlQuery, NotLoadedWithoutAnNvidiaCard) {
    SysfsTree tree;
    tree.add_card("card0", {"0x8086\n", "0x56a0\n"});
    tree.add_card("card1", {"0x1002\n", "0x73bf\n", "8589934592\n"});
    tree.add_card("card2", {"0x0000\n", "0x2204\n"});  // skipped, so not an NVIDIA card
    NvmlStubEnv stub("totals=1000");
    HwFacts facts;
    probe_graphics(facts, tree.sources(ORVEL_NVML_STUB_FULL));
    EXPECT_EQ(stub.calls(), Calls{});
    EXPECT_EQ(facts.vram_bytes, 8589934592u);
}

TEST(NvmlQuery, LoadedOnceForSeveralNvidiaCards) {
    SysfsTree tree;
    tree.add_card("card0", {"0x10de\n", "0x2204\n"});
    tree.add_card("card1", {"0x10de\n", "0x2484\n"});
    NvmlStubEnv stub("totals=1000");
    HwFacts facts;
    probe_graphics(facts, tree.sources(ORVEL_NVML_STUB_FULL));
    EXPECT_EQ(stub.calls(), (Calls{"load", "init", "count", "handle 0", "memory 0", "shutdown", "unload"}));
    EXPECT_EQ(facts.vram_bytes, 1000u);
}
