#include "probe/access/runtime_entries.hpp"

#include <algorithm>

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string quoted(std::string_view entry) {
    constexpr std::size_t kMost = 40;
    std::string out = "\"";
    for (const char c : entry.substr(0, kMost)) {
        out += c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? c : '?';
    }
    if (entry.size() > kMost) out += "...";
    return out + "\"";
}

std::string hidden_by(const char* variable, const std::optional<std::string_view>& ended_at) {
    std::string reason = std::string("hidden by ") + variable;
    if (ended_at) {
        reason += " (its list ends at ";
        reason += ended_at->empty() ? std::string("an empty entry") : quoted(*ended_at);
        reason += ")";
    }
    return reason;
}

std::optional<std::size_t> position_in(const std::vector<std::size_t>& items, std::size_t item) {
    const auto at = std::find(items.begin(), items.end(), item);
    if (at == items.end()) return std::nullopt;
    return static_cast<std::size_t>(at - items.begin());
}

std::optional<std::vector<std::size_t>> bus_order(const std::vector<CardIdentity>& cards,
                                                  const std::vector<std::size_t>& chosen) {
    std::vector<std::size_t> order = chosen;
    for (const std::size_t card : order) {
        if (cards[card].pci_bus_id.empty()) return std::nullopt;
    }
    // "dddd:bb:dd.f" in fixed-width lower-case hex: its text sorts as its number.
    std::stable_sort(order.begin(), order.end(), [&cards](std::size_t a, std::size_t b) {
        return cards[a].pci_bus_id < cards[b].pci_bus_id;
    });
    return order;
}

std::vector<std::size_t> cards_of(const std::vector<CardIdentity>& cards, std::uint64_t vendor_id) {
    std::vector<std::size_t> out;
    for (std::size_t card = 0; card < cards.size(); ++card) {
        if (cards[card].vendor_id == vendor_id) out.push_back(card);
    }
    return out;
}

void answer_all(std::vector<CardVisibility>& out, const std::vector<std::size_t>& which, Visibility state,
                const std::string& reason) {
    for (const std::size_t card : which) out[card] = {state, reason, std::nullopt};
}
