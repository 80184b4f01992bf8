#include "classify/fact.hpp"

const char* fact_name(Fact fact) {
    switch (fact) {
        case Fact::RamBytes: return "ram_bytes";
        case Fact::PhysicalCores: return "physical_cores";
        case Fact::LogicalThreads: return "logical_threads";
        case Fact::GpuKind: return "gpu_kind";
        case Fact::VramBytes: return "vram_bytes";
        case Fact::HasDiscreteGpu: return "has_discrete_gpu";
        case Fact::IsAppleSilicon: return "is_apple_silicon";
        case Fact::IsIntelArc: return "is_intel_arc";
    }
    return "";
}

FactType fact_type(Fact fact) {
    switch (fact) {
        case Fact::RamBytes:
        case Fact::VramBytes: return FactType::Bytes;
        case Fact::PhysicalCores:
        case Fact::LogicalThreads:
        case Fact::GpuKind: return FactType::Count;
        case Fact::HasDiscreteGpu:
        case Fact::IsAppleSilicon:
        case Fact::IsIntelArc: return FactType::Flag;
    }
    return FactType::Flag;
}

FactValue fact_value(const HwFacts& facts, Fact fact) {
    FactValue value;
    value.type = fact_type(fact);
    switch (fact) {
        case Fact::RamBytes: value.bytes = facts.ram_bytes; break;
        case Fact::PhysicalCores: value.count = facts.physical_cores; break;
        case Fact::LogicalThreads: value.count = facts.logical_threads; break;
        case Fact::GpuKind: value.count = static_cast<std::int32_t>(facts.gpu_kind); break;
        case Fact::VramBytes: value.bytes = facts.vram_bytes; break;
        case Fact::HasDiscreteGpu: value.flag = facts.has_discrete_gpu; break;
        case Fact::IsAppleSilicon: value.flag = facts.is_apple_silicon; break;
        case Fact::IsIntelArc: value.flag = facts.is_intel_arc; break;
    }
    return value;
}

void set_fact(HwFacts& facts, Fact fact, const FactValue& value) {
    switch (fact) {
        case Fact::RamBytes: facts.ram_bytes = value.bytes; break;
        case Fact::PhysicalCores: facts.physical_cores = value.count; break;
        case Fact::LogicalThreads: facts.logical_threads = value.count; break;
        case Fact::GpuKind: facts.gpu_kind = static_cast<GpuKind>(value.count); break;
        case Fact::VramBytes: facts.vram_bytes = value.bytes; break;
        case Fact::HasDiscreteGpu: facts.has_discrete_gpu = value.flag; break;
        case Fact::IsAppleSilicon: facts.is_apple_silicon = value.flag; break;
        case Fact::IsIntelArc: facts.is_intel_arc = value.flag; break;
    }
}
