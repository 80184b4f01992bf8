/* The card inventory through the C interface, printed as `orvel --cards --format json`
   prints it (its texts are plain sysfs names, printed unescaped): `cards` for the
   inventory, `cards --within-limits` for each card judged. */
#include <inttypes.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <orvel/orvel.h>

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

int main(int argc, char **argv) {
    const bool judged = argc > 1 && strcmp(argv[1], "--within-limits") == 0;
    size_t count = 0;
    orvel_card *cards = NULL;
    size_t capacity = 0;
    orvel_status status;
    /* Sized by the count a too-small array gives, until the array holds every card. */
    for (;;) {
        status = judged ? orvel_cards_within_limits(cards, sizeof *cards, capacity, &count)
                        : orvel_cards(cards, sizeof *cards, capacity, &count);
        if (status != ORVEL_E_BUFFER) break;
        free(cards);
        capacity = count;
        cards = calloc(capacity, sizeof *cards);
        if (cards == NULL) return 1;
    }
    if (status != ORVEL_OK) {
        char message[512];
        orvel_last_error(message, sizeof message);
        fprintf(stderr, "orvel: %s\n", message);
        free(cards);
        return 1;
    }
    static const char *const sources[] = {NULL, "nvml", "sysfs"};
    printf("{\"cards\":[");
    for (size_t i = 0; i < count; ++i) {
        const orvel_card *card = &cards[i];
        printf("%s{", i ? "," : "");
        text("name", card->name, ",");
        text("pci_bus_id", card->pci_bus_id, ",");
        printf("\"vendor_id\":%" PRIu64 ",\"device_id\":%" PRIu64 ",", card->vendor_id, card->device_id);
        text("driver", card->driver, ",");
        text("render_node", card->render_node, ",");
        printf("\"kind\":\"%s\",\"is_intel_arc\":%s,", card->discrete ? "discrete" : "integrated",
               card->is_intel_arc ? "true" : "false");
        number("memory_bytes", card->has_memory_bytes, card->memory_bytes);
        text("memory_source", sources[card->memory_source] ? sources[card->memory_source] : "", ",");
        number("memory_used_bytes", card->has_memory_used_bytes, card->memory_used_bytes);
        text("uuid", card->uuid, ",");
        number("minor", card->has_minor, card->minor);
        printf("\"chosen\":%s", card->chosen ? "true" : "false");
        if (card->usable != ORVEL_CARD_NOT_JUDGED) {
            static const char *const usable[] = {"null", "false", "true"};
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
