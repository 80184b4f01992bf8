// A feature file for Node Feature Discovery's local source: "name=value" lines that
// become node labels. Every name and value is a valid label: the reason is left out,
// and a negative count (only a recorded record holds one) is "unknown", since a label
// value may not start with '-'.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "classify/classify.hpp"
#include "report/render_formats.hpp"
#include "report/version.hpp"
#include "report/words.hpp"

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;

void label(std::string& out, const char* name, const std::string& value) {
    // NFD's default namespace, written out so the file reads the same to every version.
    out += std::string("feature.node.kubernetes.io/orvel-") + name + '=' + value + '\n';
}

std::string count(std::int32_t value) { return value < 0 ? "unknown" : std::to_string(value); }

// A label value as NFD takes one: 63 characters at most of letters, digits, '-', '_'
// and '.', beginning and ending with a letter or digit.
bool label_value(const std::string& value) {
    auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (value.empty() || value.size() > 63 || !alnum(value.front()) || !alnum(value.back())) return false;
    for (const char c : value) {
        if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

// The value every card that has one agrees on; none when they differ, none has one, or
// it is no label value.
std::optional<std::string> agreed(const std::vector<CardRecord>& cards,
                                  const std::optional<std::string>& (*field)(const CardRecord&)) {
    std::optional<std::string> value;
    for (const CardRecord& card : cards) {
        const std::optional<std::string>& own = field(card);
        if (!own) continue;
        if (value && *value != *own) return std::nullopt;
        value = own;
    }
    if (value && !label_value(*value)) return std::nullopt;
    return value;
}

}  // namespace

std::string render_nfd(const Classification& result, const HwFacts& facts, const std::vector<CardRecord>* cards,
                       const std::vector<NpuRecord>* npus) {
    // A comment; "# +" would be a directive to the reader.
    std::string out = std::string("# orvel ") + orvel_version() + " hardware tier\n";
    label(out, "tier", orvel_name(result.tier));
    // The tier as orvel_tier counts it, 0 Mini to 4 Rig: a node affinity compares such
    // values as integers (Gt, Lt), which "Developer or better" needs.
    label(out, "tier-level", std::to_string(static_cast<std::int32_t>(result.tier)));
    label(out, "discrete-gpu", facts.has_discrete_gpu ? "true" : "false");
    label(out, "gpu-kind", gpu_kind_word(static_cast<std::int32_t>(facts.gpu_kind)));
    label(out, "memory-gib", std::to_string(facts.ram_bytes / kGiB));
    label(out, "gpu-memory-gib", std::to_string(facts.vram_bytes / kGiB));
    label(out, "physical-cores", count(facts.physical_cores));
    label(out, "logical-threads", count(facts.logical_threads));
    // A recorded record carries no cards, and gives no card labels.
    if (cards != nullptr) {
        std::size_t discrete = 0;
        std::size_t mig_devices = 0;
        for (const CardRecord& card : *cards) {
            discrete += card.discrete ? 1 : 0;
            if (card.mig_mode == true) mig_devices += card.mig.size();
        }
        label(out, "cards", std::to_string(cards->size()));
        label(out, "discrete-cards", std::to_string(discrete));
        label(out, "mig-devices", std::to_string(mig_devices));
        // The memory a model can use, per card by its place in the inventory (a card's
        // name may hold a bus id's colons, which a label name may not).
        std::size_t unified = 0;
        for (const CardRecord& card : *cards) unified += card.memory_kind == MemoryKind::Unified ? 1 : 0;
        label(out, "unified-cards", std::to_string(unified));
        for (std::size_t i = 0; i < cards->size(); ++i) {
            const CardRecord& card = (*cards)[i];
            const std::string prefix = "card" + std::to_string(i) + "-";
            const char* kind = memory_kind_name(card.memory_kind);
            label(out, (prefix + "memory-kind").c_str(), kind != nullptr ? kind : "unknown");
            if (card.model_memory_bytes) {
                label(out, (prefix + "model-memory-gib").c_str(), std::to_string(*card.model_memory_bytes / kGiB));
            }
        }
        // What the GPUs run, where they all agree; orvel's own names, apart from NVIDIA's
        // nvidia.com/ labels.
        const std::pair<const char*, const std::optional<std::string>& (*)(const CardRecord&)> kAgreed[] = {
            {"gpu-compute-capability", [](const CardRecord& c) -> const std::optional<std::string>& { return c.compute_capability; }},
            {"gpu-driver-version", [](const CardRecord& c) -> const std::optional<std::string>& { return c.driver_version; }},
            {"gpu-cuda-version", [](const CardRecord& c) -> const std::optional<std::string>& { return c.cuda_version; }},
            {"gpu-gfx-target", [](const CardRecord& c) -> const std::optional<std::string>& { return c.gfx_target; }},
        };
        for (const auto& [name, field] : kAgreed) {
            if (const std::optional<std::string> value = agreed(*cards, field)) label(out, name, *value);
        }
    }
    if (npus != nullptr) label(out, "npus", std::to_string(npus->size()));
    return out;
}
