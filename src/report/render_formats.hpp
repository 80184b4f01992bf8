#pragma once

// One function per format; render() picks among them.

#include <string>
#include <vector>

#include "classify/orvel.hpp"
#include "classify/trace.hpp"
#include "probe/hw_facts.hpp"
#include "probe/limits/within_limits.hpp"

std::string render_text(const Classification& result, const HwFacts& facts,
                        const std::vector<RuleStep>* trace, const LimitedFacts* within);
std::string render_word(const Classification& result);
std::string render_json(const Classification& result, const HwFacts& facts,
                        const std::vector<RuleStep>* trace, const LimitedFacts* within);
std::string render_prometheus(const Classification& result, const HwFacts& facts,
                              const LimitedFacts* within);

// A CPU quota the shortest way that reads back as the same number: "1.5", "100".
std::string quota_text(double quota);
std::string render_nfd(const Classification& result, const HwFacts& facts);
