#include "probe/access/cuda_mig.hpp"

#include <optional>
#include <string>
#include <utility>

#include "probe/access/runtime_entries.hpp"
#include "probe/text_fields.hpp"

namespace {

struct MigAt {
    std::size_t card = 0;  // in `cards`
    std::size_t device = 0;
};

}  // namespace

void apply_cuda_mig(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& nvidia,
                    const std::vector<std::string_view>& entries, std::vector<CardVisibility>& out) {
    auto every = [&](Visibility state, const std::string& reason) {
        for (const std::size_t card : nvidia) {
            out[card] = CardVisibility(state, reason);
            out[card].mig.assign(cards[card].mig_uuids.size(), CardVisibility::Mig{state, reason});
        }
    };
    for (const std::size_t card : nvidia) {
        if (!cards[card].mig_mode) {
            return every(Visibility::Unknown, "CUDA_VISIBLE_DEVICES names MIG devices, and whether " +
                                                  cards[card].name + " is in MIG mode is not known");
        }
    }
    // A device whose UUID the library did not give may be the one a prefix names.
    std::optional<std::size_t> unknown_uuid;
    for (const std::size_t card : nvidia) {
        for (const std::string& uuid : cards[card].mig_uuids) {
            if (uuid.empty()) unknown_uuid = card;
        }
    }
    // The first entry that names one MIG device is the one CUDA enumerates; an entry that
    // names none, or several, ends the list.
    std::optional<MigAt> chosen;
    std::optional<std::string_view> ended_at;
    for (const std::string_view raw : entries) {
        const std::string_view entry = strip(raw);
        if (starts_with(entry, "MIG-GPU-") || entry.find('/') != std::string_view::npos) {
            return every(Visibility::Unknown, "CUDA_VISIBLE_DEVICES names a MIG device in the form of drivers before "
                                              "R470 (MIG-GPU-<uuid>/<gi>/<ci>), which orvel does not resolve");
        }
        std::optional<MigAt> match;
        bool several = false;
        bool whole = false;
        for (const std::size_t card : nvidia) {
            const std::vector<std::string>& uuids = cards[card].mig_uuids;
            for (std::size_t device = 0; device < uuids.size() && starts_with(entry, "MIG-"); ++device) {
                if (uuids[device].empty() || !starts_with(uuids[device], entry)) continue;
                several = several || match.has_value();
                whole = uuids[device] == entry;
                match = MigAt{card, device};
            }
        }
        if (unknown_uuid && !(match && whole && !several)) {
            return every(Visibility::Unknown, "CUDA_VISIBLE_DEVICES names MIG devices, and the UUID of a MIG device "
                                              "of " + cards[*unknown_uuid].name + " is not known");
        }
        if (!match || several) {
            ended_at = entry;
            break;
        }
        chosen = match;
        break;
    }
    std::string hidden = hidden_by("CUDA_VISIBLE_DEVICES", chosen ? std::optional<std::string_view>() : ended_at);
    if (chosen) hidden += ", which gives CUDA one MIG device, another";
    for (const std::size_t card : nvidia) {
        const bool holds = chosen && chosen->card == card;
        out[card] = holds ? CardVisibility(Visibility::Visible, "", 0u) : CardVisibility(Visibility::Hidden, hidden);
        out[card].mig.assign(cards[card].mig_uuids.size(), CardVisibility::Mig{Visibility::Hidden, hidden});
        if (holds) out[card].mig[chosen->device] = CardVisibility::Mig{Visibility::Visible, ""};
    }
}
