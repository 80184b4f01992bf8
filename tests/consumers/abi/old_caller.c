/* A program built against liborvel.so.1's first header (1/orvel/), run against the
   library of the current commit: every record it passes is of its own, older size, and
   whatever lies past one must stay as it was.
     old_caller                      the tier, the reason and the facts, as the README's
                                     C program prints them
     old_caller --cards [--within-limits]
                                     the inventory as `orvel --cards --format json`
   Exits 1 with one "orvel: ..." line on a failure, 2 when the library wrote past a
   record. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <orvel/orvel.h>

#define GUARD 0x5A
#define GUARD_SIZE 64

static int guard_intact(const unsigned char *guard) {
    size_t i;
    for (i = 0; i < GUARD_SIZE; ++i) {
        if (guard[i] != GUARD) return 0;
    }
    return 1;
}

static int fail(void) {
    char message[512];
    orvel_last_error(message, sizeof message);
    fprintf(stderr, "orvel: %s\n", message);
    return 1;
}

static const char *boolean(orvel_bool value) { return value ? "true" : "false"; }

static void text(const char *key, const char *value, const char *after) {
    if (value[0] == '\0') {
        printf("\"%s\":null%s", key, after);
    } else {
        printf("\"%s\":\"%s\"%s", key, value, after);
    }
}

static void number(const char *key, orvel_bool has, uint64_t value) {
    if (has) {
        printf("\"%s\":%" PRIu64 ",", key, value);
    } else {
        printf("\"%s\":null,", key);
    }
}

static int tier(void) {
    struct {
        orvel_facts facts;
        unsigned char guard[GUARD_SIZE];
    } facts;
    struct {
        orvel_classification result;
        unsigned char guard[GUARD_SIZE];
    } result;
    struct {
        orvel_step steps[ORVEL_MAX_STEPS];
        unsigned char guard[GUARD_SIZE];
    } steps;
    size_t count = 0;
    memset(&facts, GUARD, sizeof facts);
    memset(&result, GUARD, sizeof result);
    memset(&steps, GUARD, sizeof steps);
    if (orvel_version_number() < ORVEL_VERSION_NUMBER) {
        fprintf(stderr, "orvel: liborvel %s is older than this program's header\n", orvel_version());
        return 1;
    }
    if (orvel_detect(&facts.facts, sizeof facts.facts, &result.result, sizeof result.result) != ORVEL_OK) return fail();
    if (orvel_explain(&facts.facts, sizeof facts.facts, steps.steps, sizeof steps.steps[0], ORVEL_MAX_STEPS, &count) !=
        ORVEL_OK) {
        return fail();
    }
    if (!guard_intact(facts.guard) || !guard_intact(result.guard) || !guard_intact(steps.guard)) {
        fprintf(stderr, "orvel: the library wrote past a record of this program's size\n");
        return 2;
    }
    if (count == 0 || strcmp(steps.steps[0].rule, "ram_gate") != 0) {
        fprintf(stderr, "orvel: the explanation's first step is not ram_gate\n");
        return 1;
    }
    printf("tier: %s\nreason: %s\n", orvel_tier_name(result.result.tier), result.result.reason);
    printf("ram_bytes: %" PRIu64 "\n", facts.facts.ram_bytes);
    printf("physical_cores: %" PRId32 "\n", facts.facts.physical_cores);
    printf("logical_threads: %" PRId32 "\n", facts.facts.logical_threads);
    printf("gpu_kind: %" PRId32 "\n", facts.facts.gpu_kind);
    printf("vram_bytes: %" PRIu64 "\n", facts.facts.vram_bytes);
    printf("has_discrete_gpu: %s\n", boolean(facts.facts.has_discrete_gpu));
    printf("is_apple_silicon: %s\n", boolean(facts.facts.is_apple_silicon));
    printf("is_intel_arc: %s\n", boolean(facts.facts.is_intel_arc));
    return 0;
}

static int cards(int judged) {
    static const char *const sources[] = {"", "nvml", "sysfs"};
    static const char *const usable[] = {"null", "false", "true"};
    orvel_card *cards = NULL;
    size_t capacity = 0, count = 0, i;
    orvel_status status;
    for (;;) {
        status = judged ? orvel_cards_within_limits(cards, sizeof *cards, capacity, &count)
                        : orvel_cards(cards, sizeof *cards, capacity, &count);
        if (status != ORVEL_E_BUFFER) break;
        free(cards);
        capacity = count;
        /* Room for a guard past the last card. */
        cards = malloc(capacity * sizeof *cards + GUARD_SIZE);
        if (cards == NULL) return 1;
        memset(cards, GUARD, capacity * sizeof *cards + GUARD_SIZE);
    }
    if (status != ORVEL_OK) {
        free(cards);
        return fail();
    }
    if (cards != NULL && !guard_intact((const unsigned char *)(cards + capacity))) {
        fprintf(stderr, "orvel: the library wrote past the array of this program's cards\n");
        free(cards);
        return 2;
    }
    printf("{\"cards\":[");
    for (i = 0; i < count; ++i) {
        const orvel_card *card = &cards[i];
        printf("%s{", i ? "," : "");
        text("name", card->name, ",");
        text("pci_bus_id", card->pci_bus_id, ",");
        printf("\"vendor_id\":%" PRIu64 ",\"device_id\":%" PRIu64 ",", card->vendor_id, card->device_id);
        text("driver", card->driver, ",");
        text("render_node", card->render_node, ",");
        printf("\"kind\":\"%s\",\"is_intel_arc\":%s,", card->discrete ? "discrete" : "integrated",
               boolean(card->is_intel_arc));
        number("memory_bytes", card->has_memory_bytes, card->memory_bytes);
        text("memory_source", sources[card->memory_source], ",");
        number("memory_used_bytes", card->has_memory_used_bytes, card->memory_used_bytes);
        text("uuid", card->uuid, ",");
        number("minor", card->has_minor, card->minor);
        printf("\"chosen\":%s", boolean(card->chosen));
        if (card->usable != ORVEL_CARD_NOT_JUDGED) {
            printf(",\"usable\":%s,", usable[card->usable + 1]);
            if (card->usable == ORVEL_CARD_USABLE) {
                printf("\"unusable_reason\":null");
            } else {
                printf("\"unusable_reason\":\"%s\"", card->unusable_reason);
            }
        }
        printf("}");
    }
    printf("]}\n");
    free(cards);
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--cards") == 0) {
        return cards(argc > 2 && strcmp(argv[2], "--within-limits") == 0);
    }
    return tier();
}
