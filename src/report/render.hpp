#pragma once

#include <string>
#include <vector>

#include "classify/orvel.hpp"
#include "classify/trace.hpp"
#include "probe/hw_facts.hpp"
#include "probe/limits/within_limits.hpp"
#include "report/format.hpp"

// The whole output for one classification of `facts`, ending with a line feed. With
// `trace` (explain_orvel's steps for the same record) text gains the rule table and
// json its "rules" array. With `within` (the probe whose effective facts `facts` are)
// the formats add the limits, json the host's facts, and a trace begins with the
// limits step. Throws std::invalid_argument for a trace in a format that does not take
// one, std::bad_alloc when memory runs out.
std::string render(Format format, const Classification& result, const HwFacts& facts,
                   const std::vector<RuleStep>* trace = nullptr,
                   const LimitedFacts* within = nullptr);
