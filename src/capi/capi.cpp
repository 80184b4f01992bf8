// The C face of the core: every call turns the core's exceptions into a status and
// keeps the message, worded as the command words it, for orvel_last_error().
#include "orvel/orvel.h"

#include "orvel/orvel.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "classify/classify.hpp"
#include "classify/explain.hpp"
#include "classify/fact.hpp"
#include "probe/inventory.hpp"
#include "probe/limits/limits.hpp"
#include "probe/limits/within_limits.hpp"
#include "probe/probe.hpp"
#include "report/command.hpp"
#include "report/facts_reader.hpp"
#include "report/words.hpp"

namespace {

// The message of this thread's last call; empty after a success.
thread_local std::string last_error;

// A failure the layer itself finds: a null pointer, a buffer too small.
struct CallError {
    orvel_status status;
    std::string message;
};

// Keeps a failure's message. "out of memory" fits any string's own storage, so keeping
// it allocates nothing.
orvel_status failed(orvel_status status, std::string_view message) noexcept {
    try {
        last_error.assign(message);
        return status;
    } catch (...) {
        last_error = "out of memory";
        return ORVEL_E_MEMORY;
    }
}

// Runs one call: clears the last error, and turns whatever the core throws into the
// status and the message. Nothing escapes, std::bad_alloc included.
template <typename Body>
orvel_status guarded(Body&& body) noexcept {
    last_error.clear();
    try {
        body();
        return ORVEL_OK;
    } catch (const CallError& e) {
        return failed(e.status, e.message);
    } catch (const std::bad_alloc&) {
        return failed(ORVEL_E_MEMORY, "out of memory");
    } catch (const FactsError& e) {
        return failed(ORVEL_E_FACTS, e.what());
    } catch (const std::exception& e) {
        try {
            return failed(ORVEL_E_PROBE, probe_failure_message(e));
        } catch (...) {
            return failed(ORVEL_E_MEMORY, "out of memory");
        }
    } catch (...) {
        return failed(ORVEL_E_PROBE, "unexpected failure");
    }
}

template <typename T>
void require(T* pointer, const char* name) {
    if (pointer == nullptr) throw CallError{ORVEL_E_ARGUMENT, std::string(name) + " must not be null"};
}

// Checks that `text` fits `size` bytes with its NUL; the copy is made by put_text once
// every check of the call has passed, so that a failed call writes nothing.
void check_fits(std::string_view text, char* buffer, std::size_t size, const char* what) {
    if (buffer == nullptr && size != 0) throw CallError{ORVEL_E_ARGUMENT, std::string(what) + " must not be null"};
    if (buffer != nullptr && text.size() >= size) {
        throw CallError{ORVEL_E_BUFFER, std::string("the ") + what + " needs " + std::to_string(text.size() + 1) +
                                            " bytes; the buffer holds " + std::to_string(size)};
    }
}

void put_text(std::string_view text, char* buffer) noexcept {
    if (buffer == nullptr) return;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
}

// The record's two layouts convert as the C++ interface converts them.
using orvel::detail::from_c;
using orvel::detail::to_c;

orvel_limits to_c(const Limits& limits) noexcept {
    orvel_limits out{};
    out.has_memory_bytes = limits.memory_bytes.has_value();
    out.memory_bytes = limits.memory_bytes.value_or(0);
    out.has_cpu_quota = limits.cpu_quota.has_value();
    out.cpu_quota = limits.cpu_quota.value_or(0.0);
    out.has_cpus_allowed = limits.cpus_allowed.has_value();
    out.cpus_allowed = limits.cpus_allowed.value_or(0);
    switch (limits.cgroup) {
        case CgroupVersion::None: out.cgroup = ORVEL_CGROUP_NONE; break;
        case CgroupVersion::V1: out.cgroup = ORVEL_CGROUP_V1; break;
        case CgroupVersion::V2: out.cgroup = ORVEL_CGROUP_V2; break;
    }
    return out;
}

// The tier and the reason into the caller's places, once the reason is known to fit.
void put_classification(const Classification& result, orvel_tier* tier, char* reason, std::size_t reason_size) {
    check_fits(result.reason, reason, reason_size, "reason");
    if (tier != nullptr) *tier = static_cast<orvel_tier>(result.tier);
    put_text(result.reason, reason);
}

// A card's text into its fixed array; one that does not fit fails the call, which has
// then written no card.
template <std::size_t N>
void put_field(char (&field)[N], const std::optional<std::string>& text, const char* what) {
    const std::string_view value = text ? std::string_view(*text) : std::string_view();
    check_fits(value, field, N, what);
    put_text(value, field);
}

orvel_card to_c(const CardRecord& card, bool judged) {
    orvel_card out{};
    put_field(out.name, card.name, "card name");
    put_field(out.pci_bus_id, card.pci_bus_id, "PCI bus id");
    out.vendor_id = card.vendor_id;
    out.device_id = card.device_id;
    put_field(out.driver, card.driver, "driver name");
    put_field(out.render_node, card.render_node, "render node");
    out.discrete = card.discrete;
    out.is_intel_arc = card.intel_arc;
    out.has_memory_bytes = card.memory_bytes.has_value();
    out.memory_bytes = card.memory_bytes.value_or(0);
    switch (card.memory_source) {
        case MemorySource::None: out.memory_source = ORVEL_MEMORY_NONE; break;
        case MemorySource::Nvml: out.memory_source = ORVEL_MEMORY_NVML; break;
        case MemorySource::Sysfs: out.memory_source = ORVEL_MEMORY_SYSFS; break;
    }
    out.has_memory_used_bytes = card.memory_used_bytes.has_value();
    out.memory_used_bytes = card.memory_used_bytes.value_or(0);
    put_field(out.uuid, card.uuid, "card UUID");
    out.has_minor = card.minor.has_value();
    out.minor = card.minor.value_or(0);
    out.chosen = card.chosen;
    if (!judged) {
        out.usable = ORVEL_CARD_NOT_JUDGED;
    } else if (!card.usable) {
        out.usable = ORVEL_CARD_UNKNOWN;
    } else {
        out.usable = *card.usable ? ORVEL_CARD_USABLE : ORVEL_CARD_UNUSABLE;
    }
    put_field(out.unusable_reason, card.usable == true ? std::nullopt : std::optional<std::string>(card.unusable_reason),
              "reason a card is unusable");
    return out;
}

// The cards into the caller's array, all or none.
void put_cards(const std::vector<CardRecord>& found, bool judged, orvel_card* cards, std::size_t capacity,
               std::size_t* count) {
    if (found.size() > capacity) {
        *count = found.size();
        throw CallError{ORVEL_E_BUFFER, "the inventory needs " + std::to_string(found.size()) +
                                            " cards; the array holds " + std::to_string(capacity)};
    }
    std::vector<orvel_card> converted;
    converted.reserve(found.size());
    for (const CardRecord& card : found) converted.push_back(to_c(card, judged));
    std::copy(converted.begin(), converted.end(), cards);
    *count = converted.size();
}

}  // namespace

extern "C" {

const char* orvel_tier_name(std::int32_t tier) { return orvel_name(static_cast<Orvel>(tier)); }

const char* orvel_fact_name(std::int32_t fact) {
    if (fact < 0 || fact >= ORVEL_FACT_COUNT) return nullptr;
    return fact_name(static_cast<Fact>(fact));
}

const char* orvel_gpu_kind_name(std::int32_t kind) { return gpu_kind_word(kind); }

std::size_t orvel_last_error(char* buffer, std::size_t size) {
    const std::string& message = last_error;
    if (buffer != nullptr && size > 0) {
        const std::size_t kept = message.size() < size ? message.size() : size - 1;
        std::memcpy(buffer, message.data(), kept);
        buffer[kept] = '\0';
    }
    return message.size();
}

orvel_status orvel_detect_facts(orvel_facts* facts) {
    return guarded([&] {
        require(facts, "facts");
        *facts = to_c(fill_hw_facts_platform());
    });
}

orvel_status orvel_classify(const orvel_facts* facts, orvel_tier* tier, char* reason, std::size_t reason_size) {
    return guarded([&] {
        require(facts, "facts");
        put_classification(classify_orvel(from_c(*facts)), tier, reason, reason_size);
    });
}

orvel_status orvel_detect(orvel_facts* facts, orvel_tier* tier, char* reason, std::size_t reason_size) {
    return guarded([&] {
        check_fits("", reason, reason_size, "reason");
        const HwFacts probed = fill_hw_facts_platform();
        put_classification(classify_orvel(probed), tier, reason, reason_size);
        if (facts != nullptr) *facts = to_c(probed);
    });
}

orvel_status orvel_read_facts(const char* text, std::size_t length, orvel_facts* facts) {
    return guarded([&] {
        if (length != 0) require(text, "text");
        require(facts, "facts");
        *facts = to_c(read_facts(std::string_view(text == nullptr ? "" : text, length)));
    });
}

orvel_status orvel_explain(const orvel_facts* facts, orvel_step* steps, std::size_t capacity, std::size_t* count) {
    return guarded([&] {
        require(facts, "facts");
        require(count, "count");
        if (capacity != 0) require(steps, "steps");
        const Explanation explanation = explain_orvel(from_c(*facts));
        if (explanation.steps.size() > capacity) {
            throw CallError{ORVEL_E_BUFFER, "the explanation needs " + std::to_string(explanation.steps.size()) +
                                                " steps; the array holds " + std::to_string(capacity)};
        }
        for (std::size_t i = 0; i < explanation.steps.size(); ++i) {
            const RuleStep& step = explanation.steps[i];
            orvel_step out{};
            out.rule = rule_name(step.rule);
            out.facts_read = step.facts_read;
            out.fired = step.fired;
            out.decided = step.decided;
            out.tier = static_cast<std::int32_t>(step.tier);
            out.phrase = step.phrase;
            // The rules compare with three bounds at most: the tier ladders.
            out.threshold_count = step.threshold_count < ORVEL_MAX_THRESHOLDS ? step.threshold_count
                                                                              : ORVEL_MAX_THRESHOLDS;
            for (std::size_t t = 0; t < out.threshold_count; ++t) {
                out.thresholds[t] = {step.thresholds[t].name, static_cast<std::int32_t>(step.thresholds[t].fact),
                                     step.thresholds[t].value};
            }
            steps[i] = out;
        }
        *count = explanation.steps.size();
    });
}

orvel_status orvel_read_limits(orvel_limits* limits, char* cgroup_path, std::size_t path_size) {
    return guarded([&] {
        require(limits, "limits");
        const Limits read = read_limits(LimitSources{});
        check_fits(read.cgroup_path, cgroup_path, path_size, "cgroup path");
        *limits = to_c(read);
        put_text(read.cgroup_path, cgroup_path);
    });
}

orvel_status orvel_detect_within_limits(orvel_within_limits* out, char* reason, std::size_t reason_size,
                                        char* cgroup_path, std::size_t path_size) {
    return guarded([&] {
        require(out, "out");
        check_fits("", reason, reason_size, "reason");
        check_fits("", cgroup_path, path_size, "cgroup path");
        const LimitedFacts probe = fill_limited_facts_platform();
        const Classification result = classify_orvel(probe.effective);
        check_fits(probe.limits.cgroup_path, cgroup_path, path_size, "cgroup path");
        orvel_tier tier = ORVEL_MINI;
        put_classification(result, &tier, reason, reason_size);
        put_text(probe.limits.cgroup_path, cgroup_path);
        out->host = to_c(probe.host);
        out->effective = to_c(probe.effective);
        out->limits = to_c(probe.limits);
        out->tier = tier;
        out->usable_cards = probe.totals.usable_cards;
        out->usable_vram_bytes = probe.totals.usable_vram_bytes;
        out->unknown_cards = static_cast<std::uint32_t>(probe.totals.unknown_cards.size());
    });
}

orvel_status orvel_cards(orvel_card* cards, std::size_t capacity, std::size_t* count) {
    return guarded([&] {
        require(count, "count");
        if (capacity != 0) require(cards, "cards");
        put_cards(read_cards_platform(), false, cards, capacity, count);
    });
}

orvel_status orvel_cards_within_limits(orvel_card* cards, std::size_t capacity, std::size_t* count) {
    return guarded([&] {
        require(count, "count");
        if (capacity != 0) require(cards, "cards");
        put_cards(fill_limited_facts_platform().cards, true, cards, capacity, count);
    });
}

}  // extern "C"
