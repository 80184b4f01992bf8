#include <inttypes.h>
#include <stdio.h>

#include <orvel/orvel.h>

int main(void) {
    orvel_facts facts;
    orvel_classification result;
    if (orvel_version_number() < ORVEL_VERSION_NUMBER) {
        fprintf(stderr, "orvel: liborvel %s is older than %d.%d.%d, which this program needs\n", orvel_version(),
                ORVEL_VERSION_MAJOR, ORVEL_VERSION_MINOR, ORVEL_VERSION_PATCH);
        return 1;
    }
    if (orvel_detect(&facts, sizeof facts, &result, sizeof result) != ORVEL_OK) {
        char message[512];
        orvel_last_error(message, sizeof message);
        fprintf(stderr, "orvel: %s\n", message);
        return 1;
    }
    printf("tier: %s\nreason: %s\n", orvel_tier_name(result.tier), result.reason);
    printf("ram_bytes: %" PRIu64 "\n", facts.ram_bytes);
    printf("physical_cores: %" PRId32 "\n", facts.physical_cores);
    printf("logical_threads: %" PRId32 "\n", facts.logical_threads);
    printf("gpu_kind: %" PRId32 "\n", facts.gpu_kind);
    printf("vram_bytes: %" PRIu64 "\n", facts.vram_bytes);
    printf("has_discrete_gpu: %s\n", facts.has_discrete_gpu ? "true" : "false");
    printf("is_apple_silicon: %s\n", facts.is_apple_silicon ? "true" : "false");
    printf("is_intel_arc: %s\n", facts.is_intel_arc ? "true" : "false");
    return 0;
}
