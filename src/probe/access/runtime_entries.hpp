#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/access/visibility.hpp"

// What the rules of both GPU runtimes share: reading a variable's entries, and the
// answers they give a card.

bool starts_with(std::string_view text, std::string_view prefix);

// An entry as a reason quotes it: the variable's bytes are the user's, so anything but
// printable ASCII is shown as '?', and a long entry is cut.
std::string quoted(std::string_view entry);

// "hidden by VARIABLE", with the entry that ended its list early when one did.
std::string hidden_by(const char* variable, const std::optional<std::string_view>& ended_at);

// The entries a runtime kept, in their order, and where it stopped.
struct Kept {
    std::vector<std::size_t> items;            // positions in the runtime's numbering
    std::optional<std::string_view> ended_at;  // the entry that ended the list early
};

std::optional<std::size_t> position_in(const std::vector<std::size_t>& items, std::size_t item);

// `chosen` (indices into `cards`) in ascending order of the cards' bus ids; absent when
// a card's bus id is unknown.
std::optional<std::vector<std::size_t>> bus_order(const std::vector<CardIdentity>& cards,
                                                  const std::vector<std::size_t>& chosen);

// The indices of the cards of `vendor_id`, in the cards' order.
std::vector<std::size_t> cards_of(const std::vector<CardIdentity>& cards, std::uint64_t vendor_id);

// The same answer for each card of `which`.
void answer_all(std::vector<CardVisibility>& out, const std::vector<std::size_t>& which, Visibility state,
                const std::string& reason);
