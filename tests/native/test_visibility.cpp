// The GPU runtimes' visibility variables: each variable's rules as its runtime reads
// them, on small hosts of NVIDIA, AMD and Intel cards, and the KFD topology's reader.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "probe/gpu/kfd_topology.hpp"
#include "probe/access/rocm_visibility.hpp"
#include "probe/access/visibility.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Two NVIDIA cards of one model; their UUIDs share "GPU-aa".
const std::vector<CardIdentity> kTwoOfAKind = {
    {"card0", "0000:01:00.0", kVendorNvidia, 0x2684, "GPU-aaaa1111-0000-0000-0000-000000000000", 128},
    {"card1", "0000:02:00.0", kVendorNvidia, 0x2684, "GPU-aabb2222-0000-0000-0000-000000000000", 129},
};

// Three NVIDIA cards of two models, in bus order A, B, A.
const std::vector<CardIdentity> kTwoModels = {
    {"card0", "0000:01:00.0", kVendorNvidia, 0x2684, "GPU-1111", 128},
    {"card1", "0000:02:00.0", kVendorNvidia, 0x1eb8, "GPU-2222", 129},
    {"card2", "0000:03:00.0", kVendorNvidia, 0x2684, "GPU-3333", 130},
};

// Two AMD cards and an Intel one; the KFD topology numbers the second AMD card first.
const std::vector<CardIdentity> kAmdHost = {
    {"card0", "0000:03:00.0", kVendorAmd, 0x744c, "", 128},
    {"card1", "0000:04:00.0", kVendorAmd, 0x744c, "", 129},
    {"card2", "0000:00:02.0", kVendorIntel, 0x4680, "", 130},
};
const KfdTopology kKfd = {true, true, {{1, 129, 0x1111aaaa2222bbbbULL}, {2, 128, 0x3333cccc4444ddddULL}}};
const KfdTopology kNoKfd = {};
// The nodes directory is there but cannot be listed.
const KfdTopology kKfdUnlisted = {true, false, {}};
const KfdTopology kKfdWithoutCard0 = {true, true, {{1, 129, 0x1111aaaa2222bbbbULL}}};
// Node 1's render node (renderD129, card1's) cannot be opened.
const KfdTopology kKfdNode1Closed = {true, true, {{1, 129, 0x1111aaaa2222bbbbULL, false}, {2, 128, 0x3333cccc4444ddddULL}}};
const KfdTopology kKfdSecondWithoutId = {true, true, {{1, 129, 0x1111aaaa2222bbbbULL}, {2, 128, 0}}};
const KfdTopology kKfdSharedPrefix = {true, true, {{1, 129, 0x1111aaaa2222bbbbULL}, {2, 128, 0x1111cccc4444ddddULL}}};
const KfdTopology kKfdWithoutCard0Node = {true, true, {{1, 128, 0x3333cccc4444ddddULL}}};

std::vector<CardIdentity> without_uuid_of_card1(std::vector<CardIdentity> cards) {
    cards[1].nvidia_uuid.clear();
    return cards;
}
// The card's runtime cannot open it: its nodes are not open to this process.
std::vector<CardIdentity> closed(std::vector<CardIdentity> cards, std::size_t card) {
    cards[card].runtime_may_open = false;
    return cards;
}
std::vector<CardIdentity> without_bus_of_card1(std::vector<CardIdentity> cards) {
    cards[1].pci_bus_id.clear();
    return cards;
}

// Two GPUs of one model in MIG mode: card0 with GPU instance 1 and two compute instances of
// GPU instance 2, card1 with one MIG device; every capability node open.
std::vector<CardIdentity> mig_host() {
    std::vector<CardIdentity> cards = kTwoOfAKind;
    for (CardIdentity& card : cards) card.mig_mode = true;
    cards[0].mig = {{"MIG-aaaa-0", 1u, true}, {"MIG-aaaa-3", 2u, true}, {"MIG-aaaa-4", 2u, true}};
    cards[1].mig = {{"MIG-bbbb-0", 0u, true}};
    return cards;
}
std::vector<CardIdentity> mig_host_without_uuid() {
    std::vector<CardIdentity> cards = mig_host();
    cards[1].mig[0].uuid.clear();
    return cards;
}
// card1's device is closed to this process: CUDA does not count it.
std::vector<CardIdentity> mig_host_card1_closed() {
    std::vector<CardIdentity> cards = mig_host();
    cards[1].mig[0].may_open = false;
    cards[0].mig.resize(1);
    return cards;
}
std::vector<CardIdentity> out_of_bus_order(std::vector<CardIdentity> cards) {
    std::swap(cards[0].pci_bus_id, cards[1].pci_bus_id);
    return cards;
}
std::vector<CardIdentity> first_only(std::vector<CardIdentity> cards) {
    cards.resize(1);
    return cards;
}

const CudaMigRule kR535 = {MigEnumeration::OneDevice, ""};
const CudaMigRule kR570 = {MigEnumeration::OnePerGpuInstance, ""};
const CudaMigRule kNoVersion = {std::nullopt, "the driver's version is not known"};

using Var = std::optional<std::string>;

struct Case {
    const char* name;
    std::vector<CardIdentity> cards;
    VisibilityVariables variables;  // CUDA_VISIBLE_DEVICES, CUDA_DEVICE_ORDER, ROCR_, HIP_
    KfdTopology kfd;
    // One word per card: V0 visible as the runtime's device 0, V visible with its number
    // unknown, H hidden, ? unknown.
    const char* expected;
    // A piece of the first card's reason that is not visible, when it matters.
    const char* reason = "";
    CudaMigRule mig_rule = {};
};

std::string words(const std::vector<CardVisibility>& answers) {
    std::string out;
    for (const CardVisibility& answer : answers) {
        if (!out.empty()) out += ' ';
        switch (answer.state) {
            case Visibility::Visible:
                out += 'V';
                if (answer.runtime_index) out += std::to_string(*answer.runtime_index);
                break;
            case Visibility::Hidden: out += 'H'; break;
            case Visibility::Unknown: out += '?'; break;
        }
        // The card's MIG devices, where CUDA's enumeration decides them: "V0[V H ?]".
        if (answer.mig.empty()) continue;
        out += '[';
        for (std::size_t j = 0; j < answer.mig.size(); ++j) {
            const CardVisibility::Mig& device = answer.mig[j];
            if (j > 0) out += ' ';
            out += device.state == Visibility::Visible ? "V" : device.state == Visibility::Hidden ? "H" : "?";
            if (device.runtime_index) out += std::to_string(*device.runtime_index);
        }
        out += ']';
    }
    return out;
}

const Case kCases[] = {
    // CUDA_VISIBLE_DEVICES over cards of one model: bus order is CUDA's order.
    {"cuda_unset_shows_all", kTwoOfAKind, {}, kNoKfd, "V0 V1"},
    {"cuda_empty_shows_none", kTwoOfAKind, {"", {}, {}, {}}, kNoKfd, "H H", "hidden by CUDA_VISIBLE_DEVICES"},
    {"cuda_order_of_list_is_numbering", kTwoOfAKind, {"1,0", {}, {}, {}}, kNoKfd, "V1 V0"},
    {"cuda_one_index", kTwoOfAKind, {"1", {}, {}, {}}, kNoKfd, "H V0", "hidden by CUDA_VISIBLE_DEVICES"},
    {"cuda_whitespace_around_entries", kTwoOfAKind, {" 1 ,\t0 ", {}, {}, {}}, kNoKfd, "V1 V0"},
    {"cuda_trailing_comma", kTwoOfAKind, {"1,", {}, {}, {}}, kNoKfd, "H V0"},
    {"cuda_index_past_last_ends_list", kTwoOfAKind, {"0,2,1", {}, {}, {}}, kNoKfd, "V0 H"},
    {"cuda_minus_one_shows_none", kTwoOfAKind, {"-1", {}, {}, {}}, kNoKfd, "H H", "its list ends at \"-1\""},
    {"cuda_negative_ends_list", kTwoOfAKind, {"0,-1,1", {}, {}, {}}, kNoKfd, "V0 H"},
    {"cuda_minus_zero_is_index_0", kTwoOfAKind, {"1,-0", {}, {}, {}}, kNoKfd, "V1 V0"},
    {"cuda_junk_after_digits_ignored", kTwoOfAKind, {"1gpu,+0", {}, {}, {}}, kNoKfd, "V1 V0"},
    {"cuda_word_ends_list", kTwoOfAKind, {"abc,0", {}, {}, {}}, kNoKfd, "H H"},
    {"cuda_empty_entry_ends_list", kTwoOfAKind, {"0,,1", {}, {}, {}}, kNoKfd, "V0 H"},
    {"cuda_repeated_index_shows_none", kTwoOfAKind, {"0,1,0", {}, {}, {}}, kNoKfd, "H H", "twice"},
    {"cuda_repeat_after_the_end_is_not_read", kTwoOfAKind, {"0,5,0", {}, {}, {}}, kNoKfd, "V0 H"},
    {"cuda_huge_index_ends_list", kTwoOfAKind, {"0,99999999999999999999999", {}, {}, {}}, kNoKfd, "V0 H"},
    {"cuda_uuid_prefix", kTwoOfAKind, {"GPU-aabb", {}, {}, {}}, kNoKfd, "H V0"},
    {"cuda_uuids_in_order", kTwoOfAKind, {"GPU-aabb,GPU-aaaa1111-0000-0000-0000-000000000000", {}, {}, {}},
     kNoKfd, "V1 V0"},
    {"cuda_ambiguous_prefix_ends_list", kTwoOfAKind, {"GPU-aa", {}, {}, {}}, kNoKfd, "H H"},
    {"cuda_unknown_uuid_ends_list", kTwoOfAKind, {"GPU-aaaa,GPU-ffff,GPU-aabb", {}, {}, {}}, kNoKfd, "V0 H"},
    {"cuda_same_card_by_two_prefixes", kTwoOfAKind, {"GPU-aaaa,GPU-aaaa1111", {}, {}, {}}, kNoKfd, "H H", "twice"},
    {"cuda_index_after_uuids_ends_list", kTwoOfAKind, {"GPU-aaaa,1", {}, {}, {}}, kNoKfd, "V0 H"},
    {"cuda_uuid_after_indices_ends_list", kTwoOfAKind, {"0,GPU-aabb", {}, {}, {}}, kNoKfd, "V0 H"},
    {"cuda_uuid_case_matters", kTwoOfAKind, {"GPU-AABB", {}, {}, {}}, kNoKfd, "H H"},
    {"cuda_mig_instance_unknown", kTwoOfAKind, {"MIG-5c2a7e8f-0000", {}, {}, {}}, kNoKfd, "? ?", "MIG"},
    // CUDA's order is bus order whatever the cards' order.
    {"cuda_unset_numbers_in_bus_order", out_of_bus_order(kTwoOfAKind), {}, kNoKfd, "V1 V0"},
    {"cuda_index_in_bus_order", out_of_bus_order(kTwoOfAKind), {"0", {}, {}, {}}, kNoKfd, "H V0"},
    {"cuda_bare_gpu_is_no_uuid", first_only(kTwoOfAKind), {"GPU-aaaa,GPU", {}, {}, {}}, kNoKfd, "V0"},
    {"cuda_uuid_after_a_blank", kTwoModels, {" GPU-2222", {}, {}, {}}, kNoKfd, "H V0 H"},

    // MIG devices as the driver's generation enumerates them: a single one before R570, one
    // compute instance of each GPU instance from R570; without the version, where the two differ.
    {"mig_unset_one_of_each_instance", mig_host(), {}, kNoKfd, "V0[V ? ?] V1[V]", "", kR570},
    {"mig_unset_a_single_one", mig_host(), {}, kNoKfd, "V0[? ? ?] V1[?]", "", kR535},
    {"mig_unset_no_version", mig_host(), {}, kNoKfd, "V0[? ? ?] V1[?]", "", kNoVersion},
    {"mig_unset_one_to_take", mig_host_card1_closed(), {}, kNoKfd, "V0[V] V1[V]", "", kNoVersion},
    {"mig_list_of_each_instance", mig_host(), {"MIG-aaaa-3,MIG-bbbb-0", {}, {}, {}}, kNoKfd, "V0[H V0 H] V1[V1]",
     "", kR570},
    {"mig_list_first_only", mig_host(), {"MIG-aaaa-3,MIG-bbbb-0", {}, {}, {}}, kNoKfd, "V0[H V0 H] H[H]", "", kR535},
    {"mig_list_no_version", mig_host(), {"MIG-aaaa-3,MIG-bbbb-0", {}, {}, {}}, kNoKfd, "V0[H V0 H] ?[?]",
     "", kNoVersion},
    {"mig_list_an_instance_twice", mig_host(), {"MIG-aaaa-3,MIG-aaaa-4", {}, {}, {}}, kNoKfd, "?[H ? ?] H[H]",
     "GPU instance 2 of card0 twice", kR570},
    {"mig_list_ends_at_another_kind", mig_host(), {"MIG-bbbb-0,0,MIG-aaaa-0", {}, {}, {}}, kNoKfd, "H[H H H] V0[V0]",
     "its list ends at \"0\"", kR570},
    {"mig_ambiguous_prefix_unknown", mig_host(), {"MIG-aaaa", {}, {}, {}}, kNoKfd, "?[? ? ?] ?[?]", "prefix", kR570},
    {"mig_list_ends_before_a_prefix", mig_host(), {"MIG-aaaa-3,MIG-aaaa-3x,MIG-bbbb", {}, {}, {}}, kNoKfd,
     "V0[H V0 H] H[H]", "", kR570},
    {"mig_unique_prefix_unknown", mig_host(), {"MIG-bbbb", {}, {}, {}}, kNoKfd, "?[? ? ?] ?[?]", "prefix", kR535},
    {"mig_prefix_beside_an_unknown_uuid", mig_host_without_uuid(), {"MIG-aaaa-0", {}, {}, {}}, kNoKfd,
     "V0[V0 H H] H[H]", "", kR535},
    {"mig_unknown_entry_beside_an_unknown_uuid", mig_host_without_uuid(), {"MIG-ffff", {}, {}, {}}, kNoKfd,
     "?[? ? ?] ?[?]", "UUID of a MIG device of card1", kR535},
    {"mig_old_form_unknown", mig_host(), {"MIG-aaaa-0/1/0", {}, {}, {}}, kNoKfd, "?[? ? ?] ?[?]", "R470", kR570},
    {"mig_gpu_list_leaves_the_devices_open", mig_host(), {"0,MIG-bbbb-0", {}, {}, {}}, kNoKfd, "V0[? ? ?] H",
     "", kR570},
    {"cuda_uuids_with_a_card_of_unknown_uuid", without_uuid_of_card1(kTwoOfAKind), {"GPU-aaaa", {}, {}, {}},
     kNoKfd, "? ?", "UUID of card1"},
    {"cuda_whole_uuid_beside_a_card_of_unknown_uuid", without_uuid_of_card1(kTwoOfAKind),
     {"GPU-aaaa1111-0000-0000-0000-000000000000", {}, {}, {}}, kNoKfd, "V0 H"},
    {"cuda_unknown_uuid_beside_a_card_of_unknown_uuid", without_uuid_of_card1(kTwoOfAKind),
     {"GPU-aaaa1111-0000-0000-0000-000000000000,GPU-ffff", {}, {}, {}}, kNoKfd, "V0 ?", "UUID of card1"},
    // Were GPU-ffff card1's, the list would name card0 twice.
    {"cuda_unknown_uuid_then_a_kept_card_again", without_uuid_of_card1(kTwoOfAKind),
     {"GPU-aaaa1111-0000-0000-0000-000000000000,GPU-ffff,GPU-aaaa", {}, {}, {}}, kNoKfd, "? ?", "UUID of card1"},

    // CUDA numbers only the cards it may open: in a container given one GPU, that one is 0.
    {"cuda_counts_the_cards_it_may_open", closed(kTwoOfAKind, 0), {"0", {}, {}, {}}, kNoKfd, "V V0"},
    {"cuda_index_past_the_cards_it_may_open", closed(kTwoOfAKind, 0), {"1", {}, {}, {}}, kNoKfd, "V H"},
    {"cuda_unset_numbers_the_cards_it_may_open", closed(kTwoOfAKind, 0), {}, kNoKfd, "V V0"},
    {"cuda_models_among_the_cards_it_may_open", closed(kTwoModels, 1), {"1", {}, {}, {}}, kNoKfd, "H V V0"},
    {"cuda_uuid_of_a_card_it_cannot_open_not_needed", closed(without_uuid_of_card1(kTwoOfAKind), 1),
     {"GPU-aaaa", {}, {}, {}}, kNoKfd, "V0 V"},
    {"cuda_indices_with_a_card_of_unknown_bus", without_bus_of_card1(kTwoOfAKind), {"0", {}, {}, {}}, kNoKfd,
     "? ?", "bus id of card1"},
    {"cuda_all_indices_with_a_card_of_unknown_bus", without_bus_of_card1(kTwoOfAKind), {"1,0", {}, {}, {}},
     kNoKfd, "V V"},

    // Two models: fastest first keeps a model's cards in bus order, nothing more.
    {"models_unset_numbers_unknown", kTwoModels, {}, kNoKfd, "V V V"},
    {"models_bus_order_numbers", kTwoModels, {{}, "PCI_BUS_ID", {}, {}}, kNoKfd, "V0 V1 V2"},
    {"models_index_unknown_where_order_matters", kTwoModels, {"0", {}, {}, {}}, kNoKfd, "? ? H",
     "different models"},
    {"models_fastest_first_is_the_default", kTwoModels, {"2", "FASTEST_FIRST", {}, {}}, kNoKfd, "H ? ?"},
    {"models_first_two_places", kTwoModels, {"0,1", {}, {}, {}}, kNoKfd, "V ? ?"},
    {"models_every_index_shows_all", kTwoModels, {"2,0,1", {}, {}, {}}, kNoKfd, "V V V"},
    {"models_minus_one_shows_none", kTwoModels, {"-1", {}, {}, {}}, kNoKfd, "H H H"},
    {"models_bus_order_index", kTwoModels, {"2,0", "PCI_BUS_ID", {}, {}}, kNoKfd, "V1 H V0"},
    {"models_uuid_is_decided", kTwoModels, {"GPU-2222", {}, {}, {}}, kNoKfd, "H V0 H"},

    // ROCR_VISIBLE_DEVICES: indices count the KFD topology's GPU nodes.
    {"rocm_unset_numbers_in_kfd_order", kAmdHost, {}, kKfd, "V1 V0 V"},
    {"rocr_index_counts_kfd_nodes", kAmdHost, {{}, {}, "0", {}}, kKfd, "H V0 V", "hidden by ROCR_VISIBLE_DEVICES"},
    {"rocr_order_of_list_is_numbering", kAmdHost, {{}, {}, "1,0", {}}, kKfd, "V0 V1 V"},
    {"rocr_empty_shows_none", kAmdHost, {{}, {}, "", {}}, kKfd, "H H V"},
    {"rocr_minus_one_shows_none", kAmdHost, {{}, {}, "-1", {}}, kKfd, "H H V"},
    {"rocr_any_base", kAmdHost, {{}, {}, "0x1", {}}, kKfd, "V0 H V"},
    {"rocr_trimmed", kAmdHost, {{}, {}, " 1 ", {}}, kKfd, "V0 H V"},
    {"rocr_trailing_comma", kAmdHost, {{}, {}, "1,", {}}, kKfd, "V0 H V"},
    {"rocr_reads_as_many_entries_as_devices", kAmdHost, {{}, {}, "1,0, ", {}}, kKfd, "V0 V1 V"},
    {"rocr_junk_ends_list", kAmdHost, {{}, {}, "1,0abc", {}}, kKfd, "V0 H V", "its list ends at \"0abc\""},
    {"rocr_repeat_ends_list", kAmdHost, {{}, {}, "0,0,1", {}}, kKfd, "H V0 V"},
    {"rocr_index_past_last_ends_list", kAmdHost, {{}, {}, "1,5,0", {}}, kKfd, "V0 H V"},
    {"rocr_empty_entry_unknown", kAmdHost, {{}, {}, ",0", {}}, kKfd, "? ? V", "empty entry"},
    {"rocr_uuid_prefix_any_case", kAmdHost, {{}, {}, "gpu-3333CCCC", {}}, kKfd, "V0 H V"},
    {"rocr_uuid_whole", kAmdHost, {{}, {}, "GPU-3333cccc4444dddd", {}}, kKfd, "V0 H V"},
    {"rocr_uuid_matches_no_device_without_id", kAmdHost, {{}, {}, "GPU-X", {}}, kKfdSecondWithoutId, "H H V"},
    {"rocr_uuid_too_long_ends_list", kAmdHost, {{}, {}, "GPU-3333cccc4444dddd0", {}}, kKfd, "H H V"},
    {"rocr_uuid_too_short_ends_list", kAmdHost, {{}, {}, "GPU-", {}}, kKfd, "H H V"},
    {"rocr_uuid_without_kfd_unknown", kAmdHost, {{}, {}, "GPU-3333", {}}, kNoKfd, "? ? V", "KFD"},
    {"rocr_bus_order_without_kfd", kAmdHost, {{}, {}, "0", {}}, kNoKfd, "V0 H V"},
    {"rocr_unlisted_kfd_unknown", kAmdHost, {{}, {}, "0", {}}, kKfdUnlisted, "? ? V", "could not be listed"},
    {"rocm_unlisted_kfd_unset_visible", kAmdHost, {}, kKfdUnlisted, "V V V"},
    // ROCm's thunk leaves out a node whose render node it cannot open before numbering.
    {"rocr_skips_nodes_it_cannot_open", closed(kAmdHost, 1), {{}, {}, "0", {}}, kKfdNode1Closed, "V0 V V"},
    {"rocm_unset_numbers_the_nodes_it_may_open", closed(kAmdHost, 1), {}, kKfdNode1Closed, "V0 V V"},
    {"rocr_bus_order_counts_the_cards_it_may_open", closed(kAmdHost, 0), {{}, {}, "0", {}}, kNoKfd, "V V0 V"},
    {"rocr_card_without_kfd_node", kAmdHost, {{}, {}, "0", {}}, kKfdWithoutCard0, "H V0 V", "no GPU node"},

    // HIP_VISIBLE_DEVICES counts the devices ROCR left, in ROCR's order.
    {"hip_index_counts_kfd_nodes", kAmdHost, {{}, {}, {}, "1"}, kKfd, "V0 H V", "hidden by HIP_VISIBLE_DEVICES"},
    {"hip_counts_what_rocr_left", kAmdHost, {{}, {}, "1,0", "1"}, kKfd, "H V0 V", "hidden by HIP_VISIBLE_DEVICES"},
    {"hip_after_rocr_hid", kAmdHost, {{}, {}, "0", "0"}, kKfd, "H V0 V", "hidden by ROCR_VISIBLE_DEVICES"},
    {"hip_minus_one_shows_none", kAmdHost, {{}, {}, {}, "-1"}, kKfd, "H H V"},
    {"hip_empty_unknown", kAmdHost, {{}, {}, {}, ""}, kKfd, "? ? V", "HIP_VISIBLE_DEVICES is empty"},
    {"hip_strict_decimal", kAmdHost, {{}, {}, {}, "01"}, kKfd, "H H V"},
    {"hip_no_whitespace", kAmdHost, {{}, {}, {}, "0, 1"}, kKfd, "H V0 V"},
    {"hip_repeat_skipped", kAmdHost, {{}, {}, {}, "0,0,1"}, kKfd, "V1 V0 V"},
    {"hip_uuid_part", kAmdHost, {{}, {}, {}, "GPU-3333cccc"}, kKfd, "V0 H V"},
    {"hip_reads_cuda_in_its_place", kAmdHost, {"0", {}, {}, {}}, kKfd, "? V0 V", "CUDA_VISIBLE_DEVICES"},
    {"hip_empty_reads_cuda", kAmdHost, {"1", {}, {}, ""}, kKfd, "V ? V"},
    {"hip_own_variable_first", kAmdHost, {"1,0", {}, {}, "0"}, kKfd, "H V0 V"},
    {"hip_empty_cuda_is_none_of_its_business", kAmdHost, {"", {}, {}, {}}, kKfd, "V1 V0 V"},
    {"hip_without_kfd_counts_bus_order", kAmdHost, {{}, {}, {}, "1"}, kNoKfd, "H V0 V"},
    {"rocm_bus_order_without_kfd", out_of_bus_order(kAmdHost), {}, kNoKfd, "V1 V0 V"},
    {"rocr_bare_gpu_prefix", first_only(kAmdHost), {{}, {}, "GPU-", {}}, kKfdWithoutCard0Node, "H"},
    {"rocr_ambiguous_prefix_ends_list", kAmdHost, {{}, {}, "GPU-1111", {}}, kKfdSharedPrefix, "H H V"},
    {"hip_after_a_repeat_in_rocr", kAmdHost, {{}, {}, "0,0,1", "1"}, kKfd, "H H V"},
    {"hip_uuid_only_at_the_start", kAmdHost, {{}, {}, {}, "xGPU-1"}, kNoKfd, "? ? V"},
    {"hip_over_an_unlisted_kfd", kAmdHost, {{}, {}, {}, "0"}, kKfdUnlisted, "? ? V"},
    {"rocr_empty_over_an_unlisted_kfd", kAmdHost, {{}, {}, "", {}}, kKfdUnlisted, "H H V"},
    {"hip_index_of_the_count_after_a_uuid", kAmdHost, {{}, {}, {}, "GPU-3333cccc,2"}, kKfd, "V0 H V"},
};

class VisibilityRules : public ::testing::TestWithParam<Case> {};

TEST_P(VisibilityRules, AnswerPerCard) {
    const Case& c = GetParam();
    const std::vector<CardVisibility> answers = card_visibility(c.cards, c.variables, c.kfd, c.mig_rule);
    ASSERT_EQ(answers.size(), c.cards.size());
    EXPECT_EQ(words(answers), c.expected);
    for (const CardVisibility& answer : answers) {
        // A reason exactly where the card is not plainly visible; no number unless visible.
        EXPECT_EQ(answer.reason.empty(), answer.state == Visibility::Visible) << answer.reason;
        if (answer.state != Visibility::Visible) {
            EXPECT_FALSE(answer.runtime_index);
        }
    }
    if (*c.reason != '\0') {
        for (const CardVisibility& answer : answers) {
            if (answer.state == Visibility::Visible) continue;
            EXPECT_NE(answer.reason.find(c.reason), std::string::npos) << answer.reason;
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variables, VisibilityRules, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(VisibilityVariables, EmptyIsNotUnset) {
    const char* const names[] = {"CUDA_VISIBLE_DEVICES", "CUDA_DEVICE_ORDER", "ROCR_VISIBLE_DEVICES",
                                 "HIP_VISIBLE_DEVICES"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = getenv(name);
        saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("CUDA_VISIBLE_DEVICES", "", 1);
    setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 1);
    unsetenv("ROCR_VISIBLE_DEVICES");
    setenv("HIP_VISIBLE_DEVICES", "1,0", 1);
    const VisibilityVariables read = visibility_variables_from_environment();
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i]) {
            setenv(names[i], saved[i]->c_str(), 1);
        } else {
            unsetenv(names[i]);
        }
    }
    EXPECT_EQ(read.cuda_visible_devices, std::optional<std::string>(""));
    EXPECT_EQ(read.cuda_device_order, std::optional<std::string>("PCI_BUS_ID"));
    EXPECT_FALSE(read.rocr_visible_devices);
    EXPECT_EQ(read.hip_visible_devices, std::optional<std::string>("1,0"));
}

// --- the KFD topology ------------------------------------------------------------

void write_node(const fs::path& nodes, const std::string& node, const std::string& properties) {
    fs::create_directories(nodes / node);
    std::ofstream(nodes / node / "properties") << properties;
}

std::string gpu_properties(unsigned minor, std::uint64_t unique_id) {
    std::ostringstream text;
    text << "cpu_cores_count 0\nsimd_count 256\nmem_banks_count 1\ndrm_render_minor " << minor
         << "\nunique_id " << unique_id << "\nvendor_id 4098\n";
    return text.str();
}

TEST(KfdTopology, GpuNodesInNumericOrder) {
    const orvel_test::TempDir root("orvel-kfd");
    const fs::path nodes = root.path() / "nodes";
    write_node(nodes, "0", "cpu_cores_count 16\nsimd_count 0\ndrm_render_minor 0\n");
    write_node(nodes, "1", gpu_properties(129, 0x1234567890abcdf0ULL));
    write_node(nodes, "10", gpu_properties(131, 0));
    // Unknown and junk lines around the fields, no final line feed.
    write_node(nodes, "2", "junk\nsimd_count 128\n\ndrm_render_minor  130 \nunique_id twelve\nlocation_id 768");
    fs::create_directories(nodes / "not-a-node");
    const KfdTopology topology = read_kfd_topology(nodes.string());
    EXPECT_TRUE(topology.present);
    EXPECT_TRUE(topology.listed);
    ASSERT_EQ(topology.gpus.size(), 3u);
    EXPECT_EQ(topology.gpus[0].node, 1u);
    EXPECT_EQ(topology.gpus[0].render_minor, 129);
    EXPECT_EQ(rocm_uuid(topology.gpus[0].unique_id), "GPU-1234567890abcdf0");
    EXPECT_EQ(topology.gpus[1].node, 2u);
    EXPECT_EQ(topology.gpus[1].render_minor, 130);
    EXPECT_EQ(topology.gpus[1].unique_id, 0u);
    EXPECT_EQ(topology.gpus[2].node, 10u);
    EXPECT_EQ(rocm_uuid(topology.gpus[2].unique_id), "GPU-XX");
}

// ROCm's thunk leaves out a node whose properties cannot be read (under a device cgroup
// the kernel refuses the denied GPUs' with EPERM): so does the reader.
TEST(KfdTopology, UnreadableNodesAreLeftOut) {
    const orvel_test::TempDir root("orvel-kfd");
    const fs::path nodes = root.path() / "nodes";
    write_node(nodes, "1", gpu_properties(128, 7));
    // A FIFO is never opened for reading (the open would wait for a writer), a
    // directory is no file, and a text without simd_count says nothing of the node.
    fs::create_directories(nodes / "2");
    ASSERT_EQ(mkfifo((nodes / "2" / "properties").c_str(), 0600), 0);
    fs::create_directories(nodes / "3" / "properties");
    write_node(nodes, "4", "drm_render_minor 129\n");
    const KfdTopology topology = read_kfd_topology(nodes.string());
    EXPECT_TRUE(topology.present);
    EXPECT_TRUE(topology.listed);
    ASSERT_EQ(topology.gpus.size(), 1u);
    EXPECT_EQ(topology.gpus[0].render_minor, 128);

    const KfdTopology absent = read_kfd_topology((root.path() / "no-such-dir").string());
    EXPECT_FALSE(absent.present);
    EXPECT_TRUE(absent.gpus.empty());

    // Only a directory that cannot be listed leaves the numbering unknown.
    const KfdTopology not_a_directory = read_kfd_topology((nodes / "1" / "properties").string());
    EXPECT_FALSE(not_a_directory.present);
}

}  // namespace
