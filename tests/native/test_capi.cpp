// liborvel's C interface against the core it wraps, and its contract: statuses, the
// last error per thread, buffers the caller sizes, nothing written by a failed call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "classify/classify.hpp"
#include "classify/explain.hpp"
#include "orvel/orvel.h"
#include "orvel/orvel.hpp"
#include "report/facts_reader.hpp"

namespace {

std::string last_error() {
    std::string message(orvel_last_error(nullptr, 0), '\0');
    orvel_last_error(&message[0], message.size() + 1);
    return message;
}

// The core's record of a C one, as the library reads it.
HwFacts core_facts(const orvel_facts& c) { return orvel::detail::from_c<HwFacts>(c); }

orvel_facts workstation() {
    orvel_facts f{};
    f.ram_bytes = 48ULL << 30;
    f.physical_cores = 8;
    f.logical_threads = 16;
    f.gpu_kind = ORVEL_GPU_DISCRETE;
    f.vram_bytes = 16ULL << 30;
    f.has_discrete_gpu = true;
    return f;
}

// Every record of the tier grid: the C answer is the core's, the reason fits the
// documented size, and the steps are the explanation's.
TEST(CInterface, ClassifyAndExplainMatchTheCoreOverTheGrid) {
    std::ifstream file(ORVEL_FIXTURES "/tier_grid.json");
    ASSERT_TRUE(file);
    const nlohmann::json grid = nlohmann::json::parse(file);
    std::size_t records = 0;
    for (std::uint64_t ram : grid.at("ram_bytes").get<std::vector<std::uint64_t>>())
        for (std::int32_t cores : grid.at("physical_cores").get<std::vector<std::int32_t>>())
            for (std::int32_t threads : grid.at("logical_threads").get<std::vector<std::int32_t>>())
                for (std::int32_t kind : grid.at("gpu_kind").get<std::vector<std::int32_t>>())
                    for (std::uint64_t vram : grid.at("vram_bytes").get<std::vector<std::uint64_t>>())
                        for (unsigned flags : grid.at("flags").get<std::vector<unsigned>>()) {
                            const orvel_facts c{ram,
                                                cores,
                                                threads,
                                                kind,
                                                vram,
                                                static_cast<orvel_bool>(flags & 1),
                                                static_cast<orvel_bool>((flags >> 1) & 1),
                                                static_cast<orvel_bool>((flags >> 2) & 1)};
                            const Explanation core = explain_orvel(core_facts(c));
                            orvel_classification result;
                            ASSERT_EQ(orvel_classify(&c, sizeof c, &result, sizeof result), ORVEL_OK) << last_error();
                            ASSERT_EQ(result.tier, static_cast<int>(core.result.tier));
                            ASSERT_EQ(result.reason, core.result.reason);
                            orvel_step steps[ORVEL_MAX_STEPS];
                            std::size_t count = 0;
                            ASSERT_EQ(orvel_explain(&c, sizeof c, steps, sizeof steps[0], ORVEL_MAX_STEPS, &count),
                                      ORVEL_OK);
                            ASSERT_EQ(count, core.steps.size());
                            for (std::size_t i = 0; i < count; ++i) {
                                const RuleStep& want = core.steps[i];
                                ASSERT_STREQ(steps[i].rule, rule_name(want.rule));
                                ASSERT_EQ(steps[i].facts_read, want.facts_read);
                                ASSERT_EQ(steps[i].fired != 0, want.fired);
                                ASSERT_EQ(steps[i].decided != 0, want.decided);
                                ASSERT_EQ(steps[i].tier, static_cast<int>(want.tier));
                                ASSERT_STREQ(steps[i].phrase, want.phrase);
                                ASSERT_EQ(steps[i].threshold_count, want.threshold_count);
                                for (std::size_t t = 0; t < want.threshold_count; ++t) {
                                    ASSERT_STREQ(steps[i].threshold_names[t], want.thresholds[t].name);
                                    ASSERT_EQ(steps[i].threshold_facts[t], static_cast<int>(want.thresholds[t].fact));
                                    ASSERT_EQ(steps[i].threshold_values[t], want.thresholds[t].value);
                                }
                            }
                            ++records;
                        }
    EXPECT_GT(records, 1000U);
}

// A failure writes none of the outputs but an array's count, names the fault, and the
// next success clears it.
TEST(CInterface, FailuresWriteNothingButTheCountAndKeepTheMessage) {
    const orvel_facts facts = workstation();
    orvel_classification result;
    std::memset(&result, 'x', sizeof result);
    const orvel_classification untouched = result;
    orvel_step steps[ORVEL_MAX_STEPS];
    struct Case {
        orvel_status status;
        std::string message;
        orvel_status (*call)(const orvel_facts*, orvel_classification*, orvel_step*);
    };
    const Case cases[] = {
        {ORVEL_E_ARGUMENT, "facts must not be null",
         [](const orvel_facts*, orvel_classification* r, orvel_step*) { return orvel_classify(nullptr, 40, r, sizeof *r); }},
        {ORVEL_E_ARGUMENT, "result must not be null",
         [](const orvel_facts* f, orvel_classification*, orvel_step*) { return orvel_classify(f, sizeof *f, nullptr, 260); }},
        {ORVEL_E_ARGUMENT, "facts_size is 39; an orvel_facts has 40 bytes, or more from a later release",
         [](const orvel_facts* f, orvel_classification* r, orvel_step*) { return orvel_classify(f, 39, r, sizeof *r); }},
        {ORVEL_E_ARGUMENT, "result_size is 4; an orvel_classification has 260 bytes, or more from a later release",
         [](const orvel_facts* f, orvel_classification* r, orvel_step*) { return orvel_classify(f, sizeof *f, r, 4); }},
        {ORVEL_E_ARGUMENT, "facts must not be null",
         [](const orvel_facts*, orvel_classification*, orvel_step*) { return orvel_detect_facts(nullptr, 40); }},
        {ORVEL_E_ARGUMENT, "result_size is 0; an orvel_classification has 260 bytes, or more from a later release",
         [](const orvel_facts*, orvel_classification* r, orvel_step*) { return orvel_detect(nullptr, 0, r, 0); }},
        {ORVEL_E_ARGUMENT, "step_size is 8; an orvel_step has 96 bytes, or more from a later release",
         [](const orvel_facts* f, orvel_classification*, orvel_step* s) {
             std::size_t n = 7;
             return orvel_explain(f, sizeof *f, s, 8, ORVEL_MAX_STEPS, &n);
         }},
        {ORVEL_E_ARGUMENT, "limits must not be null",
         [](const orvel_facts*, orvel_classification*, orvel_step*) { return orvel_read_limits(nullptr, 0); }},
        {ORVEL_E_ARGUMENT, "view must not be null",
         [](const orvel_facts*, orvel_classification*, orvel_step*) {
             return orvel_detect_within_limits(nullptr, 0, nullptr, nullptr, 0, nullptr, 0);
         }},
        {ORVEL_E_ARGUMENT, "count must not be null",
         [](const orvel_facts*, orvel_classification*, orvel_step*) { return orvel_cards(nullptr, 896, 0, nullptr); }},
        {ORVEL_E_ARGUMENT, "device_count must not be null",
         [](const orvel_facts*, orvel_classification*, orvel_step*) {
             std::size_t n = 0;
             return orvel_inventory(nullptr, 896, 0, &n, nullptr, 664, 0, nullptr);
         }},
        // Between two layouts: a stride that would hold part of a field.
        {ORVEL_E_ARGUMENT, "card_size is 911; an orvel_card has 896 or 912 or " + std::to_string(sizeof(orvel_card)) + " bytes, or more from a later release",
         [](const orvel_facts*, orvel_classification*, orvel_step*) {
             std::size_t n = 0;
             return orvel_cards(nullptr, 911, 0, &n);
         }},
        {ORVEL_E_ARGUMENT, "device_size is 600; an orvel_mig_device has 664 bytes, or more from a later release",
         [](const orvel_facts*, orvel_classification*, orvel_step*) {
             std::size_t n = 0, m = 0;
             return orvel_inventory_within_limits(nullptr, 896, 0, &n, nullptr, 600, 0, &m);
         }},
        {ORVEL_E_ARGUMENT, "devices must not be null",
         [](const orvel_facts*, orvel_classification*, orvel_step*) {
             std::size_t n = 0, m = 0;
             return orvel_inventory(nullptr, 896, 0, &n, nullptr, 664, 2, &m);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(&facts, &result, steps), c.status) << c.message;
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(std::memcmp(&result, &untouched, sizeof result), 0) << c.message;
    }

    // An array too small: its count alone is written, the number needed, whatever the
    // capacity, an empty array included.
    for (std::size_t capacity : {0, 1, 4}) {
        std::size_t count = 99;
        EXPECT_EQ(orvel_explain(&facts, sizeof facts, capacity ? steps : nullptr, sizeof steps[0], capacity, &count),
                  ORVEL_E_BUFFER);
        EXPECT_EQ(count, 5U) << capacity;
        EXPECT_EQ(last_error(), "the explanation's step count needs 5; the array holds " + std::to_string(capacity));
    }

    // A recorded record's fault reads as the command's, without the file name before it.
    orvel_facts read = workstation();
    const std::string text = "{\"ram_bytes\": true}";
    EXPECT_EQ(orvel_read_facts(text.data(), text.size(), &read, sizeof read), ORVEL_E_FACTS);
    try {
        read_facts(text);
        ADD_FAILURE() << "read_facts took a bad record";
    } catch (const FactsError& e) {
        EXPECT_EQ(last_error(), e.what());
    }
    EXPECT_EQ(read.ram_bytes, 48ULL << 30);

    ASSERT_EQ(orvel_classify(&facts, sizeof facts, &result, sizeof result), ORVEL_OK);
    EXPECT_EQ(result.tier, ORVEL_WORKSTATION);
    EXPECT_EQ(last_error(), "");
}

// A caller's record of a later header, larger than this library's: the library's fields
// as for its own size and zero past them; an array walked at the caller's stride. An
// input of a later header is read as far as this library's fields, and refused when it
// sets one past them.
TEST(CInterface, RecordsOfAnotherSizeAreWrittenAndReadAsFarAsBothKnow) {
    constexpr std::size_t later = 64;  // bytes a later release added to every record
    const orvel_facts facts = workstation();
    orvel_classification own;
    ASSERT_EQ(orvel_classify(&facts, sizeof facts, &own, sizeof own), ORVEL_OK);
    orvel_step own_steps[ORVEL_MAX_STEPS];
    std::size_t own_count = 0;
    ASSERT_EQ(orvel_explain(&facts, sizeof facts, own_steps, sizeof own_steps[0], ORVEL_MAX_STEPS, &own_count),
              ORVEL_OK);

    std::vector<unsigned char> input(sizeof facts + later, 0);
    std::memcpy(input.data(), &facts, sizeof facts);
    std::vector<unsigned char> output(sizeof own + later, 0xAA);
    const auto* in = reinterpret_cast<const orvel_facts*>(input.data());
    auto* out = reinterpret_cast<orvel_classification*>(output.data());
    ASSERT_EQ(orvel_classify(in, input.size(), out, output.size()), ORVEL_OK) << last_error();
    EXPECT_EQ(std::memcmp(output.data(), &own, sizeof own), 0);
    EXPECT_EQ(std::count(output.begin() + sizeof own, output.end(), 0), static_cast<long>(later));

    const std::size_t stride = sizeof(orvel_step) + later;
    std::vector<unsigned char> steps(stride * ORVEL_MAX_STEPS, 0xAA);
    std::size_t count = 0;
    ASSERT_EQ(orvel_explain(in, input.size(), reinterpret_cast<orvel_step*>(steps.data()), stride, ORVEL_MAX_STEPS,
                            &count),
              ORVEL_OK);
    ASSERT_EQ(count, own_count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* entry = steps.data() + i * stride;
        EXPECT_EQ(std::memcmp(entry, &own_steps[i], sizeof own_steps[i]), 0) << i;
        EXPECT_TRUE(std::all_of(entry + sizeof(orvel_step), entry + stride, [](unsigned char b) { return b == 0; }));
    }

    input.back() = 1;
    std::memset(output.data(), 0xAA, output.size());
    EXPECT_EQ(orvel_classify(in, input.size(), out, output.size()), ORVEL_E_ARGUMENT);
    EXPECT_EQ(last_error(), "facts sets fields that this liborvel does not know: the bytes past its 40 must be 0");
    EXPECT_EQ(std::count(output.begin(), output.end(), 0xAA), static_cast<long>(output.size()));
}

// The names of every status, and the release as a number the header's macros give.
TEST(CInterface, StatusNamesAndVersion) {
    const std::pair<int, const char*> names[] = {
        {ORVEL_OK, "ORVEL_OK"},           {ORVEL_E_PROBE, "ORVEL_E_PROBE"},   {ORVEL_E_FACTS, "ORVEL_E_FACTS"},
        {ORVEL_E_ARGUMENT, "ORVEL_E_ARGUMENT"}, {ORVEL_E_BUFFER, "ORVEL_E_BUFFER"}, {ORVEL_E_MEMORY, "ORVEL_E_MEMORY"},
        {6, "unknown status"},            {-1, "unknown status"}};
    for (const auto& [status, name] : names) EXPECT_STREQ(orvel_status_name(status), name) << status;
    EXPECT_EQ(orvel_version_number(), static_cast<unsigned>(ORVEL_VERSION_NUMBER));
    EXPECT_EQ(std::to_string(ORVEL_VERSION_MAJOR) + "." + std::to_string(ORVEL_VERSION_MINOR) + "." +
                  std::to_string(ORVEL_VERSION_PATCH),
              orvel_version());
}

}  // namespace

namespace {

// The last error is the calling thread's: a failure elsewhere does not reach it.
TEST(CInterface, LastErrorIsPerThread) {
    ASSERT_EQ(orvel_detect_facts(nullptr, sizeof(orvel_facts)), ORVEL_E_ARGUMENT);
    std::string other = "unset";
    std::thread([&] { other = last_error(); }).join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(last_error(), "facts must not be null");
    // As snprintf: the message cut to the buffer, its whole length returned.
    char small[6];
    EXPECT_EQ(orvel_last_error(small, sizeof small), std::strlen("facts must not be null"));
    EXPECT_STREQ(small, "facts");
}

// The C++ interface throws the C interface's failures with their message.
TEST(CppInterface, FailuresAreErrorsWithTheMessage) {
    try {
        orvel::read_facts("[]");
        ADD_FAILURE() << "no exception";
    } catch (const orvel::Error& e) {
        EXPECT_EQ(e.status(), ORVEL_E_FACTS);
        EXPECT_EQ(std::string(e.what()), last_error());
    }
    const orvel_facts c = workstation();
    const orvel::Explanation explanation = orvel::explain_orvel(orvel::detail::from_c(c));
    EXPECT_EQ(explanation.result.reason, classify_orvel(core_facts(c)).reason);
    ASSERT_EQ(explanation.steps.size(), 5U);
    EXPECT_EQ(explanation.steps[0].rule, "ram_gate");
    EXPECT_EQ(explanation.steps[0].facts_read, std::vector<int>{ORVEL_FACT_RAM_BYTES});
    EXPECT_STREQ(orvel::version(), orvel_version());
}

}  // namespace

namespace {

// A card's C fields in the C++ record: "" and a clear has_ flag are empty, the use
// answer keeps its three states.
TEST(CppInterface, CardFieldsConvert) {
    orvel_card c{};
    std::strcpy(c.name, "card1");
    std::strcpy(c.driver, "amdgpu");
    c.has_memory_bytes = true;
    c.memory_bytes = 1;
    c.memory_source = ORVEL_MEMORY_SYSFS;
    std::strcpy(c.unusable_reason, "/dev/dri/card1");
    const std::pair<int, std::optional<bool>> uses[] = {{ORVEL_CARD_NOT_JUDGED, std::nullopt},
                                                        {ORVEL_CARD_UNKNOWN, std::nullopt},
                                                        {ORVEL_CARD_UNUSABLE, false},
                                                        {ORVEL_CARD_USABLE, true}};
    for (const auto& [code, usable] : uses) {
        c.usable = code;
        const orvel::Card card = orvel::detail::from_c(c);
        EXPECT_EQ(card.usable, usable) << code;
        EXPECT_EQ(card.name, "card1");
        EXPECT_EQ(card.driver, std::optional<std::string>("amdgpu"));
        EXPECT_EQ(card.pci_bus_id, std::nullopt);
        EXPECT_EQ(card.memory_bytes, std::optional<std::uint64_t>(1));
        EXPECT_EQ(card.memory_used_bytes, std::nullopt);
        EXPECT_EQ(card.memory_source, orvel::MemorySource::Sysfs);
        EXPECT_EQ(card.unusable_reason, "/dev/dri/card1");
    }
}

// The memory a model can use crosses the C record whole: kind, its source, the GTT, the
// model memory, the dmem limit; a clear has_ flag stays empty.
TEST(CppInterface, ModelMemoryFieldsConvert) {
    orvel_card c{};
    c.found_by = ORVEL_FOUND_BY_DXG;
    c.memory_kind = ORVEL_MEMORY_KIND_UNIFIED;
    std::strcpy(c.memory_kind_source, "uma");
    c.has_gtt_bytes = true;
    c.gtt_bytes = 96ULL << 30;
    c.has_model_memory_bytes = true;
    c.model_memory_bytes = 96ULL << 30;
    c.has_dmem_max_bytes = true;
    c.dmem_max_bytes = 8ULL << 30;
    std::strcpy(c.dmem_file, "/sys/fs/cgroup/pod/dmem.max");
    const orvel::Card card = orvel::detail::from_c(c);
    EXPECT_EQ(card.found_by, orvel::FoundBy::Dxg);
    EXPECT_EQ(card.memory_kind, orvel::MemoryKind::Unified);
    EXPECT_EQ(card.memory_kind_source, "uma");
    EXPECT_EQ(card.gtt_bytes, std::optional<std::uint64_t>(96ULL << 30));
    EXPECT_EQ(card.gtt_used_bytes, std::nullopt);
    EXPECT_EQ(card.model_memory_bytes, std::optional<std::uint64_t>(96ULL << 30));
    EXPECT_EQ(card.dmem_max_bytes, std::optional<std::uint64_t>(8ULL << 30));
    EXPECT_EQ(card.dmem_file, "/sys/fs/cgroup/pod/dmem.max");
    EXPECT_EQ(card.dmem_current_bytes, std::nullopt);
}

// The placement block's C fields in the C++ record: 0 for a link the kernel does not
// describe and "" for a text are empty; and an NPU's record.
TEST(CppInterface, PlacementAndNpuFieldsConvert) {
    orvel_card c{};
    c.has_numa_node = true;
    c.numa_node = 1;
    std::strcpy(c.local_cpulist, "16-31");
    c.has_local_cpus = true;
    c.local_cpus = 16;
    c.current_link_speed_gts = 2.5;
    c.current_link_width = 16;
    c.path_link_width = 8;
    std::strcpy(c.pcie_root, "pci0000:80");
    std::strcpy(c.gfx_target, "gfx90a");
    const orvel::Card card = orvel::detail::from_c(c);
    EXPECT_EQ(card.numa_node, std::optional<std::int32_t>(1));
    EXPECT_EQ(card.local_cpulist, std::optional<std::string>("16-31"));
    EXPECT_EQ(card.local_cpus, std::optional<std::uint32_t>(16));
    EXPECT_EQ(card.local_cpus_allowed, std::nullopt);
    EXPECT_EQ(card.current_link_speed_gts, std::optional<double>(2.5));
    EXPECT_EQ(card.max_link_speed_gts, std::nullopt);
    EXPECT_EQ(card.path_link_width, std::optional<std::uint32_t>(8));
    EXPECT_EQ(card.path_link_speed_gts, std::nullopt);
    EXPECT_EQ(card.pcie_root, std::optional<std::string>("pci0000:80"));
    EXPECT_EQ(card.gfx_target, std::optional<std::string>("gfx90a"));
    EXPECT_EQ(card.product_name, std::nullopt);

    orvel_npu n{};
    std::strcpy(n.name, "accel0");
    std::strcpy(n.node, "/dev/accel/accel0");
    n.has_vendor_id = true;
    n.vendor_id = 0x8086;
    std::strcpy(n.driver, "intel_vpu");
    n.usable = ORVEL_CARD_UNUSABLE;
    std::strcpy(n.unusable_reason, "no device node");
    const orvel::Npu npu = orvel::detail::from_c(n);
    EXPECT_EQ(npu.name, "accel0");
    EXPECT_EQ(npu.vendor_id, std::optional<std::uint64_t>(0x8086));
    EXPECT_EQ(npu.device_id, std::nullopt);
    EXPECT_EQ(npu.pci_bus_id, std::nullopt);
    EXPECT_EQ(npu.usable, std::optional<bool>(false));
    EXPECT_EQ(npu.unusable_reason, "no device node");
}

}  // namespace
