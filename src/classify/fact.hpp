#pragma once

#include <cstdint>

#include "probe/hw_facts.hpp"

// The fields of a facts record by name, for the code that lists, prints or reads them.
enum class Fact : std::uint8_t {
    RamBytes,
    PhysicalCores,
    LogicalThreads,
    GpuKind,
    VramBytes,
    HasDiscreteGpu,
    IsAppleSilicon,
    IsIntelArc,
};

// Every field, in record order.
constexpr Fact kFacts[] = {
    Fact::RamBytes,  Fact::PhysicalCores,  Fact::LogicalThreads, Fact::GpuKind,
    Fact::VramBytes, Fact::HasDiscreteGpu, Fact::IsAppleSilicon, Fact::IsIntelArc,
};

// How a field is stored: an unsigned 64-bit byte count, a signed 32-bit count or
// code (the graphics kind is one), or a flag.
enum class FactType : std::uint8_t { Bytes, Count, Flag };

// A field's value; only the member of its type is meaningful.
struct FactValue {
    FactType type = FactType::Bytes;
    std::uint64_t bytes = 0;
    std::int32_t count = 0;
    bool flag = false;
};

// "ram_bytes", "physical_cores", ...: the names the record's fields go by everywhere.
const char* fact_name(Fact fact);
FactType fact_type(Fact fact);

FactValue fact_value(const HwFacts& facts, Fact fact);
// Stores `value` (of the field's type) into the field.
void set_fact(HwFacts& facts, Fact fact, const FactValue& value);
