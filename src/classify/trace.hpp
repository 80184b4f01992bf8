#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "classify/fact.hpp"
#include "classify/orvel.hpp"

// The tier rules, in the order they run.
enum class Rule : std::uint8_t { RamGate, BaseTier, ArcFloor, RamCap, CpuCap };

// "ram_gate", "base_tier", "arc_floor", "ram_cap", "cpu_cap".
const char* rule_name(Rule rule);

// A bound a rule compares one fact with: the fact reaches it at `value` or more.
struct Threshold {
    const char* name;
    Fact fact;
    std::uint64_t value;
};

// What one rule did to one record.
struct RuleStep {
    Rule rule = Rule::RamGate;
    // Bit (1 << Fact) for every field the rule read; they print in record order.
    std::uint8_t facts_read = 0;
    const Threshold* thresholds = nullptr;
    std::size_t threshold_count = 0;
    bool fired = false;
    // False while no tier is decided yet: the RAM gate that let the record pass.
    bool decided = false;
    Orvel tier = Orvel::Mini;
    // What the rule added to the reason, separator included; "" when nothing.
    const char* phrase = "";
};

constexpr bool reads(const RuleStep& step, Fact fact) {
    return (step.facts_read >> static_cast<unsigned>(fact)) & 1U;
}

// The classification with every rule that ran for it: the RAM gate alone for Mini,
// else all five. The tier is the last step's and the reason the steps' phrases.
struct Explanation {
    Classification result;
    std::vector<RuleStep> steps;
};
