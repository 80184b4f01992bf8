// The formats for a person: the aligned report, the rule table, the tier word.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classify/classify.hpp"
#include "classify/limits_step.hpp"
#include "probe/gpu/gpu_candidate.hpp"
#include "report/card_fields.hpp"
#include "report/escape.hpp"
#include "report/render_formats.hpp"
#include "report/words.hpp"

namespace {

const char* yes_no(bool flag) { return flag ? "yes" : "no"; }

// A cell of the card table from the kernel's text: escaped, and a space shown as \x20,
// so that the columns before the sizes stay one word each for a reader that splits on
// white space.
std::string word_cell(std::string_view text) {
    std::string out;
    for (const char c : escaped(text)) {
        if (c == ' ') {
            out += "\\x20";
        } else {
            out += c;
        }
    }
    return out;
}

std::string kind_text(std::int32_t code) {
    std::string word = gpu_kind_word(code);
    if (code < 0 || code > 3) word += " (" + std::to_string(code) + ")";
    return word;
}

std::string value_text(Fact fact, const FactValue& value) {
    switch (value.type) {
        case FactType::Bytes: return gib_text(value.bytes);
        case FactType::Count:
            return fact == Fact::GpuKind ? kind_text(value.count) : std::to_string(value.count);
        case FactType::Flag: return yes_no(value.flag);
    }
    return {};
}

std::string threshold_text(const Threshold& bound) {
    const std::string value = fact_type(bound.fact) == FactType::Bytes
                                  ? gib_text(bound.value)
                                  : std::to_string(bound.value);
    return std::string(bound.name) + " = " + value;
}

using Row = TableRow;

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
            Row row(5);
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

std::string names_text(const std::vector<std::string>& names) {
    if (names.empty()) return "none";
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + escaped(name);
    return out;
}

// "usable cards: 1 (8.00 GiB dedicated memory); unknown: card3"
void append_totals_line(std::string& out, const CardTotals& totals) {
    out += "usable cards: " + std::to_string(totals.usable_cards) + " (" + gib_text(totals.usable_vram_bytes) +
           " dedicated memory)";
    if (!totals.unknown_cards.empty()) out += "; unknown: " + names_text(totals.unknown_cards);
    out += '\n';
}

// "model memory: card0 96.00 GiB (unified: shape; GTT 96.00 GiB, 1.00 GiB used), ...": the
// memory a model may use on each card that has a figure, what decided its kind, its GTT
// and under limits its dmem limit; nothing when no card has one.
void append_model_memory_line(std::string& out, const std::vector<CardRecord>& cards) {
    std::string line;
    for (const CardRecord& card : cards) {
        const char* kind = memory_kind_name(card.memory_kind);
        const bool dmem = card.dmem_max_bytes || !card.dmem_unknown_reason.empty();
        if (!card.model_memory_bytes && kind == nullptr && !card.gtt_bytes && !dmem) continue;
        std::string item = escaped(card.name) + ' ' + (card.model_memory_bytes ? gib_text(*card.model_memory_bytes) : "-");
        std::vector<std::string> notes;
        if (kind != nullptr) notes.push_back(std::string(kind) + ": " + escaped(card.memory_kind_source));
        if (card.gtt_bytes) {
            notes.push_back("GTT " + gib_text(*card.gtt_bytes) +
                            (card.gtt_used_bytes ? ", " + gib_text(*card.gtt_used_bytes) + " used" : ""));
        }
        if (!card.memory_unknown_reason.empty()) notes.push_back(escaped(card.memory_unknown_reason));
        if (card.dmem_max_bytes) notes.push_back("dmem.max " + gib_text(*card.dmem_max_bytes) + " in " + escaped(card.dmem_file));
        if (!card.dmem_unknown_reason.empty()) notes.push_back("dmem limit unknown: " + escaped(card.dmem_unknown_reason));
        for (std::size_t i = 0; i < notes.size(); ++i) item += (i == 0 ? " (" : "; ") + notes[i];
        if (!notes.empty()) item += ')';
        line += (line.empty() ? "model memory: " : ", ") + item;
    }
    if (!line.empty()) out += line + '\n';
}

// The limits step: one line per fact with the host's value, the bound and its source,
// and the value the rules read; then the cards and the files that gave no limit.
void append_limits_table(std::string& out, const LimitsStep& step) {
    out += "limits: cgroup " + cgroup_text(step.cgroup, step.cgroup_path) + '\n';
    std::vector<Row> rows{{"fact", "host", "limit", "effective", "source"}};
    for (const LimitedFact& row : step.facts) {
        std::string limit = "-";
        if (row.limit) {
            limit = fact_type(row.fact) == FactType::Bytes ? gib_text(*row.limit) : std::to_string(*row.limit);
        }
        rows.push_back({fact_name(row.fact), value_text(row.fact, row.host), limit,
                        value_text(row.fact, row.effective), escaped(row.source)});
    }
    append_table(out, rows);
    if (!step.cards.empty()) {
        std::string line = "cards:";
        for (const CardUse& card : step.cards) {
            line += ' ' + escaped(card.card) + " (" + found_by_name(card.found_by) + ": " + card.note + ")";
        }
        out += line + '\n';
    }
    append_totals_line(out, step.totals);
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
        {"memory", gib_text(facts.ram_bytes)},
        {"physical cores", std::to_string(facts.physical_cores)},
        {"logical threads", std::to_string(facts.logical_threads)},
        {"graphics", kind_text(static_cast<std::int32_t>(facts.gpu_kind))},
        {"dedicated memory", gib_text(facts.vram_bytes)},
        {"discrete GPU", yes_no(facts.has_discrete_gpu)},
        {"Apple silicon", yes_no(facts.is_apple_silicon)},
        {"Intel Arc", yes_no(facts.is_intel_arc)},
    };
    if (within != nullptr) {
        const Limits& limits = within->limits;
        rows.emplace_back("memory limit", limits.memory_bytes ? gib_text(*limits.memory_bytes) : "none");
        rows.emplace_back("CPU quota", limits.cpu_quota ? quota_text(*limits.cpu_quota) + " CPUs" : "none");
        rows.emplace_back("CPUs allowed",
                          limits.cpus_allowed ? std::to_string(*limits.cpus_allowed) : "unknown");
        rows.emplace_back("cgroup", cgroup_text(limits.cgroup, limits.cgroup_path));
        rows.emplace_back("usable cards", std::to_string(within->totals.usable_cards) + " (" +
                                              gib_text(within->totals.usable_vram_bytes) + " dedicated memory)");
        rows.emplace_back("cards unknown", names_text(within->totals.unknown_cards));
        rows.emplace_back("largest device", gib_text(within->totals.largest_usable_vram_bytes));
        // Beside the CPUs allowed in all, those near each card: a process pinned away
        // from its GPU shows here.
        std::string local;
        for (const CardRecord& card : within->cards) {
            if (!card.local_cpus_allowed || !card.placement.local_cpus) continue;
            local += (local.empty() ? "" : ", ") + escaped(card.name) + ' ' + std::to_string(*card.local_cpus_allowed) +
                     " of " + std::to_string(*card.placement.local_cpus);
            if (card.placement.numa_node) local += " (NUMA node " + std::to_string(*card.placement.numa_node) + ")";
        }
        if (!local.empty()) rows.emplace_back("local CPUs allowed", local);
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

namespace {

std::string text_or_dash(const std::optional<std::string>& text) { return text ? word_cell(*text) : "-"; }
std::string bytes_or_dash(const std::optional<std::uint64_t>& bytes) { return bytes ? gib_text(*bytes) : "-"; }

std::string usable_cell(const std::optional<bool>& usable) { return usable ? yes_no(*usable) : "unknown"; }

// A value of the shared field table as a cell: a text as one word, a number as the JSON
// shape writes it, "-" for none.
std::string json_cell(const nlohmann::ordered_json& value) {
    if (value.is_null()) return "-";
    if (value.is_string()) return word_cell(value.get<std::string>());
    return value.dump();
}

std::string mig_kind(const MigRecord& slice) {
    std::string kind = "MIG " + (slice.profile ? escaped(*slice.profile) : std::string("-"));
    if (slice.gpu_instance_id && slice.compute_instance_id) {
        kind += " (gi " + std::to_string(*slice.gpu_instance_id) + ", ci " + std::to_string(*slice.compute_instance_id) +
                ")";
    }
    return kind;
}

// One column of the card table: its key (the JSON shape's), its heading, a card's cell
// and a MIG device's (blank where a MIG device has none of its own).
struct CardColumn {
    std::string key;
    std::string heading;
    std::function<std::string(const CardRecord&)> card;
    std::function<std::string(const MigRecord&)> mig;
    bool judged = false;  // under limits only
};

const std::vector<CardColumn>& card_columns() {
    static const std::vector<CardColumn> columns = [] {
        std::vector<CardColumn> out = {
            {"name", "card", [](const CardRecord& c) { return word_cell(c.name); },
             [](const MigRecord& m) { return "  " + text_or_dash(m.uuid); }},
            {"pci_bus_id", "bus id", [](const CardRecord& c) { return text_or_dash(c.pci_bus_id); }, nullptr},
            {"vendor_id", "vendor", [](const CardRecord& c) { return c.vendor_id != 0 ? vendor_word(c.vendor_id) : "-"; },
             nullptr},
            {"device_id", "device",
             [](const CardRecord& c) {
                 char device[32];
                 std::snprintf(device, sizeof device, "0x%04llx", static_cast<unsigned long long>(c.device_id));
                 return std::string(device);
             },
             nullptr},
            {"driver", "driver", [](const CardRecord& c) { return text_or_dash(c.driver); }, nullptr},
            {"render_node", "render node", [](const CardRecord& c) { return text_or_dash(c.render_node); }, nullptr},
            {"kind", "kind",
             [](const CardRecord& c) {
                 return std::string(c.discrete ? "discrete" : "integrated") + (c.intel_arc ? " (Arc)" : "");
             },
             mig_kind},
            {"memory_bytes", "memory", [](const CardRecord& c) { return bytes_or_dash(c.memory_bytes); },
             [](const MigRecord& m) { return bytes_or_dash(m.memory_bytes); }},
            {"memory_used_bytes", "used", [](const CardRecord& c) { return bytes_or_dash(c.memory_used_bytes); },
             [](const MigRecord& m) { return bytes_or_dash(m.memory_used_bytes); }},
            {"memory_source", "source",
             [](const CardRecord& c) {
                 const char* source = memory_source_name(c.memory_source);
                 return std::string(source != nullptr ? source : "-");
             },
             [](const MigRecord& m) { return std::string(m.memory_bytes ? "nvml" : "-"); }},
            {"chosen", "chosen", [](const CardRecord& c) { return std::string(yes_no(c.chosen)); }, nullptr},
            {"found_by", "found by", [](const CardRecord& c) { return std::string(found_by_name(c.found_by)); }, nullptr},
            {"usable", "usable", [](const CardRecord& c) { return usable_cell(c.usable); },
             [](const MigRecord& m) { return usable_cell(m.usable); }, true},
            {"unusable_reason", "why not",
             [](const CardRecord& c) { return c.usable == true ? std::string() : escaped(c.unusable_reason); },
             [](const MigRecord& m) { return m.usable == true ? std::string() : escaped(m.unusable_reason); }, true},
            {"uuid", "uuid", [](const CardRecord& c) { return text_or_dash(c.uuid); },
             [](const MigRecord& m) { return text_or_dash(m.uuid); }},
            {"minor", "minor", [](const CardRecord& c) { return c.minor ? std::to_string(*c.minor) : "-"; }, nullptr},
            {"mig_mode", "mig", [](const CardRecord& c) { return c.mig_mode ? yes_no(*c.mig_mode) : "-"; }, nullptr},
        };
        auto add = [&out](const CardField& field, bool judged) {
            out.push_back({field.key, field.heading,
                           [value = field.value](const CardRecord& c) { return json_cell(value(c)); }, nullptr, judged});
        };
        for (const CardField& field : placement_fields()) add(field, false);
        add(local_cpus_allowed_field(), true);
        return out;
    }();
    return columns;
}

// The columns a table has when none are asked for: the card's older fields.
constexpr const char* kDefaultColumns[] = {"name", "pci_bus_id", "vendor_id", "device_id", "driver", "render_node",
                                           "kind", "memory_bytes", "memory_used_bytes", "memory_source", "chosen",
                                           "found_by"};

const CardColumn* column_named(std::string_view key) {
    for (const CardColumn& column : card_columns()) {
        if (column.key == key) return &column;
    }
    return nullptr;
}

void append_npu_table(std::string& out, const std::vector<NpuRecord>& npus, bool judged) {
    TableRow header{"npu", "node", "bus id", "vendor", "device", "driver", "version", "numa", "identity"};
    if (judged) {
        header.emplace_back("usable");
        header.emplace_back("why not");
    }
    std::vector<TableRow> rows{header};
    for (const NpuRecord& npu : npus) {
        auto hex = [](const std::optional<std::uint64_t>& value) {
            if (!value) return std::string("-");
            char text[32];
            std::snprintf(text, sizeof text, "0x%04llx", static_cast<unsigned long long>(*value));
            return std::string(text);
        };
        std::string identity;
        for (const auto& [file, text] : npu.identity) identity += (identity.empty() ? "" : ",") + file + "=" + word_cell(text);
        TableRow row{word_cell(npu.name),
                     word_cell(npu_node(npu)),
                     npu.pci_bus_id ? word_cell(*npu.pci_bus_id) : text_or_dash(npu.platform_device),
                     npu.vendor_id ? vendor_word(*npu.vendor_id) : "-",
                     hex(npu.device_id),
                     text_or_dash(npu.driver),
                     text_or_dash(npu.driver_version),
                     npu.placement.numa_node ? std::to_string(*npu.placement.numa_node) : "-",
                     identity.empty() ? (npu.problem.empty() ? "-" : word_cell(npu.problem)) : identity};
        if (judged) {
            row.push_back(usable_cell(npu.usable));
            row.push_back(npu.usable == true ? "" : escaped(npu.unusable_reason));
        }
        rows.push_back(std::move(row));
    }
    append_table(out, rows);
}

}  // namespace

std::vector<std::string> card_column_keys(bool judged) {
    std::vector<std::string> keys;
    for (const CardColumn& column : card_columns()) {
        if (judged || !column.judged) keys.push_back(column.key);
    }
    return keys;
}

std::string card_columns_help() {
    std::vector<TableRow> rows{{"column", "heading"}};
    for (const CardColumn& column : card_columns()) {
        rows.push_back({column.key, column.heading + (column.judged ? " (--within-limits)" : "")});
    }
    std::string out;
    append_table(out, rows);
    return out;
}

std::optional<std::string> unknown_card_column(const std::vector<std::string>& keys, bool judged) {
    for (const std::string& key : keys) {
        const CardColumn* column = column_named(key);
        if (column == nullptr || (column->judged && !judged)) return key;
    }
    return std::nullopt;
}

std::string render_cards_text(const std::vector<CardRecord>& cards, const LimitedFacts* within,
                              const std::vector<NpuRecord>& npus, const std::vector<std::string>* columns) {
    std::vector<const CardColumn*> chosen;
    if (columns != nullptr && !columns->empty()) {
        for (const std::string& key : *columns) {
            const CardColumn* column = column_named(key);
            if (column == nullptr) throw std::invalid_argument("unknown column " + key);
            chosen.push_back(column);
        }
    } else {
        for (const char* key : kDefaultColumns) chosen.push_back(column_named(key));
        if (within != nullptr) {
            chosen.push_back(column_named("usable"));
            chosen.push_back(column_named("unusable_reason"));
        }
    }
    TableRow header;
    for (const CardColumn* column : chosen) header.push_back(column->heading);
    std::vector<TableRow> rows{header};
    for (const CardRecord& card : cards) {
        TableRow row;
        for (const CardColumn* column : chosen) row.push_back(column->card(card));
        rows.push_back(std::move(row));
        if (card.mig_mode != true) continue;
        // Each MIG device on a row of its own under its GPU.
        for (const MigRecord& slice : card.mig) {
            TableRow mig;
            for (const CardColumn* column : chosen) mig.push_back(column->mig ? column->mig(slice) : std::string());
            rows.push_back(std::move(mig));
        }
    }
    std::string out;
    if (cards.empty()) {
        out += "no graphics card\n";
    } else {
        append_table(out, rows);
        append_model_memory_line(out, cards);
    }
    if (within != nullptr) append_totals_line(out, within->totals);
    if (!npus.empty()) {
        out += '\n';
        append_npu_table(out, npus, within != nullptr);
    }
    return out;
}

std::string render_devices_text(const std::vector<DeviceRecord>& devices, bool judged) {
    TableRow header{"card", "MIG device", "vendor", "memory", "used", "free", "runtime", "index", "select"};
    if (judged) {
        header.emplace_back("usable");
        header.emplace_back("why not");
    }
    std::vector<TableRow> rows{header};
    auto bytes_or_dash = [](const std::optional<std::uint64_t>& bytes) { return bytes ? gib_text(*bytes) : "-"; };
    for (const DeviceRecord& device : devices) {
        const char* vendor = vendor_name(device.vendor_id);
        const char* runtime = runtime_name(device.runtime);
        TableRow row{word_cell(device.card_name),
                     device.mig_uuid ? word_cell(*device.mig_uuid) : "-",
                     vendor != nullptr ? vendor : "-",
                     bytes_or_dash(device.memory_bytes),
                     bytes_or_dash(device.used_bytes),
                     bytes_or_dash(device.free_bytes),
                     runtime != nullptr ? runtime : "-",
                     device.runtime_index ? std::to_string(*device.runtime_index) : "-",
                     device.select_variable != nullptr ? std::string(device.select_variable) + '=' + word_cell(*device.id)
                                                       : "-"};
        if (judged) {
            row.emplace_back(device.usable ? yes_no(*device.usable) : "unknown");
            row.push_back(device.usable == true ? "" : escaped(device.unusable_reason));
        }
        rows.push_back(std::move(row));
    }
    std::string out;
    if (devices.empty()) {
        out += "no device\n";
    } else {
        append_table(out, rows);
    }
    return out;
}
