// The json format, and the JSON shapes of facts and trace that Python shares.
#include <string>

#include "classify/classify.hpp"
#include "report/json_document.hpp"
#include "report/render_formats.hpp"

namespace {

nlohmann::ordered_json value_json(const FactValue& value) {
    switch (value.type) {
        case FactType::Bytes: return value.bytes;
        case FactType::Count: return value.count;
        case FactType::Flag: return value.flag;
    }
    return nullptr;
}

}  // namespace

nlohmann::ordered_json facts_json(const HwFacts& facts) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (Fact fact : kFacts) out[fact_name(fact)] = value_json(fact_value(facts, fact));
    return out;
}

nlohmann::ordered_json rule_steps_json(const std::vector<RuleStep>& steps, const HwFacts& facts) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const RuleStep& step : steps) {
        nlohmann::ordered_json read = nlohmann::ordered_json::object();
        for (Fact fact : kFacts) {
            if (reads(step, fact)) read[fact_name(fact)] = value_json(fact_value(facts, fact));
        }
        nlohmann::ordered_json bounds = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < step.threshold_count; ++i) {
            bounds[step.thresholds[i].name] = step.thresholds[i].value;
        }
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["rule"] = rule_name(step.rule);
        item["facts"] = std::move(read);
        item["thresholds"] = std::move(bounds);
        item["fired"] = step.fired;
        item["tier"] = step.decided ? nlohmann::ordered_json(orvel_name(step.tier)) : nullptr;
        item["phrase"] = step.phrase;
        out.push_back(std::move(item));
    }
    return out;
}

std::string render_json(const Classification& result, const HwFacts& facts,
                        const std::vector<RuleStep>* trace) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["tier"] = orvel_name(result.tier);
    out["reason"] = result.reason;
    out["facts"] = facts_json(facts);
    if (trace != nullptr) out["rules"] = rule_steps_json(*trace, facts);
    return out.dump() + '\n';
}
