#include "probe/access/cuda_mig.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "probe/access/runtime_entries.hpp"
#include "probe/text_fields.hpp"

namespace {

constexpr char kVariable[] = "CUDA_VISIBLE_DEVICES";

struct MigAt {
    std::size_t card = 0;  // in `cards`
    std::size_t device = 0;
};

// Runs `decide` under the rule of the driver's generation; when that is not known, under
// both, and a card or device they answer differently is unknown.
template <typename Decide>
void under_rule(const CudaMigRule& rule, const std::vector<std::size_t>& nvidia, std::vector<CardVisibility>& out,
                Decide&& decide) {
    if (rule.enumeration) return decide(*rule.enumeration, out);
    std::vector<CardVisibility> single = out;
    std::vector<CardVisibility> per_instance = out;
    decide(MigEnumeration::OneDevice, single);
    decide(MigEnumeration::OnePerGpuInstance, per_instance);
    const std::string why = "which MIG devices CUDA enumerates depends on the driver's generation (a single one "
                            "before R570, one of each GPU instance from R570), and " + rule.why_unknown;
    // Where both hide a device, the reason that names no generation's rule stands.
    for (const std::size_t card : nvidia) {
        CardVisibility& a = per_instance[card];
        const CardVisibility& b = single[card];
        if (a.state != b.state) {
            a.state = Visibility::Unknown;
            a.reason = why;
        }
        if (a.state != Visibility::Visible || a.runtime_index != b.runtime_index) a.runtime_index.reset();
        for (std::size_t j = 0; j < a.mig.size() && j < b.mig.size(); ++j) {
            CardVisibility::Mig& device = a.mig[j];
            if (device.state != b.mig[j].state) device = {Visibility::Unknown, why};
            if (device.state != Visibility::Visible || device.runtime_index != b.mig[j].runtime_index) {
                device.runtime_index.reset();
            }
        }
        out[card] = std::move(a);
    }
}

// What a list of MIG devices names, read as far as CUDA reads it: up to `most` devices.
struct MigList {
    std::vector<MigAt> named;                  // in the list's order
    std::optional<std::string_view> ended_at;  // the entry that ended the list early
    std::string unknown_why;                   // set when orvel cannot follow the list
};

MigList read_mig_list(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& nvidia,
                      const std::vector<std::string_view>& entries, std::size_t most) {
    MigList list;
    // A device whose UUID the library did not give may be the one an entry names.
    std::optional<std::size_t> unknown_uuid;
    for (const std::size_t card : nvidia) {
        for (const CardIdentity::Mig& device : cards[card].mig) {
            if (device.uuid.empty()) unknown_uuid = card;
        }
    }
    for (const std::string_view raw : entries) {
        if (list.named.size() == most) break;
        const std::string_view entry = strip(raw);
        if (starts_with(entry, "MIG-GPU-") || entry.find('/') != std::string_view::npos) {
            list.unknown_why = std::string(kVariable) + " names a MIG device in the form of drivers before R470 "
                               "(MIG-GPU-<uuid>/<gi>/<ci>), which orvel does not resolve";
            return list;
        }
        // An entry of another kind ends the list.
        if (!starts_with(entry, "MIG-")) {
            list.ended_at = entry;
            return list;
        }
        std::optional<MigAt> whole;
        bool prefix = false;
        for (const std::size_t card : nvidia) {
            const std::vector<CardIdentity::Mig>& devices = cards[card].mig;
            for (std::size_t device = 0; device < devices.size(); ++device) {
                const std::string& uuid = devices[device].uuid;
                if (uuid.empty()) continue;
                if (uuid == entry) whole = MigAt{card, device};
                prefix = prefix || (uuid != entry && starts_with(uuid, entry));
            }
        }
        if (prefix && !whole) {
            list.unknown_why = std::string(kVariable) + " names a MIG device by " + quoted(entry) +
                               ", a prefix of a MIG device's UUID: NVIDIA documents prefixes for GPU UUIDs only";
            return list;
        }
        if (!whole && unknown_uuid) {
            list.unknown_why = std::string(kVariable) + " names MIG devices, and the UUID of a MIG device of " +
                               cards[*unknown_uuid].name + " is not known";
            return list;
        }
        if (!whole) {
            list.ended_at = entry;
            return list;
        }
        list.named.push_back(*whole);
    }
    return list;
}

void answer_every(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& nvidia,
                  Visibility state, const std::string& reason, std::vector<CardVisibility>& out) {
    for (const std::size_t card : nvidia) {
        out[card] = CardVisibility(state, reason);
        out[card].mig.assign(cards[card].mig.size(), CardVisibility::Mig{state, reason});
    }
}

// The answers of a list under one rule: the devices kept visible and numbered, those whose
// GPU instance the list names twice unknown, the rest hidden.
void decide_list(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& nvidia,
                 const std::vector<std::string_view>& entries, MigEnumeration rule, std::vector<CardVisibility>& out) {
    const bool single = rule == MigEnumeration::OneDevice;
    const MigList list = read_mig_list(cards, nvidia, entries, single ? 1 : entries.size());
    if (!list.unknown_why.empty()) return answer_every(cards, nvidia, Visibility::Unknown, list.unknown_why, out);
    std::string hidden = hidden_by(kVariable, list.ended_at);
    if (single && !list.named.empty()) hidden += ", which gives CUDA one MIG device, another";
    answer_every(cards, nvidia, Visibility::Hidden, hidden, out);
    // One compute instance of each GPU instance: a list that names a GPU instance twice
    // leaves open which of them CUDA takes.
    auto same_instance = [&cards](const MigAt& a, const MigAt& b) {
        const std::optional<std::uint32_t>& gi = cards[a.card].mig[a.device].gpu_instance_id;
        return a.card == b.card && (a.device == b.device || (gi && gi == cards[b.card].mig[b.device].gpu_instance_id));
    };
    unsigned index = 0;
    bool numbered = true;
    for (const MigAt& at : list.named) {
        const auto twice = std::count_if(list.named.begin(), list.named.end(),
                                         [&](const MigAt& other) { return same_instance(at, other); });
        CardVisibility::Mig& device = out[at.card].mig[at.device];
        if (twice > 1) {
            const std::optional<std::uint32_t>& gi = cards[at.card].mig[at.device].gpu_instance_id;
            const std::string what = gi ? "GPU instance " + std::to_string(*gi) : "a MIG device";
            device = {Visibility::Unknown, std::string(kVariable) + " names " + what + " of " + cards[at.card].name +
                                               " twice, and CUDA enumerates one compute instance of each GPU instance"};
            numbered = false;
            continue;
        }
        device = {Visibility::Visible, "", numbered ? std::optional<unsigned>(index) : std::nullopt};
        ++index;
    }
    // A GPU is CUDA's when it holds a device the list keeps.
    for (const std::size_t card : nvidia) {
        const std::vector<CardVisibility::Mig> devices = out[card].mig;
        const auto visible = std::count_if(devices.begin(), devices.end(),
                                           [](const CardVisibility::Mig& d) { return d.state == Visibility::Visible; });
        const auto unknown = std::find_if(devices.begin(), devices.end(),
                                          [](const CardVisibility::Mig& d) { return d.state == Visibility::Unknown; });
        if (visible > 0) {
            out[card] = CardVisibility(Visibility::Visible, "", std::nullopt);
            for (const CardVisibility::Mig& d : devices) {
                if (visible == 1 && unknown == devices.end() && d.state == Visibility::Visible) {
                    out[card].runtime_index = d.runtime_index;
                }
            }
        } else if (unknown != devices.end()) {
            out[card] = CardVisibility(Visibility::Unknown, unknown->reason);
        }
        out[card].mig = devices;
    }
}

// With the variable unset, CUDA takes of the devices it may open a single one, or one of
// each GPU instance; where several are there to take from, which is not known.
void decide_unset(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& nvidia, MigEnumeration rule,
                  std::vector<CardVisibility>& out) {
    std::vector<MigAt> candidates;
    for (const std::size_t card : nvidia) {
        if (cards[card].mig_mode != true) continue;
        out[card].mig.assign(cards[card].mig.size(), CardVisibility::Mig{});
        for (std::size_t device = 0; device < cards[card].mig.size(); ++device) {
            if (cards[card].mig[device].may_open != false) candidates.push_back({card, device});
        }
    }
    for (const MigAt& at : candidates) {
        const std::optional<std::uint32_t>& gi = cards[at.card].mig[at.device].gpu_instance_id;
        std::size_t rivals = 0;
        for (const MigAt& other : candidates) {
            const bool same_instance = other.card == at.card && gi == cards[other.card].mig[other.device].gpu_instance_id;
            rivals += rule == MigEnumeration::OneDevice || same_instance;
        }
        if (rivals < 2) continue;
        std::string reason =
            rule == MigEnumeration::OneDevice
                ? "CUDA of drivers before R570 enumerates a single MIG device, and which of the " +
                      std::to_string(rivals) + " this process may open it takes is not known"
                : "CUDA enumerates one compute instance of each GPU instance, and which of the " +
                      std::to_string(rivals) + " of GPU instance " + (gi ? std::to_string(*gi) : std::string("?")) +
                      " of " + cards[at.card].name + " it takes is not known";
        out[at.card].mig[at.device] = {Visibility::Unknown, std::move(reason)};
    }
}

}  // namespace

void apply_cuda_mig(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& nvidia,
                    const std::vector<std::string_view>& entries, const CudaMigRule& rule,
                    std::vector<CardVisibility>& out) {
    for (const std::size_t card : nvidia) {
        if (!cards[card].mig_mode) {
            return answer_every(cards, nvidia, Visibility::Unknown,
                                std::string(kVariable) + " names MIG devices, and whether " + cards[card].name +
                                    " is in MIG mode is not known",
                                out);
        }
    }
    under_rule(rule, nvidia, out, [&](MigEnumeration generation, std::vector<CardVisibility>& answers) {
        decide_list(cards, nvidia, entries, generation, answers);
    });
}

void apply_cuda_mig_unset(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& nvidia,
                          const CudaMigRule& rule, std::vector<CardVisibility>& out) {
    const bool any = std::any_of(nvidia.begin(), nvidia.end(),
                                 [&cards](std::size_t card) { return cards[card].mig_mode == true; });
    if (!any) return;
    under_rule(rule, nvidia, out, [&](MigEnumeration generation, std::vector<CardVisibility>& answers) {
        decide_unset(cards, nvidia, generation, answers);
    });
}
