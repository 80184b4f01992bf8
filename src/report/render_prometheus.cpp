// The text exposition format, for node_exporter's textfile collector.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "classify/classify.hpp"
#include "report/card_fields.hpp"
#include "report/render_formats.hpp"
#include "report/words.hpp"

namespace {

// The one place label values are escaped: backslash, double quote and line feed.
std::string escape_label_value(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

void gauge(std::string& out, const char* name, const char* help, const std::string& labels,
           const std::string& value) {
    out += std::string("# HELP ") + name + ' ' + help + '\n';
    out += std::string("# TYPE ") + name + " gauge\n";
    out += name + labels + ' ' + value + '\n';
}

void gauge(std::string& out, const char* name, const char* help, const std::string& value) {
    gauge(out, name, help, "", value);
}

std::string flag(bool value) { return value ? "1" : "0"; }

// One sample a card whose dedicated memory is known; a card without is left out, as
// an unknown value is no 0.
void append_card_gauges(std::string& out, const std::vector<CardRecord>& cards) {
    const char* name = "orvel_card_memory_bytes";
    out += std::string("# HELP ") + name + " Dedicated memory of each graphics card in bytes, where it is known.\n";
    out += std::string("# TYPE ") + name + " gauge\n";
    for (const CardRecord& card : cards) {
        if (!card.memory_bytes) continue;
        out += std::string(name) + "{card=\"" + escape_label_value(card.name) + "\",pci_bus_id=\"" +
               escape_label_value(card.pci_bus_id.value_or("")) + "\",vendor=\"" + vendor_word(card.vendor_id) +
               "\",kind=\"" + (card.discrete ? "discrete" : "integrated") + "\"} " +
               std::to_string(*card.memory_bytes) + '\n';
    }
}

// One sample a card of each figure of the memory a model can use, where it is known:
// the host memory it may map, its use, the model memory, and under limits its dmem limit.
void append_model_memory_gauges(std::string& out, const std::vector<CardRecord>& cards, bool judged) {
    struct Figure {
        const char* name;
        const char* help;
        std::optional<std::uint64_t> CardRecord::*field;
    };
    const Figure figures[] = {
        {"orvel_card_gtt_bytes", "Host memory each graphics card may map (amdgpu's GTT) in bytes, where it is known.",
         &CardRecord::gtt_bytes},
        {"orvel_card_gtt_used_bytes", "Host memory each graphics card has mapped (amdgpu's GTT) in bytes.",
         &CardRecord::gtt_used_bytes},
        {"orvel_card_model_memory_bytes",
         "Memory a model may use on each graphics card in bytes: its own, or a unified card's larger of its "
         "carve-out and host share.",
         &CardRecord::model_memory_bytes},
        {"orvel_card_dmem_max_bytes", "Lowest cgroup dmem.max of each graphics card's memory for the process, in bytes.",
         &CardRecord::dmem_max_bytes},
    };
    for (const Figure& figure : figures) {
        if (!judged && figure.field == &CardRecord::dmem_max_bytes) continue;
        bool any = false;
        for (const CardRecord& card : cards) {
            const std::optional<std::uint64_t>& value = card.*figure.field;
            if (!value) continue;
            if (!any) {
                out += std::string("# HELP ") + figure.name + ' ' + figure.help + '\n';
                out += std::string("# TYPE ") + figure.name + " gauge\n";
                any = true;
            }
            const char* kind = memory_kind_name(card.memory_kind);
            out += std::string(figure.name) + "{card=\"" + escape_label_value(card.name) + "\",pci_bus_id=\"" +
                   escape_label_value(card.pci_bus_id.value_or("")) + "\",memory_kind=\"" +
                   (kind != nullptr ? kind : "unknown") + "\"} " + std::to_string(*value) + '\n';
        }
    }
}

// One sample a MIG device whose memory is known, under its GPU's card name.
void append_mig_gauges(std::string& out, const std::vector<CardRecord>& cards) {
    const char* name = "orvel_mig_memory_bytes";
    bool any = false;
    for (const CardRecord& card : cards) {
        if (card.mig_mode != true) continue;
        for (const MigRecord& slice : card.mig) {
            if (!slice.memory_bytes) continue;
            if (!any) {
                out += std::string("# HELP ") + name + " Memory of each MIG device in bytes, where it is known.\n";
                out += std::string("# TYPE ") + name + " gauge\n";
                any = true;
            }
            out += std::string(name) + "{card=\"" + escape_label_value(card.name) + "\",uuid=\"" +
                   escape_label_value(slice.uuid.value_or("")) + "\",profile=\"" +
                   escape_label_value(slice.profile.value_or("")) + "\"} " + std::to_string(*slice.memory_bytes) +
                   '\n';
        }
    }
}

std::string card_labels(const CardRecord& card) {
    return "card=\"" + escape_label_value(card.name) + "\",pci_bus_id=\"" +
           escape_label_value(card.pci_bus_id.value_or("")) + "\"";
}

void header(std::string& out, const char* name, const char* help) {
    out += std::string("# HELP ") + name + ' ' + help + '\n';
    out += std::string("# TYPE ") + name + " gauge\n";
}

// What each card is and where it sits, as labels ("" where unknown); always 1.
void append_card_info(std::string& out, const std::vector<CardRecord>& cards) {
    const char* name = "orvel_card_info";
    header(out, name, "Identity and placement of each graphics card, as labels; always 1.");
    for (const CardRecord& card : cards) {
        std::string labels = card_labels(card) + ",vendor=\"" + (card.vendor_id != 0 ? vendor_word(card.vendor_id) : "") +
                             "\"";
        for (const CardField& field : placement_fields()) {
            const nlohmann::ordered_json value = field.value(card);
            if (!value.is_string() || std::string_view(field.key) == "local_cpulist") continue;
            labels += std::string(",") + field.key + "=\"" + escape_label_value(value.get<std::string>()) + "\"";
        }
        labels += ",numa_node=\"" + (card.placement.numa_node ? std::to_string(*card.placement.numa_node) : "") + "\"";
        out += std::string(name) + "{" + labels + "} 1\n";
    }
}

// Each card's links, current, greatest and the narrowest on its path, where known.
void append_link_gauges(std::string& out, const std::vector<CardRecord>& cards) {
    struct Link {
        const char* label;
        const PciLink& (*of)(const CardRecord&);
    };
    static constexpr Link kLinks[] = {
        {"current", [](const CardRecord& c) -> const PciLink& { return c.placement.current_link; }},
        {"max", [](const CardRecord& c) -> const PciLink& { return c.placement.max_link; }},
        {"path", [](const CardRecord& c) -> const PciLink& { return c.placement.path_link; }},
    };
    header(out, "orvel_card_link_width", "PCIe lanes of each card's link: current, greatest, and the narrowest on its path.");
    for (const CardRecord& card : cards) {
        for (const Link& link : kLinks) {
            if (!link.of(card).width) continue;
            out += "orvel_card_link_width{" + card_labels(card) + ",link=\"" + link.label + "\"} " +
                   std::to_string(*link.of(card).width) + '\n';
        }
    }
    header(out, "orvel_card_link_speed_gts", "PCIe speed of each card's link in GT/s: current, greatest, and on its path.");
    for (const CardRecord& card : cards) {
        for (const Link& link : kLinks) {
            if (!link.of(card).speed_gts) continue;
            out += "orvel_card_link_speed_gts{" + card_labels(card) + ",link=\"" + link.label + "\"} " +
                   quota_text(*link.of(card).speed_gts) + '\n';
        }
    }
}

// Under limits: how many of each card's local CPUs this process may run on.
void append_local_cpu_gauges(std::string& out, const std::vector<CardRecord>& cards) {
    header(out, "orvel_card_local_cpus_allowed", "CPUs local to each card that this process may run on.");
    for (const CardRecord& card : cards) {
        if (!card.local_cpus_allowed) continue;
        out += "orvel_card_local_cpus_allowed{" + card_labels(card) + "} " + std::to_string(*card.local_cpus_allowed) +
               '\n';
    }
}

void append_npu_gauges(std::string& out, const std::vector<NpuRecord>& npus, bool judged) {
    header(out, "orvel_npu_info", "Each NPU of the accel class, as labels; always 1.");
    for (const NpuRecord& npu : npus) {
        char device[32] = "";
        if (npu.device_id) std::snprintf(device, sizeof device, "0x%04llx", static_cast<unsigned long long>(*npu.device_id));
        out += "orvel_npu_info{npu=\"" + escape_label_value(npu.name) + "\",pci_bus_id=\"" +
               escape_label_value(npu.pci_bus_id.value_or("")) + "\",vendor=\"" +
               (npu.vendor_id ? vendor_word(*npu.vendor_id) : "") + "\",device=\"" + device + "\",driver=\"" +
               escape_label_value(npu.driver.value_or("")) + "\",driver_version=\"" +
               escape_label_value(npu.driver_version.value_or("")) + "\",numa_node=\"" +
               (npu.placement.numa_node ? std::to_string(*npu.placement.numa_node) : "") + "\"} 1\n";
    }
    if (!judged) return;
    header(out, "orvel_npu_usable", "1 when this process may use the NPU, 0 when not; left out when unknown.");
    for (const NpuRecord& npu : npus) {
        if (!npu.usable) continue;
        out += "orvel_npu_usable{npu=\"" + escape_label_value(npu.name) + "\"} " + flag(*npu.usable) + '\n';
    }
}

}  // namespace

std::string quota_text(double quota) {
    char buf[32];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, quota);
        if (std::strtod(buf, nullptr) == quota) break;
    }
    return buf;
}

std::string render_prometheus(const Classification& result, const HwFacts& facts,
                              const LimitedFacts* within, const std::vector<CardRecord>* cards,
                              const std::vector<NpuRecord>* npus) {
    std::string out;
    gauge(out, "orvel_tier", "Hardware tier: 0 Mini, 1 User, 2 Developer, 3 Workstation, 4 Rig.",
          std::to_string(static_cast<std::int32_t>(result.tier)));
    gauge(out, "orvel_info", "Hardware tier word and the reason for it, as labels; always 1.",
          "{tier=\"" + escape_label_value(orvel_name(result.tier)) + "\",reason=\"" +
              escape_label_value(result.reason) + "\"}",
          "1");
    gauge(out, "orvel_ram_bytes", "Total usable main memory in bytes.",
          std::to_string(facts.ram_bytes));
    gauge(out, "orvel_physical_cores", "Distinct physical processor cores; 0 when not determined.",
          std::to_string(facts.physical_cores));
    gauge(out, "orvel_logical_threads", "Logical processors; 0 when not determined.",
          std::to_string(facts.logical_threads));
    gauge(out, "orvel_gpu_kind",
          "Kind of the chosen graphics adapter: 0 none, 1 integrated, 2 unified, 3 discrete.",
          std::to_string(static_cast<std::int32_t>(facts.gpu_kind)));
    gauge(out, "orvel_vram_bytes", "Dedicated memory of the chosen graphics adapter in bytes.",
          std::to_string(facts.vram_bytes));
    gauge(out, "orvel_has_discrete_gpu", "1 when a discrete graphics adapter was chosen.",
          flag(facts.has_discrete_gpu));
    gauge(out, "orvel_is_apple_silicon", "1 on an Apple Silicon machine with unified memory.",
          flag(facts.is_apple_silicon));
    gauge(out, "orvel_is_intel_arc", "1 when the chosen graphics adapter is Intel Arc-class.",
          flag(facts.is_intel_arc));
    if (within != nullptr) {
        const Limits& limits = within->limits;
        if (limits.memory_bytes) {
            gauge(out, "orvel_limit_memory_bytes", "Lowest cgroup memory limit of the process in bytes.",
                  std::to_string(*limits.memory_bytes));
        }
        if (limits.cpu_quota) {
            gauge(out, "orvel_limit_cpu_quota", "Lowest cgroup CPU quota of the process, in CPUs.",
                  quota_text(*limits.cpu_quota));
        }
        if (limits.cpus_allowed) {
            gauge(out, "orvel_cpus_allowed", "CPUs in the process's affinity mask.",
                  std::to_string(*limits.cpus_allowed));
        }
        gauge(out, "orvel_usable_cards", "Graphics cards this process may use.",
              std::to_string(within->totals.usable_cards));
        gauge(out, "orvel_usable_vram_bytes", "Dedicated memory of the discrete cards this process may use, in bytes.",
              std::to_string(within->totals.usable_vram_bytes));
        gauge(out, "orvel_unknown_cards", "Graphics cards of which it cannot be known whether this process may use them.",
              std::to_string(within->totals.unknown_cards.size()));
        gauge(out, "orvel_largest_usable_vram_bytes",
              "Memory of the largest device (a whole GPU or a MIG device) this process may use, in bytes.",
              std::to_string(within->totals.largest_usable_vram_bytes));
    }
    if (within != nullptr) cards = &within->cards;
    if (cards != nullptr && !cards->empty()) {
        append_card_gauges(out, *cards);
        append_mig_gauges(out, *cards);
        append_model_memory_gauges(out, *cards, within != nullptr);
        append_card_info(out, *cards);
        append_link_gauges(out, *cards);
        if (within != nullptr) append_local_cpu_gauges(out, *cards);
    }
    if (within != nullptr) npus = &within->npus;
    if (npus != nullptr && !npus->empty()) append_npu_gauges(out, *npus, within != nullptr);
    return out;
}
