#include "probe/limits/visibility.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "probe/file_text.hpp"
#include "probe/limits/cuda_mig.hpp"
#include "probe/limits/text_fields.hpp"

namespace {

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// An entry without the white space around it, as the runtimes read their entries.
std::string_view strip(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// An entry as a reason quotes it: the variable's bytes are the user's, so anything
// but printable ASCII is shown as '?', and a long entry is cut.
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

// The answer of the entries a runtime kept, in their order, and where it stopped.
struct Kept {
    std::vector<std::size_t> items;                 // positions in the runtime's numbering
    std::optional<std::string_view> ended_at;       // the entry that ended the list early
};

std::optional<std::size_t> position_in(const std::vector<std::size_t>& items, std::size_t item) {
    const auto at = std::find(items.begin(), items.end(), item);
    if (at == items.end()) return std::nullopt;
    return static_cast<std::size_t>(at - items.begin());
}

// Cards in ascending order of their bus ids; absent when a card's bus id is unknown.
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

// --- CUDA --------------------------------------------------------------------------

// Where CUDA may number each NVIDIA card: an exact position, or a range of them when
// its order is not known.
struct CudaNumbering {
    std::vector<std::size_t> lowest, highest;  // per NVIDIA card, in the cards' order
    std::string unknown_why;                   // why a range is wider than one position
};

CudaNumbering cuda_numbering(const std::vector<CardIdentity>& cards, const std::vector<std::size_t>& nvidia,
                             const std::optional<std::string>& device_order) {
    const std::size_t count = nvidia.size();
    CudaNumbering out;
    out.lowest.assign(count, 0);
    out.highest.assign(count, count - 1);
    const std::optional<std::vector<std::size_t>> by_bus = bus_order(cards, nvidia);
    if (!by_bus) {
        for (const std::size_t card : nvidia) {
            if (cards[card].pci_bus_id.empty()) {
                out.unknown_why = "the bus id of " + cards[card].name + " is not known";
                break;
            }
        }
        if (count == 1) out.highest[0] = 0;
        return out;
    }
    bool one_model = true;
    for (const std::size_t card : nvidia) one_model = one_model && cards[card].device_id == cards[nvidia[0]].device_id;
    const bool pci_bus_id = device_order && *device_order == "PCI_BUS_ID";
    for (std::size_t rank = 0; rank < count; ++rank) {
        const std::size_t k = static_cast<std::size_t>(
            std::find(nvidia.begin(), nvidia.end(), (*by_bus)[rank]) - nvidia.begin());
        if (pci_bus_id || one_model) {
            out.lowest[k] = out.highest[k] = rank;
            continue;
        }
        // Fastest first orders the models among themselves, and the cards of one model
        // by bus id: the j-th of m cards of a model takes a place from j to count - m + j.
        std::size_t before = 0, same = 0;
        for (std::size_t other = 0; other < count; ++other) {
            if (cards[(*by_bus)[other]].device_id != cards[(*by_bus)[rank]].device_id) continue;
            ++same;
            if (other < rank) ++before;
        }
        out.lowest[k] = before;
        out.highest[k] = count - same + before;
    }
    if (!pci_bus_id && !one_model) {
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

void apply_cuda(const std::vector<CardIdentity>& cards, const VisibilityVariables& variables,
                std::vector<CardVisibility>& out) {
    std::vector<std::size_t> nvidia;
    for (std::size_t card = 0; card < cards.size(); ++card) {
        if (cards[card].vendor_id == kVendorNvidia) nvidia.push_back(card);
    }
    if (nvidia.empty()) return;
    const std::size_t count = nvidia.size();
    const CudaNumbering numbering = cuda_numbering(cards, nvidia, variables.cuda_device_order);
    auto every = [&](Visibility state, const std::string& reason) {
        for (const std::size_t card : nvidia) out[card] = {state, reason, std::nullopt};
    };

    if (!variables.cuda_visible_devices) {
        for (std::size_t k = 0; k < count; ++k) {
            if (numbering.lowest[k] == numbering.highest[k]) out[nvidia[k]].runtime_index = numbering.lowest[k];
        }
        return;
    }
    const std::string& value = *variables.cuda_visible_devices;
    if (value.empty()) return every(Visibility::Hidden, "hidden by CUDA_VISIBLE_DEVICES, which is empty");
    const std::vector<std::string_view> entries = split(value, ',');
    const std::string_view first = strip(entries.front());

    // A MIG device is a slice of one card, named by a UUID of its own.
    if (starts_with(first, "MIG-")) return apply_cuda_mig(cards, nvidia, entries, out);

    // The list is of UUIDs or of indices, as its first entry is; an entry of the other
    // kind ends it.
    Kept kept;
    if (starts_with(first, "GPU-")) {
        for (const std::size_t card : nvidia) {
            if (cards[card].nvidia_uuid.empty()) {
                return every(Visibility::Unknown, "CUDA_VISIBLE_DEVICES lists UUIDs, and the UUID of " +
                                                      cards[card].name + " is not known");
            }
        }
        for (const std::string_view raw : entries) {
            const std::string_view entry = strip(raw);
            // A unique prefix of a UUID names its card.
            std::optional<std::size_t> match;
            bool several = false;
            for (std::size_t k = 0; k < count && starts_with(entry, "GPU-"); ++k) {
                if (!starts_with(cards[nvidia[k]].nvidia_uuid, entry)) continue;
                several = several || match.has_value();
                match = k;
            }
            if (!match || several) {
                kept.ended_at = entry;
                break;
            }
            if (position_in(kept.items, *match)) {
                return every(Visibility::Hidden, "hidden by CUDA_VISIBLE_DEVICES, which names " +
                                                     cards[nvidia[*match]].name + " twice: CUDA then shows no card");
            }
            kept.items.push_back(*match);
        }
        for (std::size_t k = 0; k < count; ++k) {
            const std::optional<std::size_t> at = position_in(kept.items, k);
            out[nvidia[k]] = at ? CardVisibility{Visibility::Visible, "", static_cast<unsigned>(*at)}
                                : CardVisibility{Visibility::Hidden, hidden_by("CUDA_VISIBLE_DEVICES", kept.ended_at),
                                                 std::nullopt};
        }
        return;
    }

    for (const std::string_view raw : entries) {
        const std::string_view entry = strip(raw);
        bool negative = false;
        const std::optional<std::uint64_t> index = cuda_index(entry, negative);
        if (!index || (negative && *index != 0) || *index >= count) {
            kept.ended_at = entry;
            break;
        }
        if (position_in(kept.items, *index)) {
            return every(Visibility::Hidden, "hidden by CUDA_VISIBLE_DEVICES, which names index " +
                                                 std::to_string(*index) + " twice: CUDA then shows no card");
        }
        kept.items.push_back(static_cast<std::size_t>(*index));
    }
    // A card is visible when every place CUDA may give it is listed, hidden when none is.
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t listed = 0;
        for (std::size_t place = numbering.lowest[k]; place <= numbering.highest[k]; ++place) {
            listed += position_in(kept.items, place).has_value();
        }
        CardVisibility& answer = out[nvidia[k]];
        if (listed == 0) {
            answer = {Visibility::Hidden, hidden_by("CUDA_VISIBLE_DEVICES", kept.ended_at), std::nullopt};
        } else if (listed < numbering.highest[k] - numbering.lowest[k] + 1) {
            answer = {Visibility::Unknown,
                      "CUDA_VISIBLE_DEVICES lists cards by index, and " + numbering.unknown_why, std::nullopt};
        } else {
            answer = {Visibility::Visible, "", std::nullopt};
            if (numbering.lowest[k] == numbering.highest[k]) {
                answer.runtime_index = static_cast<unsigned>(*position_in(kept.items, numbering.lowest[k]));
            }
        }
    }
}

// --- ROCm --------------------------------------------------------------------------

// A device of ROCm's numbering: a KFD GPU node, and the card of the listing it is.
struct RocmDevice {
    std::optional<std::size_t> card;
    std::optional<std::uint64_t> unique_id;  // absent without the KFD topology
};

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

// ROCR_VISIBLE_DEVICES as the runtime reads it: the entries are trimmed and upper-cased;
// one starting with 'G' is a unique prefix of a device's UUID (5 to 20 characters, a
// device without a unique_id matching none), any other a strtol number of any base; an
// entry that names no device, or one named before, ends the list, and at most as many
// entries are read as there are devices.
RocmStep rocr_step(const std::string& value, const std::vector<RocmDevice>& devices) {
    RocmStep step;
    if (value.empty()) return step;
    std::vector<std::string_view> entries = split(value, ',');
    if (entries.size() > 1 && entries.back().empty()) entries.pop_back();  // "0," is one entry
    const std::size_t count = std::min(entries.size(), devices.size());
    for (std::size_t at = 0; at < count; ++at) {
        const std::string entry = upper(strip(entries[at]));
        std::optional<std::size_t> device;
        if (entry.empty()) {
            step.unknown_why = "ROCR_VISIBLE_DEVICES has an empty entry, which the runtime does not read";
            return step;
        }
        if (entry.front() == 'G') {
            if (entry.size() >= 5 && entry.size() <= 20) {
                bool several = false;
                for (std::size_t d = 0; d < devices.size(); ++d) {
                    if (!devices[d].unique_id) {
                        step.unknown_why = "ROCR_VISIBLE_DEVICES lists a UUID, and without the KFD topology the "
                                           "devices' UUIDs are not known";
                        return step;
                    }
                    if (*devices[d].unique_id == 0 || !starts_with(upper(rocm_uuid(*devices[d].unique_id)), entry)) {
                        continue;
                    }
                    several = several || device.has_value();
                    device = d;
                }
                if (several) device.reset();
            }
        } else {
            char* end = nullptr;
            errno = 0;
            const long number = std::strtol(entry.c_str(), &end, 0);
            if (*end == '\0' && errno == 0 && number >= 0 && static_cast<unsigned long>(number) < devices.size()) {
                device = static_cast<std::size_t>(number);
            }
        }
        if (!device || position_in(step.kept.items, *device)) {
            step.kept.ended_at = strip(entries[at]);
            break;
        }
        step.kept.items.push_back(*device);
    }
    return step;
}

// HIP's list (HIP_VISIBLE_DEVICES, or CUDA_VISIBLE_DEVICES in its place) over the
// devices ROCR left, in ROCR's order: each entry is a canonical decimal index, or holds
// "GPU-" and is then a part of a device's UUID; an entry that is neither ends the list,
// and a repeated one is skipped.
RocmStep hip_step(const std::string& value, const std::vector<RocmDevice>& devices,
                  const std::vector<std::size_t>& left) {
    RocmStep step;
    std::size_t pos = 0;
    do {
        std::size_t end = value.find(',', pos);
        if (end == std::string::npos) end = value.size();
        const std::string_view entry = std::string_view(value).substr(pos, end - pos);
        std::optional<std::size_t> index;
        if (entry.find("GPU-") != std::string_view::npos) {
            for (std::size_t i = 0; i < left.size() && !index; ++i) {
                const std::optional<std::uint64_t>& unique_id = devices[left[i]].unique_id;
                if (!unique_id) {
                    step.unknown_why = "HIP's list holds a UUID, and without the KFD topology the devices' UUIDs "
                                       "are not known";
                    return step;
                }
                if (rocm_uuid(*unique_id).find(entry) != std::string::npos) index = i;
            }
        } else if (!entry.empty() && entry.size() <= 9 && (entry == "0" || entry.front() != '0')) {
            const std::optional<std::uint64_t> number = parse_decimal(entry);
            if (number && *number < left.size()) index = static_cast<std::size_t>(*number);
        }
        if (!index) {
            step.kept.ended_at = entry;
            break;
        }
        if (!position_in(step.kept.items, left[*index])) step.kept.items.push_back(left[*index]);
        pos = end + 1;
    } while (pos < value.size());
    return step;
}

void apply_rocm(const std::vector<CardIdentity>& cards, const VisibilityVariables& variables,
                const KfdTopology& kfd, std::vector<CardVisibility>& out) {
    std::vector<std::size_t> amd;
    for (std::size_t card = 0; card < cards.size(); ++card) {
        if (cards[card].vendor_id == kVendorAmd) amd.push_back(card);
    }
    if (amd.empty()) return;

    // ROCm numbers the KFD topology's GPU nodes, matched to cards by render minor; without
    // the topology, the cards in bus order.
    std::vector<RocmDevice> devices;
    std::string numbering_unknown;
    if (kfd.present) {
        for (const KfdGpuNode& node : kfd.gpus) {
            RocmDevice device{std::nullopt, node.unique_id};
            for (const std::size_t card : amd) {
                if (node.render_minor >= 0 && cards[card].render_minor == node.render_minor) device.card = card;
            }
            devices.push_back(device);
        }
        if (!kfd.complete) numbering_unknown = "the KFD topology could not be read whole";
    } else if (const std::optional<std::vector<std::size_t>> by_bus = bus_order(cards, amd)) {
        for (const std::size_t card : *by_bus) devices.push_back({card, std::nullopt});
    } else {
        numbering_unknown = "the bus id of an AMD card is not known";
    }
    auto device_of = [&devices](std::size_t card) -> std::optional<std::size_t> {
        for (std::size_t d = 0; d < devices.size(); ++d) {
            if (devices[d].card == card) return d;
        }
        return std::nullopt;
    };
    auto every = [&](const std::vector<std::size_t>& which, Visibility state, const std::string& reason) {
        for (const std::size_t card : which) out[card] = {state, reason, std::nullopt};
    };

    // What ROCR leaves, in its new order.
    std::vector<std::size_t> left;
    for (std::size_t d = 0; d < devices.size(); ++d) left.push_back(d);
    std::optional<std::string_view> rocr_ended;
    const bool rocr = variables.rocr_visible_devices.has_value();
    if (rocr) {
        if (!numbering_unknown.empty() && !variables.rocr_visible_devices->empty()) {
            return every(amd, Visibility::Unknown, "ROCR_VISIBLE_DEVICES lists devices, and " + numbering_unknown);
        }
        const RocmStep step = rocr_step(*variables.rocr_visible_devices, devices);
        if (!step.unknown_why.empty()) return every(amd, Visibility::Unknown, step.unknown_why);
        left = step.kept.items;
        rocr_ended = step.kept.ended_at;
    }

    // HIP reads its own variable when it is not empty, else CUDA's, which not every
    // ROCm release reads: a card only CUDA_VISIBLE_DEVICES would hide is unknown.
    const bool hip_empty = variables.hip_visible_devices && variables.hip_visible_devices->empty();
    const std::string* hip_value = nullptr;
    bool from_cuda = false;
    if (variables.hip_visible_devices && !hip_empty) {
        hip_value = &*variables.hip_visible_devices;
    } else if (variables.cuda_visible_devices && !variables.cuda_visible_devices->empty()) {
        hip_value = &*variables.cuda_visible_devices;
        from_cuda = true;
    }
    std::optional<RocmStep> hip;
    if (hip_value) {
        if (!numbering_unknown.empty()) {
            numbering_unknown = (from_cuda ? "HIP would read CUDA_VISIBLE_DEVICES, and " : "HIP_VISIBLE_DEVICES lists "
                                                                                           "devices, and ") +
                                numbering_unknown;
            std::vector<std::size_t> unknown;
            for (const std::size_t card : amd) {
                const std::optional<std::size_t> device = device_of(card);
                if (!rocr || (device && position_in(left, *device))) unknown.push_back(card);
            }
            every(unknown, Visibility::Unknown, numbering_unknown);
            hip_value = nullptr;
        } else {
            hip = hip_step(*hip_value, devices, left);
        }
    }

    for (const std::size_t card : amd) {
        CardVisibility& answer = out[card];
        if (hip_value == nullptr && answer.state == Visibility::Unknown) continue;
        const std::optional<std::size_t> device = device_of(card);
        // Its place in ROCR's numbering; SIZE_MAX when ROCR left it out.
        std::size_t rocr_place = SIZE_MAX;
        if (device) {
            if (const std::optional<std::size_t> at = position_in(left, *device)) rocr_place = *at;
        }
        if (!device && (rocr || (hip && !from_cuda))) {
            answer = {Visibility::Hidden,
                      std::string("hidden by ") + (rocr ? "ROCR_VISIBLE_DEVICES" : "HIP_VISIBLE_DEVICES") +
                          ": the card is no GPU node of the KFD topology, whose nodes the variable's entries count",
                      std::nullopt};
            continue;
        }
        if (rocr && rocr_place == SIZE_MAX) {
            answer = {Visibility::Hidden, hidden_by("ROCR_VISIBLE_DEVICES", rocr_ended), std::nullopt};
            continue;
        }
        if (hip && !hip->unknown_why.empty()) {
            answer = {Visibility::Unknown, hip->unknown_why, std::nullopt};
            continue;
        }
        if (hip_empty && !from_cuda) {
            answer = {Visibility::Unknown,
                      "HIP_VISIBLE_DEVICES is empty, which HIP releases read as unset rather than as no device",
                      std::nullopt};
            continue;
        }
        if (hip) {
            const std::optional<std::size_t> after_hip = device ? position_in(hip->kept.items, *device) : std::nullopt;
            if (!after_hip) {
                answer = from_cuda ? CardVisibility{Visibility::Unknown,
                                                    "CUDA_VISIBLE_DEVICES would hide it from HIP, which reads that "
                                                    "variable in place of HIP_VISIBLE_DEVICES in some ROCm releases",
                                                    std::nullopt}
                                   : CardVisibility{Visibility::Hidden, hidden_by("HIP_VISIBLE_DEVICES", hip->kept.ended_at),
                                                    std::nullopt};
                continue;
            }
            answer = {Visibility::Visible, "", std::nullopt};
            // Read from CUDA's variable or not, HIP numbers the card alike only when both
            // numberings agree.
            if (!from_cuda || rocr_place == *after_hip) answer.runtime_index = static_cast<unsigned>(*after_hip);
            continue;
        }
        answer = {Visibility::Visible, "", std::nullopt};
        if (rocr_place != SIZE_MAX && numbering_unknown.empty()) answer.runtime_index = static_cast<unsigned>(rocr_place);
    }
}

// --- the KFD topology --------------------------------------------------------------

// A properties file is some thirty short lines.
constexpr std::size_t kMaxPropertiesBytes = 64 * 1024;

}  // namespace

VisibilityVariables visibility_variables_from_environment() {
    return {environment_value("CUDA_VISIBLE_DEVICES"), environment_value("CUDA_DEVICE_ORDER"),
            environment_value("ROCR_VISIBLE_DEVICES"), environment_value("HIP_VISIBLE_DEVICES")};
}

std::string rocm_uuid(std::uint64_t unique_id) {
    if (unique_id == 0) return "GPU-XX";
    char text[24];
    std::snprintf(text, sizeof text, "GPU-%016" PRIx64, unique_id);
    return text;
}

std::optional<KfdProperties> parse_kfd_properties(const std::string& text) {
    KfdProperties out;
    bool simd = false;
    for_each_line(text, [&](std::string_view line) {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return;
        const std::string_view key = line.substr(0, space);
        const std::optional<std::uint64_t> value = parse_decimal(strip(line.substr(space + 1)));
        if (!value) return;
        if (key == "simd_count") {
            out.simd_count = *value;
            simd = true;
        } else if (key == "drm_render_minor" && *value <= 0xfffff) {
            out.render_minor = static_cast<long>(*value);
        } else if (key == "unique_id") {
            out.unique_id = *value;
        }
    });
    if (!simd) return std::nullopt;
    return out;
}

KfdTopology read_kfd_topology(const std::string& nodes_dir) {
    KfdTopology out;
    const int saved_errno = errno;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(nodes_dir.c_str()), ::closedir);
    if (!dir) {
        // A directory that is there but cannot be listed still numbers the devices.
        out.present = errno != ENOENT && errno != ENOTDIR;
        out.complete = !out.present;
        errno = saved_errno;
        return out;
    }
    out.present = true;
    std::vector<unsigned> nodes;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::optional<std::uint64_t> number = parse_decimal(entry->d_name);
        if (number && *number <= 0xffffffffu) nodes.push_back(static_cast<unsigned>(*number));
    }
    std::sort(nodes.begin(), nodes.end());
    for (const unsigned node : nodes) {
        const FileText text = read_whole_file(nodes_dir + "/" + std::to_string(node) + "/properties", kMaxPropertiesBytes);
        const std::optional<KfdProperties> properties =
            text.state == FileState::Limit ? parse_kfd_properties(text.text) : std::nullopt;
        if (!properties) {
            out.complete = false;
            continue;
        }
        if (properties->simd_count != 0) out.gpus.push_back({node, properties->render_minor, properties->unique_id});
    }
    errno = saved_errno;
    return out;
}

std::vector<CardVisibility> card_visibility(const std::vector<CardIdentity>& cards,
                                            const VisibilityVariables& variables, const KfdTopology& kfd) {
    std::vector<CardVisibility> out(cards.size());
    apply_cuda(cards, variables, out);
    apply_rocm(cards, variables, kfd, out);
    return out;
}
