// The formats for a person: the aligned report, the rule table, the tier word.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "classify/classify.hpp"
#include "classify/limits_step.hpp"
#include "report/escape.hpp"
#include "report/render_formats.hpp"
#include "report/words.hpp"

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

std::string gib(std::uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(bytes) / kGiB);
    return buf;
}

const char* yes_no(bool flag) { return flag ? "yes" : "no"; }

std::string kind_text(std::int32_t code) {
    std::string word = gpu_kind_word(code);
    if (code < 0 || code > 3) word += " (" + std::to_string(code) + ")";
    return word;
}

std::string value_text(Fact fact, const FactValue& value) {
    switch (value.type) {
        case FactType::Bytes: return gib(value.bytes);
        case FactType::Count:
            return fact == Fact::GpuKind ? kind_text(value.count) : std::to_string(value.count);
        case FactType::Flag: return yes_no(value.flag);
    }
    return {};
}

std::string threshold_text(const Threshold& bound) {
    const std::string value = fact_type(bound.fact) == FactType::Bytes
                                  ? gib(bound.value)
                                  : std::to_string(bound.value);
    return std::string(bound.name) + " = " + value;
}

// Columns padded to their widest cell and two blanks apart; no blanks at line ends.
using Row = std::array<std::string, 5>;

void append_table(std::string& out, const std::vector<Row>& rows) {
    std::array<std::size_t, 5> width{};
    for (const Row& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    }
    for (const Row& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line.append(width[i] - row[i].size() + 2, ' ');
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out += line;
        out += '\n';
    }
}

// One line per fact read or threshold, whichever a rule has more of; the rule, its
// outcome and the tier after it on the first.
void append_rule_table(std::string& out, const std::vector<RuleStep>& steps,
                       const HwFacts& facts) {
    std::vector<Row> rows{{"rule", "fact = value", "threshold", "fired", "tier after"}};
    for (const RuleStep& step : steps) {
        std::vector<std::string> read;
        for (Fact fact : kFacts) {
            if (reads(step, fact)) {
                read.push_back(std::string(fact_name(fact)) + " = " +
                               value_text(fact, fact_value(facts, fact)));
            }
        }
        const std::size_t lines = std::max<std::size_t>({read.size(), step.threshold_count, 1});
        for (std::size_t i = 0; i < lines; ++i) {
            Row row;
            if (i == 0) {
                row[0] = rule_name(step.rule);
                row[3] = yes_no(step.fired);
                row[4] = step.decided ? orvel_name(step.tier) : "-";
            }
            if (i < read.size()) row[1] = read[i];
            if (i < step.threshold_count) row[2] = threshold_text(step.thresholds[i]);
            rows.push_back(std::move(row));
        }
    }
    append_table(out, rows);
}

std::string cgroup_text(CgroupVersion version, const std::string& path) {
    const char* name = cgroup_version_name(version);
    return name == nullptr ? "none" : std::string(name) + ' ' + escaped(path);
}

// The limits step: one line per fact with the host's value, the bound and its source,
// and the value the rules read; then the cards and the files that gave no limit.
void append_limits_table(std::string& out, const LimitsStep& step) {
    out += "limits: cgroup " + cgroup_text(step.cgroup, step.cgroup_path) + '\n';
    std::vector<Row> rows{{"fact", "host", "limit", "effective", "source"}};
    for (const LimitedFact& row : step.facts) {
        std::string limit = "-";
        if (row.limit) {
            limit = fact_type(row.fact) == FactType::Bytes ? gib(*row.limit) : std::to_string(*row.limit);
        }
        rows.push_back({fact_name(row.fact), value_text(row.fact, row.host), limit,
                        value_text(row.fact, row.effective), escaped(row.source)});
    }
    append_table(out, rows);
    if (!step.cards.empty()) {
        std::string line = "cards:";
        for (const CardUse& card : step.cards) {
            line += ' ' + escaped(card.card) + (card.usable ? " (usable)" : " (no device node)");
        }
        out += line + '\n';
    }
    for (const FileNote& note : step.ignored) {
        out += "no limit from " + escaped(note.file) + " (" + file_state_text(note.state) + ")\n";
    }
}

}  // namespace

std::string render_text(const Classification& result, const HwFacts& facts,
                        const std::vector<RuleStep>* trace, const LimitedFacts* within) {
    std::vector<std::pair<const char*, std::string>> rows = {
        {"tier", orvel_name(result.tier)},
        {"reason", result.reason},
        {"memory", gib(facts.ram_bytes)},
        {"physical cores", std::to_string(facts.physical_cores)},
        {"logical threads", std::to_string(facts.logical_threads)},
        {"graphics", kind_text(static_cast<std::int32_t>(facts.gpu_kind))},
        {"dedicated memory", gib(facts.vram_bytes)},
        {"discrete GPU", yes_no(facts.has_discrete_gpu)},
        {"Apple silicon", yes_no(facts.is_apple_silicon)},
        {"Intel Arc", yes_no(facts.is_intel_arc)},
    };
    if (within != nullptr) {
        const Limits& limits = within->limits;
        rows.emplace_back("memory limit", limits.memory_bytes ? gib(*limits.memory_bytes) : "none");
        rows.emplace_back("CPU quota", limits.cpu_quota ? quota_text(*limits.cpu_quota) + " CPUs" : "none");
        rows.emplace_back("CPUs allowed",
                          limits.cpus_allowed ? std::to_string(*limits.cpus_allowed) : "unknown");
        rows.emplace_back("cgroup", cgroup_text(limits.cgroup, limits.cgroup_path));
    }
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, std::char_traits<char>::length(row.first));
    std::string out;
    for (const auto& [label, value] : rows) {
        std::string cell = std::string(label) + ':';
        cell.resize(width + 1, ' ');
        out += cell + ' ' + value + '\n';
    }
    if (trace != nullptr) {
        out += '\n';
        if (within != nullptr) {
            append_limits_table(out, limits_step(*within));
            out += '\n';
        }
        append_rule_table(out, *trace, facts);
    }
    return out;
}

std::string render_word(const Classification& result) {
    return std::string(orvel_name(result.tier)) + '\n';
}
