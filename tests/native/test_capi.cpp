// liborvel's C interface against the core it wraps, and its contract: statuses, the
// last error per thread, buffers the caller sizes, nothing written by a failed call.
#include <gtest/gtest.h>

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
                            const orvel_facts c{ram, cores, threads, kind, vram, (flags & 1) != 0,
                                                (flags & 2) != 0, (flags & 4) != 0};
                            const HwFacts record = orvel::detail::from_c(c);
                            const Explanation core = explain_orvel(record);
                            orvel_tier tier;
                            char reason[ORVEL_REASON_SIZE];
                            ASSERT_EQ(orvel_classify(&c, &tier, reason, sizeof reason), ORVEL_OK) << last_error();
                            ASSERT_EQ(static_cast<int>(tier), static_cast<int>(core.result.tier));
                            ASSERT_EQ(reason, core.result.reason);
                            orvel_step steps[ORVEL_MAX_STEPS];
                            std::size_t count = 0;
                            ASSERT_EQ(orvel_explain(&c, steps, ORVEL_MAX_STEPS, &count), ORVEL_OK);
                            ASSERT_EQ(count, core.steps.size());
                            for (std::size_t i = 0; i < count; ++i) {
                                const RuleStep& want = core.steps[i];
                                ASSERT_STREQ(steps[i].rule, rule_name(want.rule));
                                ASSERT_EQ(steps[i].facts_read, want.facts_read);
                                ASSERT_EQ(steps[i].fired, want.fired);
                                ASSERT_EQ(steps[i].decided, want.decided);
                                ASSERT_EQ(steps[i].tier, static_cast<int>(want.tier));
                                ASSERT_STREQ(steps[i].phrase, want.phrase);
                                ASSERT_EQ(steps[i].threshold_count, want.threshold_count);
                                for (std::size_t t = 0; t < want.threshold_count; ++t) {
                                    ASSERT_STREQ(steps[i].thresholds[t].name, want.thresholds[t].name);
                                    ASSERT_EQ(steps[i].thresholds[t].value, want.thresholds[t].value);
                                }
                            }
                            ++records;
                        }
    EXPECT_GT(records, 1000U);
}

// A failure writes none of the outputs, names the fault, and the next success clears it.
TEST(CInterface, FailuresWriteNothingAndKeepTheMessage) {
    const orvel_facts facts = workstation();
    orvel_tier tier = ORVEL_RIG;
    char reason[8];
    std::memset(reason, 'x', sizeof reason);
    ASSERT_EQ(orvel_classify(&facts, &tier, reason, sizeof reason), ORVEL_E_BUFFER);
    EXPECT_EQ(tier, ORVEL_RIG);
    EXPECT_EQ(std::string(reason, sizeof reason), std::string(sizeof reason, 'x'));
    const std::size_t needed = classify_orvel(orvel::detail::from_c(facts)).reason.size() + 1;
    EXPECT_EQ(last_error(), "the reason needs " + std::to_string(needed) + " bytes; the buffer holds 8");

    orvel_step steps[ORVEL_MAX_STEPS];
    std::size_t count = 7;
    struct Case {
        orvel_status (*call)(const orvel_facts*, orvel_tier*, orvel_step*, std::size_t*);
        orvel_status status;
        const char* message;
    };
    const Case cases[] = {
        {[](const orvel_facts*, orvel_tier* t, orvel_step*, std::size_t*) { return orvel_classify(nullptr, t, nullptr, 0); },
         ORVEL_E_ARGUMENT, "facts must not be null"},
        {[](const orvel_facts* f, orvel_tier* t, orvel_step*, std::size_t*) { return orvel_classify(f, t, nullptr, 16); },
         ORVEL_E_ARGUMENT, "reason must not be null"},
        {[](const orvel_facts*, orvel_tier*, orvel_step*, std::size_t*) { return orvel_detect_facts(nullptr); },
         ORVEL_E_ARGUMENT, "facts must not be null"},
        {[](const orvel_facts* f, orvel_tier*, orvel_step* s, std::size_t* n) { return orvel_explain(f, s, 1, n); },
         ORVEL_E_BUFFER, "the explanation needs 5 steps; the array holds 1"},
        {[](const orvel_facts*, orvel_tier*, orvel_step*, std::size_t*) { return orvel_read_limits(nullptr, nullptr, 0); },
         ORVEL_E_ARGUMENT, "limits must not be null"},
        {[](const orvel_facts*, orvel_tier*, orvel_step*, std::size_t*) {
             return orvel_detect_within_limits(nullptr, nullptr, 0, nullptr, 0);
         },
         ORVEL_E_ARGUMENT, "out must not be null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(&facts, &tier, steps, &count), c.status) << c.message;
        EXPECT_EQ(last_error(), c.message);
    }
    EXPECT_EQ(tier, ORVEL_RIG);
    EXPECT_EQ(count, 7U);

    // A recorded record's fault reads as the command's, without the file name before it.
    orvel_facts read = workstation();
    const std::string text = "{\"ram_bytes\": true}";
    EXPECT_EQ(orvel_read_facts(text.data(), text.size(), &read), ORVEL_E_FACTS);
    try {
        read_facts(text);
        ADD_FAILURE() << "read_facts took a bad record";
    } catch (const FactsError& e) {
        EXPECT_EQ(last_error(), e.what());
    }
    EXPECT_EQ(read.ram_bytes, 48ULL << 30);

    ASSERT_EQ(orvel_classify(&facts, &tier, nullptr, 0), ORVEL_OK);
    EXPECT_EQ(tier, ORVEL_WORKSTATION);
    EXPECT_EQ(last_error(), "");
}

}  // namespace

namespace {

// The last error is the calling thread's: a failure elsewhere does not reach it.
TEST(CInterface, LastErrorIsPerThread) {
    ASSERT_EQ(orvel_detect_facts(nullptr), ORVEL_E_ARGUMENT);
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
    const HwFacts record = orvel::detail::from_c(c);
    const orvel::Explanation explanation = orvel::explain_orvel(record);
    EXPECT_EQ(explanation.result.reason, classify_orvel(record).reason);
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

}  // namespace
