#include "probe/access/rocm_visibility.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "probe/file_text.hpp"
#include "probe/access/runtime_entries.hpp"
#include "probe/text_fields.hpp"

namespace {

// A device of ROCm's numbering: a KFD GPU node, and the card of the listing it is.
struct RocmDevice {
    std::optional<std::size_t> card;
    std::optional<std::uint64_t> unique_id;  // absent without the KFD topology
};

// ROCm's devices in its order, or why that order is not known.
struct RocmDevices {
    std::vector<RocmDevice> devices;
    std::string unknown_why;

    std::optional<std::size_t> device_of(std::size_t card) const {
        for (std::size_t d = 0; d < devices.size(); ++d) {
            if (devices[d].card == card) return d;
        }
        return std::nullopt;
    }
};

// ROCm numbers the KFD topology's GPU nodes whose render node this process may open
// (its thunk leaves out the others before numbering), matched to the cards `amd` by
// render minor; without the topology, those cards in bus order.
RocmDevices rocm_devices(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& amd,
                         const KfdTopology& kfd) {
    RocmDevices out;
    if (kfd.present) {
        for (const KfdGpuNode& node : kfd.gpus) {
            if (!node.render_open) continue;
            RocmDevice device{std::nullopt, node.unique_id};
            for (const std::size_t card : amd) {
                if (node.render_minor >= 0 && cards[card].render_minor == node.render_minor) device.card = card;
            }
            out.devices.push_back(device);
        }
        if (!kfd.listed) out.unknown_why = "the KFD topology's nodes could not be listed";
        return out;
    }
    if (const std::optional<std::vector<std::size_t>> by_bus = bus_order(cards, amd)) {
        for (const std::size_t card : *by_bus) out.devices.push_back({card, std::nullopt});
    } else {
        out.unknown_why = "the bus id of an AMD card is not known";
    }
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Either the devices a variable kept, or why its effect is not known.
struct RocmStep {
    Kept kept;
    std::string unknown_why;
};

// A ROCR entry starting with 'G' (upper-cased): a unique prefix of a device's UUID, of 5
// to 20 characters; a device without a unique_id matches none.
std::optional<std::size_t> rocr_uuid_entry(const std::string& entry, const std::vector<RocmDevice>& devices,
                                           std::string& unknown_why) {
    if (entry.size() < 5 || entry.size() > 20) return std::nullopt;
    std::optional<std::size_t> device;
    bool several = false;
    for (std::size_t d = 0; d < devices.size(); ++d) {
        if (!devices[d].unique_id) {
            unknown_why = "ROCR_VISIBLE_DEVICES lists a UUID, and without the KFD topology the devices' UUIDs are "
                          "not known";
            return std::nullopt;
        }
        if (*devices[d].unique_id == 0 || !starts_with(upper(rocm_uuid(*devices[d].unique_id)), entry)) continue;
        several = several || device.has_value();
        device = d;
    }
    if (several) return std::nullopt;
    return device;
}

// Any other ROCR entry: a strtol number of any base, the whole entry.
std::optional<std::size_t> rocr_index_entry(const std::string& entry, std::size_t count) {
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(entry.c_str(), &end, 0);
    if (*end != '\0' || errno != 0 || number < 0 || static_cast<unsigned long>(number) >= count) return std::nullopt;
    return static_cast<std::size_t>(number);
}

// ROCR_VISIBLE_DEVICES as the runtime reads it: the entries are trimmed and upper-cased;
// an entry that names no device, or one named before, ends the list, and at most as many
// entries are read as there are devices.
RocmStep rocr_step(const std::string& value, const std::vector<RocmDevice>& devices) {
    RocmStep step;
    if (value.empty()) return step;
    std::vector<std::string_view> entries = split(value, ',');
    if (entries.size() > 1 && entries.back().empty()) entries.pop_back();  // "0," is one entry
    const std::size_t count = std::min(entries.size(), devices.size());
    for (std::size_t at = 0; at < count; ++at) {
        const std::string entry = upper(strip(entries[at]));
        if (entry.empty()) {
            step.unknown_why = "ROCR_VISIBLE_DEVICES has an empty entry, which the runtime does not read";
            return step;
        }
        const std::optional<std::size_t> device = entry.front() == 'G'
                                                      ? rocr_uuid_entry(entry, devices, step.unknown_why)
                                                      : rocr_index_entry(entry, devices.size());
        if (!step.unknown_why.empty()) return step;
        if (!device || position_in(step.kept.items, *device)) {
            step.kept.ended_at = strip(entries[at]);
            break;
        }
        step.kept.items.push_back(*device);
    }
    return step;
}

// A HIP entry: a canonical decimal index into `left`, or one holding "GPU-", which is
// then a part of a device's UUID.
std::optional<std::size_t> hip_entry(std::string_view entry, const std::vector<RocmDevice>& devices,
                                     const std::vector<std::size_t>& left, std::string& unknown_why) {
    if (entry.find("GPU-") != std::string_view::npos) {
        for (std::size_t i = 0; i < left.size(); ++i) {
            const std::optional<std::uint64_t>& unique_id = devices[left[i]].unique_id;
            if (!unique_id) {
                unknown_why = "HIP's list holds a UUID, and without the KFD topology the devices' UUIDs are not known";
                return std::nullopt;
            }
            if (rocm_uuid(*unique_id).find(entry) != std::string::npos) return i;
        }
        return std::nullopt;
    }
    if (entry.empty() || entry.size() > 9 || (entry != "0" && entry.front() == '0')) return std::nullopt;
    const std::optional<std::uint64_t> number = parse_decimal(entry);
    if (!number || *number >= left.size()) return std::nullopt;
    return static_cast<std::size_t>(*number);
}

// HIP's list (HIP_VISIBLE_DEVICES, or CUDA_VISIBLE_DEVICES in its place) over the
// devices ROCR left, in ROCR's order: an entry that names none ends the list, and a
// repeated one is skipped.
RocmStep hip_step(const std::string& value, const std::vector<RocmDevice>& devices,
                  const std::vector<std::size_t>& left) {
    RocmStep step;
    std::size_t pos = 0;
    do {
        std::size_t end = value.find(',', pos);
        if (end == std::string::npos) end = value.size();
        const std::string_view entry = std::string_view(value).substr(pos, end - pos);
        const std::optional<std::size_t> index = hip_entry(entry, devices, left, step.unknown_why);
        if (!step.unknown_why.empty()) return step;
        if (!index) {
            step.kept.ended_at = entry;
            break;
        }
        if (!position_in(step.kept.items, left[*index])) step.kept.items.push_back(left[*index]);
        pos = end + 1;
    } while (pos < value.size());
    return step;
}

// Which list HIP reads: its own variable when it is not empty, else CUDA's, which not
// every ROCm release reads.
struct HipSource {
    const std::string* value = nullptr;
    bool from_cuda = false;
    bool own_empty = false;  // HIP_VISIBLE_DEVICES is set and empty
};

HipSource hip_source(const VisibilityVariables& variables) {
    HipSource out;
    out.own_empty = variables.hip_visible_devices && variables.hip_visible_devices->empty();
    if (variables.hip_visible_devices && !out.own_empty) {
        out.value = &*variables.hip_visible_devices;
    } else if (variables.cuda_visible_devices && !variables.cuda_visible_devices->empty()) {
        out.value = &*variables.cuda_visible_devices;
        out.from_cuda = true;
    }
    return out;
}

// Everything known of the AMD cards once ROCR and HIP read their lists.
struct RocmView {
    RocmDevices numbering;
    bool rocr = false;                       // ROCR_VISIBLE_DEVICES is set
    std::vector<std::size_t> left;           // the devices ROCR left, in its new order
    std::optional<std::string_view> rocr_ended;
    HipSource hip_from;
    std::optional<RocmStep> hip;             // HIP's list, when it was read
};

const char* kNoKfdNode = ": the card is no GPU node of the KFD topology, whose nodes the variable's entries count";

CardVisibility hip_answer(const RocmView& view, std::optional<std::size_t> device, std::size_t rocr_place) {
    const RocmStep& hip = *view.hip;
    const std::optional<std::size_t> after_hip = device ? position_in(hip.kept.items, *device) : std::nullopt;
    if (!after_hip) {
        if (view.hip_from.from_cuda) {
            return {Visibility::Unknown,
                    "CUDA_VISIBLE_DEVICES would hide it from HIP, which reads that variable in place of "
                    "HIP_VISIBLE_DEVICES in some ROCm releases",
                    std::nullopt};
        }
        return {Visibility::Hidden, hidden_by("HIP_VISIBLE_DEVICES", hip.kept.ended_at), std::nullopt};
    }
    CardVisibility answer{Visibility::Visible, "", std::nullopt};
    // Read from CUDA's variable or not, HIP numbers the card alike only when both
    // numberings agree.
    if (!view.hip_from.from_cuda || rocr_place == *after_hip) answer.runtime_index = static_cast<unsigned>(*after_hip);
    return answer;
}

CardVisibility card_answer(const RocmView& view, std::size_t card) {
    const std::optional<std::size_t> device = view.numbering.device_of(card);
    // Its place in ROCR's numbering; SIZE_MAX when ROCR left it out.
    std::size_t rocr_place = SIZE_MAX;
    if (device) {
        if (const std::optional<std::size_t> at = position_in(view.left, *device)) rocr_place = *at;
    }
    if (!device && (view.rocr || (view.hip && !view.hip_from.from_cuda))) {
        return {Visibility::Hidden,
                std::string("hidden by ") + (view.rocr ? "ROCR_VISIBLE_DEVICES" : "HIP_VISIBLE_DEVICES") + kNoKfdNode,
                std::nullopt};
    }
    if (view.rocr && rocr_place == SIZE_MAX) {
        return {Visibility::Hidden, hidden_by("ROCR_VISIBLE_DEVICES", view.rocr_ended), std::nullopt};
    }
    if (view.hip && !view.hip->unknown_why.empty()) return {Visibility::Unknown, view.hip->unknown_why, std::nullopt};
    if (view.hip_from.own_empty && !view.hip_from.from_cuda) {
        return {Visibility::Unknown,
                "HIP_VISIBLE_DEVICES is empty, which HIP releases read as unset rather than as no device",
                std::nullopt};
    }
    if (view.hip) return hip_answer(view, device, rocr_place);
    CardVisibility answer{Visibility::Visible, "", std::nullopt};
    if (rocr_place != SIZE_MAX && view.numbering.unknown_why.empty()) {
        answer.runtime_index = static_cast<unsigned>(rocr_place);
    }
    return answer;
}

// Where the numbering is not known, HIP's list makes the cards ROCR left unknown.
void hip_over_unknown_numbering(const RocmView& view, const std::vector<std::size_t>& amd,
                                std::vector<CardVisibility>& out) {
    const std::string reason = (view.hip_from.from_cuda ? "HIP would read CUDA_VISIBLE_DEVICES, and "
                                                        : "HIP_VISIBLE_DEVICES lists devices, and ") +
                               view.numbering.unknown_why;
    for (const std::size_t card : amd) {
        const std::optional<std::size_t> device = view.numbering.device_of(card);
        if (!view.rocr || (device && position_in(view.left, *device))) {
            out[card] = {Visibility::Unknown, reason, std::nullopt};
        }
    }
}

}  // namespace

std::string rocm_uuid(std::uint64_t unique_id) {
    if (unique_id == 0) return "GPU-XX";
    char text[24];
    std::snprintf(text, sizeof text, "GPU-%016" PRIx64, unique_id);
    return text;
}

void apply_rocm(const std::vector<CardIdentity>& cards, const VisibilityVariables& variables, const KfdTopology& kfd,
                std::vector<CardVisibility>& out) {
    // A card whose render node this process may not open is none of ROCm's devices: the
    // variables do not decide it.
    std::vector<std::size_t> amd;
    for (const std::size_t card : cards_of(cards, kVendorAmd)) {
        if (cards[card].runtime_may_open) amd.push_back(card);
    }
    if (amd.empty()) return;
    RocmView view;
    view.numbering = rocm_devices(cards, amd, kfd);
    const std::string& unknown_why = view.numbering.unknown_why;
    for (std::size_t d = 0; d < view.numbering.devices.size(); ++d) view.left.push_back(d);

    view.rocr = variables.rocr_visible_devices.has_value();
    if (view.rocr) {
        if (!unknown_why.empty() && !variables.rocr_visible_devices->empty()) {
            return answer_all(out, amd, Visibility::Unknown, "ROCR_VISIBLE_DEVICES lists devices, and " + unknown_why);
        }
        const RocmStep step = rocr_step(*variables.rocr_visible_devices, view.numbering.devices);
        if (!step.unknown_why.empty()) return answer_all(out, amd, Visibility::Unknown, step.unknown_why);
        view.left = step.kept.items;
        view.rocr_ended = step.kept.ended_at;
    }

    view.hip_from = hip_source(variables);
    if (view.hip_from.value && !unknown_why.empty()) {
        hip_over_unknown_numbering(view, amd, out);
        view.hip_from.value = nullptr;
    } else if (view.hip_from.value) {
        view.hip = hip_step(*view.hip_from.value, view.numbering.devices, view.left);
    }
    for (const std::size_t card : amd) {
        if (!view.hip_from.value && out[card].state == Visibility::Unknown) continue;
        out[card] = card_answer(view, card);
    }
}
