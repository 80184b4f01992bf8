// The json format, and the JSON shapes of facts and trace that Python shares.
#include <string>

#include "classify/classify.hpp"
#include "probe/gpu/gpu_candidate.hpp"
#include "report/card_fields.hpp"
#include "report/escape.hpp"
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

namespace {

// Paths come from the kernel's files and may hold any bytes: shown escaped, as the
// messages show them, so the document stays valid UTF-8.
nlohmann::ordered_json path_json(const std::string& path) { return escaped(path); }

nlohmann::ordered_json optional_path(const std::string& path) {
    return path.empty() ? nlohmann::ordered_json(nullptr) : path_json(path);
}

nlohmann::ordered_json cgroup_path_json(CgroupVersion version, const std::string& path) {
    return version == CgroupVersion::None ? nlohmann::ordered_json(nullptr) : path_json(path);
}

nlohmann::ordered_json version_json(CgroupVersion version) {
    const char* name = cgroup_version_name(version);
    return name != nullptr ? nlohmann::ordered_json(name) : nlohmann::ordered_json(nullptr);
}

}  // namespace

namespace {

template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? path_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json names_json(const std::vector<std::string>& names) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const std::string& name : names) out.push_back(path_json(name));
    return out;
}

void add_totals(nlohmann::ordered_json& out, const CardTotals& totals) {
    out["usable_cards"] = totals.usable_cards;
    out["usable_vram_bytes"] = totals.usable_vram_bytes;
    out["unknown_cards"] = names_json(totals.unknown_cards);
}

// A GPU's MIG devices; null unless it is in MIG mode.
nlohmann::ordered_json mig_json(const CardRecord& card, bool judged) {
    if (card.mig_mode != true) return nullptr;
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const MigRecord& slice : card.mig) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["uuid"] = optional_text(slice.uuid);
        item["gpu_instance_id"] = optional_json(slice.gpu_instance_id);
        item["compute_instance_id"] = optional_json(slice.compute_instance_id);
        item["profile"] = optional_text(slice.profile);
        item["memory_bytes"] = optional_json(slice.memory_bytes);
        item["memory_used_bytes"] = optional_json(slice.memory_used_bytes);
        if (judged) {
            item["usable"] = optional_json(slice.usable);
            item["unusable_reason"] =
                slice.usable == true ? nlohmann::ordered_json(nullptr) : path_json(slice.unusable_reason);
        }
        out.push_back(std::move(item));
    }
    return out;
}

// The memory a model can use, after the card's other fields; the dmem limit under limits only.
void add_model_memory(nlohmann::ordered_json& item, const CardRecord& card, bool judged) {
    const char* kind = memory_kind_name(card.memory_kind);
    item["memory_kind"] = kind != nullptr ? nlohmann::ordered_json(kind) : nlohmann::ordered_json(nullptr);
    item["memory_kind_source"] = optional_path(card.memory_kind_source);
    item["gtt_bytes"] = optional_json(card.gtt_bytes);
    item["gtt_used_bytes"] = optional_json(card.gtt_used_bytes);
    item["model_memory_bytes"] = optional_json(card.model_memory_bytes);
    item["memory_unknown_reason"] = optional_path(card.memory_unknown_reason);
    if (!judged) return;
    item["dmem_max_bytes"] = optional_json(card.dmem_max_bytes);
    item["dmem_file"] = optional_path(card.dmem_file);
    item["dmem_current_bytes"] = optional_json(card.dmem_current_bytes);
    item["dmem_unknown_reason"] = optional_path(card.dmem_unknown_reason);
}

}  // namespace

nlohmann::ordered_json cards_json(const std::vector<CardRecord>& cards, bool judged) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const CardRecord& card : cards) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["name"] = path_json(card.name);
        item["found_by"] = found_by_name(card.found_by);
        item["pci_bus_id"] = optional_text(card.pci_bus_id);
        // 0: a platform card, which has no vendor number.
        item["vendor_id"] = card.vendor_id != 0 ? nlohmann::ordered_json(card.vendor_id) : nlohmann::ordered_json(nullptr);
        item["device_id"] = card.device_id;
        item["driver"] = optional_text(card.driver);
        item["render_node"] = optional_text(card.render_node);
        item["kind"] = card.discrete ? "discrete" : "integrated";
        item["is_intel_arc"] = card.intel_arc;
        item["memory_bytes"] = optional_json(card.memory_bytes);
        const char* source = memory_source_name(card.memory_source);
        item["memory_source"] = source != nullptr ? nlohmann::ordered_json(source) : nlohmann::ordered_json(nullptr);
        item["memory_used_bytes"] = optional_json(card.memory_used_bytes);
        item["uuid"] = optional_text(card.uuid);
        item["minor"] = optional_json(card.minor);
        item["mig_mode"] = optional_json(card.mig_mode);
        item["mig"] = mig_json(card, judged);
        item["chosen"] = card.chosen;
        if (judged) {
            item["usable"] = optional_json(card.usable);
            item["unusable_reason"] = card.usable == true ? nlohmann::ordered_json(nullptr)
                                                          : path_json(card.unusable_reason);
        }
        const char* vendor = vendor_name(card.vendor_id);
        item["vendor"] = vendor != nullptr ? nlohmann::ordered_json(vendor) : nlohmann::ordered_json(nullptr);
        add_model_memory(item, card, judged);
        for (const CardField& field : placement_fields()) item[field.key] = field.value(card);
        if (judged) item[local_cpus_allowed_field().key] = local_cpus_allowed_field().value(card);
        out.push_back(std::move(item));
    }
    return out;
}

nlohmann::ordered_json limits_json(const Limits& limits, const CardTotals& totals) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["memory_bytes"] = limits.memory_bytes ? nlohmann::ordered_json(*limits.memory_bytes)
                                              : nlohmann::ordered_json(nullptr);
    out["cpu_quota"] = limits.cpu_quota ? nlohmann::ordered_json(*limits.cpu_quota)
                                        : nlohmann::ordered_json(nullptr);
    out["cpus_allowed"] = limits.cpus_allowed ? nlohmann::ordered_json(*limits.cpus_allowed)
                                              : nlohmann::ordered_json(nullptr);
    out["cgroup"] = version_json(limits.cgroup);
    out["cgroup_path"] = cgroup_path_json(limits.cgroup, limits.cgroup_path);
    add_totals(out, totals);
    out["largest_usable_vram_bytes"] = totals.largest_usable_vram_bytes;
    return out;
}

nlohmann::ordered_json devices_json(const std::vector<DeviceRecord>& devices, bool judged) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const DeviceRecord& device : devices) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["card"] = path_json(device.card_name);
        item["mig"] = optional_text(device.mig_uuid);
        const char* vendor = vendor_name(device.vendor_id);
        item["vendor"] = vendor != nullptr ? nlohmann::ordered_json(vendor) : nlohmann::ordered_json(nullptr);
        item["memory_bytes"] = optional_json(device.memory_bytes);
        item["used_bytes"] = optional_json(device.used_bytes);
        item["free_bytes"] = optional_json(device.free_bytes);
        const char* runtime = runtime_name(device.runtime);
        item["runtime"] = runtime != nullptr ? nlohmann::ordered_json(runtime) : nlohmann::ordered_json(nullptr);
        item["runtime_index"] = optional_json(device.runtime_index);
        item["id"] = optional_text(device.id);
        item["select"] = device.select_variable != nullptr
                             ? nlohmann::ordered_json({{device.select_variable, path_json(*device.id)}})
                             : nlohmann::ordered_json(nullptr);
        if (judged) {
            item["usable"] = optional_json(device.usable);
            item["unusable_reason"] =
                device.usable == true ? nlohmann::ordered_json(nullptr) : path_json(device.unusable_reason);
        }
        out.push_back(std::move(item));
    }
    return out;
}

std::string render_devices_json(const std::vector<DeviceRecord>& devices, bool judged) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["devices"] = devices_json(devices, judged);
    return out.dump() + '\n';
}

nlohmann::ordered_json limits_step_json(const LimitsStep& step) {
    nlohmann::ordered_json facts = nlohmann::ordered_json::object();
    for (const LimitedFact& row : step.facts) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["host"] = value_json(row.host);
        item["limit"] = row.limit ? nlohmann::ordered_json(*row.limit) : nlohmann::ordered_json(nullptr);
        item["source"] = optional_path(row.source);
        item["effective"] = value_json(row.effective);
        facts[fact_name(row.fact)] = std::move(item);
    }
    nlohmann::ordered_json cards = nlohmann::ordered_json::array();
    for (const CardUse& card : step.cards) {
        cards.push_back({{"card", path_json(card.card)}, {"found_by", found_by_name(card.found_by)}, {"usable", card.usable},
                         {"local_cpus", optional_json(card.local_cpus)},
                         {"local_cpus_allowed", optional_json(card.local_cpus_allowed)}});
    }
    nlohmann::ordered_json ignored = nlohmann::ordered_json::array();
    for (const FileNote& note : step.ignored) {
        ignored.push_back({{"file", path_json(note.file)}, {"why", file_state_text(note.state)}});
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["rule"] = "limits";
    out["cgroup"] = version_json(step.cgroup);
    out["cgroup_path"] = cgroup_path_json(step.cgroup, step.cgroup_path);
    out["facts"] = std::move(facts);
    out["cards"] = std::move(cards);
    add_totals(out, step.totals);
    out["ignored"] = std::move(ignored);
    return out;
}

std::string render_json(const Classification& result, const HwFacts& facts,
                        const std::vector<RuleStep>* trace, const LimitedFacts* within) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["tier"] = orvel_name(result.tier);
    out["reason"] = result.reason;
    out["facts"] = facts_json(facts);
    if (within != nullptr) {
        out["host_facts"] = facts_json(within->host);
        out["limits"] = limits_json(within->limits, within->totals);
    }
    if (trace != nullptr) {
        nlohmann::ordered_json rules = rule_steps_json(*trace, facts);
        if (within != nullptr) rules.insert(rules.begin(), limits_step_json(limits_step(*within)));
        out["rules"] = std::move(rules);
    }
    return out.dump() + '\n';
}

std::string render_cards_json(const std::vector<CardRecord>& cards, const LimitedFacts* within,
                              const std::vector<NpuRecord>& npus) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["cards"] = cards_json(cards, within != nullptr);
    if (within != nullptr) out["limits"] = limits_json(within->limits, within->totals);
    out["npus"] = npus_json(npus, within != nullptr);
    return out.dump() + '\n';
}
