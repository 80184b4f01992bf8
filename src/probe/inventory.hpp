#pragma once

#include <vector>

#include "probe/gpu/card_record.hpp"
#include "probe/hw_facts.hpp"
#include "probe/npu/accel.hpp"
#include "probe/probe_sources.hpp"

// The facts of one probe and the card inventory from the same DRM scan.
struct CardsProbe {
    HwFacts facts;
    std::vector<CardRecord> cards;
    // The NPUs of the accel class, beside the cards.
    std::vector<NpuRecord> npus;
};

// Every card of the DRM scan, in its order, with the card the tier rests on marked.
// Errors as fill_hw_facts: a DRM scan error throws std::filesystem::filesystem_error;
// whatever one card's files or the management library fail to give leaves that card's
// fields empty.
std::vector<CardRecord> read_cards(const ProbeSources& sources);

// fill_hw_facts and read_cards in one probe.
CardsProbe fill_cards_probe(const ProbeSources& sources);

// The NPUs of the sources' accel class.
std::vector<NpuRecord> read_npus(const ProbeSources& sources);

// The same on the running system.
std::vector<CardRecord> read_cards_platform();
std::vector<NpuRecord> read_npus_platform();
CardsProbe fill_cards_probe_platform();
