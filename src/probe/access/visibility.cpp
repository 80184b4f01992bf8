#include "probe/access/visibility.hpp"

#include <cstdlib>

#include "probe/access/cuda_visibility.hpp"
#include "probe/access/rocm_visibility.hpp"

namespace {

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

VisibilityVariables visibility_variables_from_environment() {
    return {environment_value("CUDA_VISIBLE_DEVICES"), environment_value("CUDA_DEVICE_ORDER"),
            environment_value("ROCR_VISIBLE_DEVICES"), environment_value("HIP_VISIBLE_DEVICES")};
}

std::vector<CardVisibility> card_visibility(const std::vector<CardIdentity>& cards,
                                            const VisibilityVariables& variables, const KfdTopology& kfd,
                                            const CudaMigRule& mig_rule) {
    std::vector<CardVisibility> out(cards.size());
    apply_cuda(cards, variables, mig_rule, out);
    apply_rocm(cards, variables, kfd, out);
    return out;
}
