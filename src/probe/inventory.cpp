#include "probe/inventory.hpp"

#include "probe/gpu/card_memory.hpp"
#include "probe/gpu/gpu_select.hpp"

namespace {

// The graphics step on the inventory's candidates: the chosen card writes `facts`.
std::vector<CardRecord> graphics_with_cards(const ProbeSources& sources, HwFacts& facts) {
    std::vector<CardRecord> cards;
    const std::vector<GpuCandidate> candidates = inventory_candidates(sources, cards);
    mark_chosen(cards, choose_gpu(candidates, facts));
    return cards;
}

}  // namespace

std::vector<CardRecord> read_cards(const ProbeSources& sources) {
    HwFacts unused;
    std::vector<CardRecord> cards = graphics_with_cards(sources, unused);
    // A unified card's host share is never past the installed memory.
    fill_model_memory(cards, probe_ram_bytes(sources.query_memory));
    return cards;
}

CardsProbe fill_cards_probe(const ProbeSources& sources) {
    CardsProbe out;
    probe_memory_and_counts(out.facts, sources);
    out.cards = graphics_with_cards(sources, out.facts);
    fill_model_memory(out.cards, out.facts.ram_bytes);
    out.npus = read_npus(sources);
    return out;
}

std::vector<NpuRecord> read_npus(const ProbeSources& sources) { return read_npus(sources.accel_dir, sources.module_dir); }

std::vector<NpuRecord> read_npus_platform() { return read_npus(ProbeSources{}); }

std::vector<CardRecord> read_cards_platform() { return read_cards(ProbeSources{}); }

CardsProbe fill_cards_probe_platform() { return fill_cards_probe(ProbeSources{}); }
