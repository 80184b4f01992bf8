// The devices a process can be given, built from judged card records, and the choice of
// the best one.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/devices.hpp"

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;

CardRecord card(const char* name, std::uint64_t vendor, const char* bus, std::optional<std::string> driver) {
    CardRecord out;
    out.name = name;
    out.vendor_id = vendor;
    out.pci_bus_id = bus;
    out.driver = std::move(driver);
    return out;
}

MigRecord mig(const char* uuid, std::uint64_t memory, std::optional<std::uint64_t> used,
              std::optional<unsigned> index) {
    MigRecord out;
    out.uuid = uuid;
    out.memory_bytes = memory;
    out.memory_used_bytes = used;
    out.runtime_index = index;
    out.usable = true;
    return out;
}

// A host of every kind of device: two CUDA GPUs numbered against the inventory's order,
// a GPU in MIG mode, an AMD card without a driver link and a second DRM card of its PCI
// function, an NVIDIA card of another driver, and an Intel one.
std::vector<CardRecord> mixed_cards() {
    std::vector<CardRecord> cards;
    cards.push_back(card("card0", 0x10de, "0000:01:00.0", "nvidia"));
    cards.back().uuid = "GPU-aaaa";
    cards.back().memory_bytes = 24 * kGiB;
    cards.back().memory_used_bytes = 2 * kGiB;
    cards.back().runtime_index = 1;
    cards.push_back(card("card1", 0x10de, "0000:02:00.0", "nvidia"));
    cards.back().uuid = "GPU-bbbb";
    cards.back().memory_bytes = 80 * kGiB;
    cards.back().mig_mode = true;
    cards.back().runtime_index = 2;  // the GPU's own number: its MIG devices carry theirs
    cards.back().mig = {mig("MIG-b0", 10 * kGiB, 0, std::nullopt), mig("MIG-b1", 40 * kGiB, std::nullopt, 0)};
    cards.push_back(card("card2", 0x1002, "0000:03:00.0", std::nullopt));
    cards.back().memory_bytes = 16 * kGiB;
    cards.back().runtime_index = 0;
    cards.back().rocm_uuid = "GPU-0000000000000012";
    cards.push_back(card("card3", 0x1002, "0000:03:00.0", "amdgpu"));
    cards.push_back(card("card4", 0x10de, "0000:04:00.0", "nouveau"));
    cards.back().memory_bytes = 8 * kGiB;
    cards.push_back(card("card5", 0x8086, "0000:00:02.0", "i915"));
    cards.push_back(card("card6", 0x10de, "0000:05:00.0", "nvidia"));
    cards.back().uuid = "GPU-cccc";
    cards.back().memory_bytes = 24 * kGiB;
    cards.back().memory_used_bytes = 1 * kGiB;
    cards.back().runtime_index = 0;
    // Each card's memory is its own: the model memory of a dedicated card.
    for (CardRecord& listed : cards) listed.model_memory_bytes = listed.memory_bytes;
    return cards;
}

TEST(Devices, OneEachInTheRuntimesOrder) {
    const std::vector<DeviceRecord> devices = devices_of(mixed_cards());
    struct Row {
        std::string card;
        std::optional<std::string> mig;
        Runtime runtime;
        std::optional<unsigned> index;
        std::optional<std::string> id;
        const char* select;
        std::optional<std::uint64_t> free;
    };
    const std::vector<Row> expected = {
        // CUDA numbers the MIG device it was given first, then the whole GPUs in their order.
        {"card1", "MIG-b1", Runtime::Cuda, 0, "MIG-b1", "CUDA_VISIBLE_DEVICES", std::nullopt},
        {"card6", std::nullopt, Runtime::Cuda, 0, "GPU-cccc", "CUDA_VISIBLE_DEVICES", 23 * kGiB},
        {"card0", std::nullopt, Runtime::Cuda, 1, "GPU-aaaa", "CUDA_VISIBLE_DEVICES", 22 * kGiB},
        {"card1", "MIG-b0", Runtime::Cuda, std::nullopt, "MIG-b0", "CUDA_VISIBLE_DEVICES", 10 * kGiB},
        // Without its driver link an AMD card is still ROCm's; its twin DRM card is no device.
        {"card2", std::nullopt, Runtime::Rocm, 0, "GPU-0000000000000012", "ROCR_VISIBLE_DEVICES", std::nullopt},
        {"card4", std::nullopt, Runtime::None, std::nullopt, std::nullopt, nullptr, std::nullopt},
        {"card5", std::nullopt, Runtime::None, std::nullopt, std::nullopt, nullptr, std::nullopt},
    };
    ASSERT_EQ(devices.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const DeviceRecord& d = devices[i];
        const Row& e = expected[i];
        EXPECT_EQ(d.card_name, e.card);
        EXPECT_EQ(d.mig_uuid, e.mig);
        EXPECT_EQ(d.runtime, e.runtime);
        EXPECT_EQ(d.runtime_index, e.index);
        EXPECT_EQ(d.id, e.id);
        EXPECT_STREQ(d.select_variable, e.select);
        EXPECT_EQ(d.free_bytes, e.free);
    }
    // A MIG device's memory is its own, never its GPU's.
    EXPECT_EQ(devices[0].memory_bytes, 40 * kGiB);
    // Use larger than the memory is no free memory, not a wrapped one.
    std::vector<CardRecord> odd = {card("card0", 0x1002, "0000:03:00.0", "amdgpu")};
    odd[0].memory_bytes = 1 * kGiB;
    odd[0].memory_used_bytes = 2 * kGiB;
    odd[0].model_memory_bytes = 1 * kGiB;
    EXPECT_EQ(devices_of(odd)[0].free_bytes, std::nullopt);
    // A unified card's memory is its larger of carve-out and host share, and its use that
    // share's; with the carve-out the larger, the carve-out's.
    std::vector<CardRecord> apu = {card("card0", 0x1002, "0000:c5:00.0", "amdgpu")};
    apu[0].memory_kind = MemoryKind::Unified;
    apu[0].memory_bytes = 512ULL << 20;
    apu[0].memory_used_bytes = 256ULL << 20;
    apu[0].gtt_bytes = 96 * kGiB;
    apu[0].gtt_used_bytes = 6 * kGiB;
    apu[0].model_memory_bytes = 96 * kGiB;
    EXPECT_EQ(devices_of(apu)[0].memory_bytes, 96 * kGiB);
    EXPECT_EQ(devices_of(apu)[0].free_bytes, 90 * kGiB);
    apu[0].memory_bytes = 96 * kGiB;
    apu[0].gtt_bytes = 16 * kGiB;
    apu[0].memory_used_bytes = 2 * kGiB;
    EXPECT_EQ(devices_of(apu)[0].free_bytes, 94 * kGiB);
}

TEST(Devices, TheBestDevice) {
    auto device = [](std::optional<std::uint64_t> memory, std::optional<std::uint64_t> free, std::optional<bool> usable) {
        DeviceRecord d;
        d.memory_bytes = memory;
        d.free_bytes = free;
        d.usable = usable;
        return d;
    };
    struct Case {
        const char* name;
        std::vector<DeviceRecord> devices;
        std::uint64_t min_free;
        bool usable_only;
        std::optional<std::size_t> best;
    };
    const Case cases[] = {
        {"the most memory", {device(8 * kGiB, 8 * kGiB, true), device(24 * kGiB, 1 * kGiB, true)}, 0, true, 1},
        {"a tie goes to the most free", {device(24 * kGiB, 1 * kGiB, true), device(24 * kGiB, 20 * kGiB, true)}, 0, true, 1},
        {"free unknown ranks below known", {device(24 * kGiB, std::nullopt, true), device(24 * kGiB, 0, true)}, 0, true, 1},
        {"a full tie goes to the first", {device(24 * kGiB, std::nullopt, true), device(24 * kGiB, std::nullopt, true)}, 0,
         true, 0},
        {"not enough free", {device(24 * kGiB, 1 * kGiB, true), device(8 * kGiB, 8 * kGiB, true)}, 4 * kGiB, true, 1},
        {"free unknown passes no bound", {device(24 * kGiB, std::nullopt, true)}, 1, true, std::nullopt},
        {"unknown or unusable are not this process's",
         {device(80 * kGiB, std::nullopt, std::nullopt), device(40 * kGiB, std::nullopt, false), device(8 * kGiB, 0, true)},
         0, true, 2},
        {"without limits every device counts", {device(80 * kGiB, std::nullopt, std::nullopt), device(8 * kGiB, 0, true)},
         0, false, 0},
        {"memory unknown is never best", {device(std::nullopt, std::nullopt, true)}, 0, true, std::nullopt},
        {"none", {}, 0, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(best_device(c.devices, c.min_free, c.usable_only), c.best);
    }
}

}  // namespace
