#include <iostream>

#include <orvel/orvel.hpp>

int main() {
    try {
        const orvel::HwFacts facts = orvel::detect_hw_facts();
        const orvel::Classification result = orvel::classify_orvel(facts);
        std::cout << "tier: " << orvel::orvel_name(result.tier) << "\nreason: " << result.reason << "\n"
                  << std::boolalpha << "ram_bytes: " << facts.ram_bytes << "\n"
                  << "physical_cores: " << facts.physical_cores << "\n"
                  << "logical_threads: " << facts.logical_threads << "\n"
                  << "gpu_kind: " << static_cast<int>(facts.gpu_kind) << "\n"
                  << "vram_bytes: " << facts.vram_bytes << "\n"
                  << "has_discrete_gpu: " << facts.has_discrete_gpu << "\n"
                  << "is_apple_silicon: " << facts.is_apple_silicon << "\n"
                  << "is_intel_arc: " << facts.is_intel_arc << "\n";
    } catch (const std::exception& e) {
        std::cerr << "orvel: " << e.what() << "\n";
        return 1;
    }
}
