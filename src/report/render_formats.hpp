#pragma once

// One function per format; render() picks among them.

#include <string>
#include <vector>

#include "classify/orvel.hpp"
#include "classify/trace.hpp"
#include "probe/gpu/card_record.hpp"
#include "probe/devices.hpp"
#include "probe/hw_facts.hpp"
#include "probe/within_limits.hpp"

std::string render_text(const Classification& result, const HwFacts& facts,
                        const std::vector<RuleStep>* trace, const LimitedFacts* within);
std::string render_word(const Classification& result);
std::string render_json(const Classification& result, const HwFacts& facts,
                        const std::vector<RuleStep>* trace, const LimitedFacts* within);
std::string render_prometheus(const Classification& result, const HwFacts& facts,
                              const LimitedFacts* within, const std::vector<CardRecord>* cards,
                              const std::vector<NpuRecord>* npus = nullptr);

// A CPU quota the shortest way that reads back as the same number: "1.5", "100".
std::string quota_text(double quota);
std::string render_nfd(const Classification& result, const HwFacts& facts, const std::vector<CardRecord>* cards,
                       const std::vector<NpuRecord>* npus = nullptr);

// The inventory: a table of one row a card, or {"cards": [...]}; with `within` (the
// probe the cards come from) each card says whether this process may use it, and the
// totals follow (json: the limits record).
// The NPUs follow the cards (text: a table of their own when there are any). `columns`
// picks the text table's columns by their keys (the default set when null or empty;
// std::invalid_argument for a key that names none).
std::string render_cards_text(const std::vector<CardRecord>& cards, const LimitedFacts* within,
                              const std::vector<NpuRecord>& npus = {}, const std::vector<std::string>* columns = nullptr);
std::string render_cards_json(const std::vector<CardRecord>& cards, const LimitedFacts* within,
                              const std::vector<NpuRecord>& npus = {});

// The devices: a table of one row a device, or {"devices": [...]}; `judged` adds whether
// this process may use each.
std::string render_devices_text(const std::vector<DeviceRecord>& devices, bool judged);
std::string render_devices_json(const std::vector<DeviceRecord>& devices, bool judged);
