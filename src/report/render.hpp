#pragma once

#include <optional>
#include <string>
#include <vector>

#include "classify/orvel.hpp"
#include "classify/trace.hpp"
#include "probe/devices.hpp"
#include "probe/hw_facts.hpp"
#include "probe/within_limits.hpp"
#include "report/format.hpp"

// The whole output for one classification of `facts`, ending with a line feed. With
// `trace` (explain_orvel's steps for the same record) text gains the rule table and
// json its "rules" array. With `within` (the probe whose effective facts `facts` are)
// the formats add the limits, json the host's facts, and a trace begins with the
// limits step. With `cards` (the inventory of the probe `facts` came from; within's own
// cards under limits) prometheus gains a gauge a card and nfd the counts of cards; with
// `npus` (the same probe's; within's own under limits) a gauge an NPU and their count.
// Throws std::invalid_argument for a trace in a format that does not take one,
// std::bad_alloc when memory runs out.
std::string render(Format format, const Classification& result, const HwFacts& facts,
                   const std::vector<RuleStep>* trace = nullptr,
                   const LimitedFacts* within = nullptr,
                   const std::vector<CardRecord>* cards = nullptr,
                   const std::vector<NpuRecord>* npus = nullptr);

// The inventory in text or json (std::invalid_argument for another format); with
// `within`, under the limits of that probe, whose cards they are.
// The NPUs follow the cards; `columns` picks the text table's (see render_cards_text).
std::string render_cards(Format format, const std::vector<CardRecord>& cards, const LimitedFacts* within = nullptr,
                         const std::vector<NpuRecord>& npus = {}, const std::vector<std::string>* columns = nullptr);

// The devices in text or json (std::invalid_argument for another format); `judged`
// (the devices of the view under limits) adds whether this process may use each.
std::string render_devices(Format format, const std::vector<DeviceRecord>& devices, bool judged);

// The text table's column keys (with `judged`, those under limits too), the list that
// `--columns help` prints, and the first of `keys` that names no column (or one under
// limits when not `judged`).
std::vector<std::string> card_column_keys(bool judged);
std::string card_columns_help();
std::optional<std::string> unknown_card_column(const std::vector<std::string>& keys, bool judged);
