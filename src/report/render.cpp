#include "report/render.hpp"

#include <stdexcept>

#include "report/render_formats.hpp"

std::string render(Format format, const Classification& result, const HwFacts& facts,
                   const std::vector<RuleStep>* trace, const LimitedFacts* within,
                   const std::vector<CardRecord>* cards, const std::vector<NpuRecord>* npus) {
    if (trace != nullptr && !format_takes_trace(format)) {
        throw std::invalid_argument("this format carries no rule trace");
    }
    switch (format) {
        case Format::Text: return render_text(result, facts, trace, within);
        case Format::Json: return render_json(result, facts, trace, within);
        case Format::Word: return render_word(result);
        case Format::Prometheus: return render_prometheus(result, facts, within, cards, npus);
        case Format::Nfd:
            return render_nfd(result, facts, within != nullptr ? &within->cards : cards,
                              within != nullptr ? &within->npus : npus);
    }
    throw std::invalid_argument("unknown format");
}

std::string render_cards(Format format, const std::vector<CardRecord>& cards, const LimitedFacts* within,
                         const std::vector<NpuRecord>& npus, const std::vector<std::string>* columns) {
    switch (format) {
        case Format::Text: return render_cards_text(cards, within, npus, columns);
        case Format::Json: return render_cards_json(cards, within, npus);
        case Format::Word:
        case Format::Prometheus:
        case Format::Nfd: break;
    }
    throw std::invalid_argument("the card inventory is text or json");
}

std::string render_devices(Format format, const std::vector<DeviceRecord>& devices, bool judged) {
    switch (format) {
        case Format::Text: return render_devices_text(devices, judged);
        case Format::Json: return render_devices_json(devices, judged);
        case Format::Word:
        case Format::Prometheus:
        case Format::Nfd: break;
    }
    throw std::invalid_argument("the devices are text or json");
}
