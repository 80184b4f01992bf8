#pragma once

// One function per format; render() picks among them.

#include <string>
#include <vector>

#include "classify/orvel.hpp"
#include "classify/trace.hpp"
#include "probe/hw_facts.hpp"

std::string render_text(const Classification& result, const HwFacts& facts,
                        const std::vector<RuleStep>* trace);
std::string render_word(const Classification& result);
std::string render_json(const Classification& result, const HwFacts& facts,
                        const std::vector<RuleStep>* trace);
std::string render_prometheus(const Classification& result, const HwFacts& facts);
std::string render_nfd(const Classification& result, const HwFacts& facts);
