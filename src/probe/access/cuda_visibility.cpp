#include "probe/access/cuda_visibility.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "probe/file_text.hpp"
#include "probe/access/cuda_mig.hpp"
#include "probe/access/runtime_entries.hpp"
#include "probe/text_fields.hpp"

namespace {

constexpr char kVariable[] = "CUDA_VISIBLE_DEVICES";

// Where CUDA may number each card it counts: an exact position, or a range of them when
// its order is not known.
struct CudaNumbering {
    std::vector<std::size_t> lowest, highest;  // per card counted, in the cards' order
    std::string unknown_why;                   // why a range is wider than one position
};

// The devices CUDA numbers: the NVIDIA cards this process may open. In a container given
// one GPU sysfs still lists every card, but only that GPU's node is there, and CUDA
// calls it device 0. A card it cannot open is none of CUDA's: the variable does not
// decide it.
std::vector<std::size_t> cuda_devices(const std::vector<CardIdentity>& cards) {
    std::vector<std::size_t> out;
    for (const std::size_t card : cards_of(cards, kVendorNvidia)) {
        if (cards[card].runtime_may_open) out.push_back(card);
    }
    return out;
}

bool one_model(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& nvidia) {
    return std::all_of(nvidia.begin(), nvidia.end(),
                       [&](std::size_t card) { return cards[card].device_id == cards[nvidia[0]].device_id; });
}

// Without every bus id only a single card has a known place.
CudaNumbering numbering_without_bus_order(const std::vector<CardIdentity>& cards,
                                          const std::vector<std::size_t>& nvidia) {
    CudaNumbering out;
    out.lowest.assign(nvidia.size(), 0);
    out.highest.assign(nvidia.size(), nvidia.size() == 1 ? 0 : nvidia.size() - 1);
    for (const std::size_t card : nvidia) {
        if (cards[card].pci_bus_id.empty()) {
            out.unknown_why = "the bus id of " + cards[card].name + " is not known";
            break;
        }
    }
    return out;
}

// Fastest first orders the models among themselves, and the cards of one model by bus
// id: the j-th of m cards of a model takes a place from j to count - m + j.
void model_range(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& by_bus, std::size_t rank,
                 std::size_t& lowest, std::size_t& highest) {
    std::size_t before = 0, same = 0;
    for (std::size_t other = 0; other < by_bus.size(); ++other) {
        if (cards[by_bus[other]].device_id != cards[by_bus[rank]].device_id) continue;
        ++same;
        if (other < rank) ++before;
    }
    lowest = before;
    highest = by_bus.size() - same + before;
}

CudaNumbering cuda_numbering(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& nvidia,
                             const std::optional<std::string>& device_order) {
    const std::optional<std::vector<std::size_t>> by_bus = bus_order(cards, nvidia);
    if (!by_bus) return numbering_without_bus_order(cards, nvidia);
    CudaNumbering out;
    out.lowest.resize(nvidia.size());
    out.highest.resize(nvidia.size());
    const bool exact = (device_order && *device_order == "PCI_BUS_ID") || one_model(cards, nvidia);
    for (std::size_t rank = 0; rank < nvidia.size(); ++rank) {
        const std::size_t k = *position_in(nvidia, (*by_bus)[rank]);
        if (exact) {
            out.lowest[k] = out.highest[k] = rank;
        } else {
            model_range(cards, *by_bus, rank, out.lowest[k], out.highest[k]);
        }
    }
    if (!exact) {
        out.unknown_why =
            "the NVIDIA cards are of different models, which CUDA numbers fastest first unless "
            "CUDA_DEVICE_ORDER=PCI_BUS_ID";
    }
    return out;
}

// CUDA reads an index entry as strtoul does: white space, a sign, the leading digits;
// anything after them is ignored ("1gpu" is 1). Absent when no digit leads.
std::optional<std::uint64_t> cuda_index(std::string_view entry, bool& negative) {
    negative = false;
    if (!entry.empty() && (entry.front() == '+' || entry.front() == '-')) {
        negative = entry.front() == '-';
        entry.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < entry.size() && entry[digits] >= '0' && entry[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    const std::optional<std::uint64_t> value = parse_decimal(entry.substr(0, digits));
    return value ? value : std::optional<std::uint64_t>(UINT64_MAX);  // past 64 bits: no card's
}

// What a list of CUDA_VISIBLE_DEVICES gives: the places it keeps, in its order, or the
// one answer for every card when the list decides them all alike.
struct CudaList {
    Kept kept;
    std::optional<CardVisibility> every;
    // Why the cards the list did not keep are unknown rather than hidden: an entry from
    // which on orvel cannot follow the list.
    std::string unsure;
    // The answers of a list of MIG devices, which decides each card and each of its MIG
    // devices itself; indexed as the cards are, empty for any other list.
    std::vector<CardVisibility> decided;
};

CardVisibility named_twice(const std::string& what) {
    return {Visibility::Hidden,
            std::string("hidden by ") + kVariable + ", which names " + what + " twice: CUDA then shows no card",
            std::nullopt};
}

// The first card counted whose UUID is not known.
std::optional<std::size_t> without_uuid(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& nvidia) {
    for (std::size_t k = 0; k < nvidia.size(); ++k) {
        if (cards[nvidia[k]].nvidia_uuid.empty()) return k;
    }
    return std::nullopt;
}

// The positions among `nvidia` of the known UUIDs that begin with `entry`.
std::vector<std::size_t> uuid_matches(std::string_view entry, const std::vector<CardIdentity>& cards,
                                      const std::vector<std::size_t>& nvidia) {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < nvidia.size() && starts_with(entry, "GPU-"); ++k) {
        const std::string& uuid = cards[nvidia[k]].nvidia_uuid;
        if (!uuid.empty() && starts_with(uuid, entry)) out.push_back(k);
    }
    return out;
}

// A unique prefix of a card's UUID names it; each entry is matched against the known
// UUIDs of the cards counted (`nvidia`), and the list keeps positions among them. Where
// a card's UUID is not known an entry may name it too: only a whole UUID then names a
// card for certain, and an entry that names no known card leaves the rest unknown.
CudaList uuid_list(const std::vector<std::string_view>& entries, const std::vector<CardIdentity>& cards,
                   const std::vector<std::size_t>& nvidia) {
    CudaList list;
    const std::optional<std::size_t> unnamed = without_uuid(cards, nvidia);
    const std::string unsure = unnamed ? std::string(kVariable) + " lists UUIDs, and the UUID of " +
                                             cards[nvidia[*unnamed]].name + " is not known"
                                       : std::string();
    for (std::size_t at = 0; at < entries.size(); ++at) {
        const std::string_view entry = strip(entries[at]);
        const std::vector<std::size_t> matches = uuid_matches(entry, cards, nvidia);
        const bool whole = matches.size() == 1 && cards[nvidia[matches[0]]].nvidia_uuid == entry;
        if (unnamed && starts_with(entry, "GPU-") && matches.size() < 2 && !whole) {
            // It may name the card of unknown UUID, or (a prefix of both) none at all;
            // the cards kept so far stay CUDA's unless a later entry may name one twice.
            const bool kept_again = std::any_of(entries.begin() + static_cast<std::ptrdiff_t>(at) + 1, entries.end(),
                                                [&](std::string_view later) {
                                                    for (const std::size_t k : uuid_matches(strip(later), cards, nvidia)) {
                                                        if (position_in(list.kept.items, k)) return true;
                                                    }
                                                    return false;
                                                });
            if (matches.empty() && !kept_again) {
                list.unsure = unsure;
            } else {
                list.every = CardVisibility{Visibility::Unknown, unsure, std::nullopt};
            }
            return list;
        }
        if (matches.size() != 1) {
            list.kept.ended_at = entry;
            break;
        }
        if (position_in(list.kept.items, matches[0])) {
            list.every = named_twice(cards[nvidia[matches[0]]].name);
            return list;
        }
        list.kept.items.push_back(matches[0]);
    }
    return list;
}

// Indices of CUDA's numbering; a negative index but -0 ends the list, as one past the
// last card does.
CudaList index_list(const std::vector<std::string_view>& entries, std::size_t count) {
    CudaList list;
    for (const std::string_view raw : entries) {
        const std::string_view entry = strip(raw);
        bool negative = false;
        const std::optional<std::uint64_t> index = cuda_index(entry, negative);
        if (!index || (negative && *index != 0) || *index >= count) {
            list.kept.ended_at = entry;
            break;
        }
        if (position_in(list.kept.items, *index)) {
            list.every = named_twice("index " + std::to_string(*index));
            return list;
        }
        list.kept.items.push_back(static_cast<std::size_t>(*index));
    }
    return list;
}

// A MIG device is a slice of one card, named by a UUID of its own: the MIG rules decide
// the cards CUDA counts and their MIG devices.
CudaList mig_list(const std::vector<std::string_view>& entries, const std::vector<CardIdentity>& cards,
                  const std::vector<std::size_t>& nvidia, const CudaMigRule& rule) {
    CudaList list;
    list.decided.resize(cards.size());
    apply_cuda_mig(cards, nvidia, entries, rule, list.decided);
    return list;
}

// The list is of UUIDs, of MIG instances or of indices, as its first entry is; an entry
// of another kind ends it.
CudaList read_list(const std::string& value, const std::vector<CardIdentity>& cards,
                   const std::vector<std::size_t>& nvidia, const CudaMigRule& rule) {
    const std::vector<std::string_view> entries = split(value, ',');
    const std::string_view first = strip(entries.front());
    if (starts_with(first, "MIG-")) return mig_list(entries, cards, nvidia, rule);
    if (starts_with(first, "GPU-")) return uuid_list(entries, cards, nvidia);
    return index_list(entries, nvidia.size());
}

// A card is visible when every place CUDA may give it is listed, hidden when none is.
// Places are exact for a UUID list: its entries name the cards themselves.
CardVisibility answer(const CudaList& list, const CudaNumbering& numbering, std::size_t k, bool by_uuid) {
    if (by_uuid) {
        const std::optional<std::size_t> at = position_in(list.kept.items, k);
        if (at) return {Visibility::Visible, "", static_cast<unsigned>(*at)};
        if (!list.unsure.empty()) return {Visibility::Unknown, list.unsure, std::nullopt};
        return {Visibility::Hidden, hidden_by(kVariable, list.kept.ended_at), std::nullopt};
    }
    std::size_t listed = 0;
    std::optional<unsigned> index;
    for (std::size_t place = numbering.lowest[k]; place <= numbering.highest[k]; ++place) {
        const std::optional<std::size_t> at = position_in(list.kept.items, place);
        if (at) index = static_cast<unsigned>(*at);
        listed += at.has_value();
    }
    if (listed == 0) return {Visibility::Hidden, hidden_by(kVariable, list.kept.ended_at), std::nullopt};
    if (listed < numbering.highest[k] - numbering.lowest[k] + 1) {
        return {Visibility::Unknown, std::string(kVariable) + " lists cards by index, and " + numbering.unknown_why,
                std::nullopt};
    }
    if (numbering.lowest[k] != numbering.highest[k]) index.reset();
    return {Visibility::Visible, "", index};
}

}  // namespace

void apply_cuda(const std::vector<CardIdentity>& cards, const VisibilityVariables& variables,
                const CudaMigRule& mig_rule, std::vector<CardVisibility>& out) {
    const std::vector<std::size_t> nvidia = cuda_devices(cards);
    if (nvidia.empty()) return;
    const CudaNumbering numbering = cuda_numbering(cards, nvidia, variables.cuda_device_order);
    if (!variables.cuda_visible_devices) {
        for (std::size_t k = 0; k < nvidia.size(); ++k) {
            if (numbering.lowest[k] == numbering.highest[k]) out[nvidia[k]].runtime_index = numbering.lowest[k];
        }
        return apply_cuda_mig_unset(cards, nvidia, mig_rule, out);
    }
    const std::string& value = *variables.cuda_visible_devices;
    if (value.empty()) {
        return answer_all(out, nvidia, Visibility::Hidden, std::string("hidden by ") + kVariable + ", which is empty");
    }
    const CudaList list = read_list(value, cards, nvidia, mig_rule);
    if (list.every) {
        for (const std::size_t card : nvidia) out[card] = *list.every;
        return;
    }
    if (!list.decided.empty()) {
        for (const std::size_t card : nvidia) out[card] = list.decided[card];
        return;
    }
    const bool by_uuid = starts_with(strip(value), "GPU-");
    for (std::size_t k = 0; k < nvidia.size(); ++k) {
        const std::size_t card = nvidia[k];
        out[card] = answer(list, numbering, k, by_uuid);
        // A list of GPUs that keeps one in MIG mode leaves open which of its MIG devices CUDA gives.
        if (out[card].state == Visibility::Visible && cards[card].mig_mode == true) {
            out[card].mig.assign(cards[card].mig.size(),
                                 CardVisibility::Mig{Visibility::Unknown,
                                                     std::string(kVariable) + " names the GPU, not one of its MIG "
                                                     "devices: which MIG device CUDA then gives is left open"});
        }
    }
}
