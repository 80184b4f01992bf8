/* The card inventory through the C interface, with the MIG devices of the GPUs in MIG
   mode, printed as `orvel --cards --format json` prints it (its texts are plain sysfs
   names and reasons, printed with only '"' and '\\' escaped): `cards` for the inventory,
   `cards --within-limits` for each card and device judged. */
#include <inttypes.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <orvel/orvel.h>

static void quoted(const char *value) {
    putchar('"');
    for (; *value != '\0'; ++value) {
        if (*value == '"' || *value == '\\') putchar('\\');
        putchar(*value);
    }
    putchar('"');
}

static void text(const char *key, const char *value, const char *after) {
    printf("\"%s\":", key);
    if (value[0] == '\0') {
        printf("null");
    } else {
        quoted(value);
    }
    printf("%s", after);
}

static void number(const char *key, orvel_bool has, uint64_t value) {
    if (has) {
        printf("\"%s\":%" PRIu64 ",", key, value);
    } else {
        printf("\"%s\":null,", key);
    }
}

static void signed_number(const char *key, orvel_bool has, int32_t value) {
    if (has) {
        printf(",\"%s\":%" PRId32, key, value);
    } else {
        printf(",\"%s\":null", key);
    }
}

/* A link's speed and width; 0 is one the kernel does not describe. */
static void link(const char *speed_key, double speed, const char *width_key, uint32_t width) {
    if (speed > 0) {
        printf(",\"%s\":%g", speed_key, speed);
    } else {
        printf(",\"%s\":null", speed_key);
    }
    if (width > 0) {
        printf(",\"%s\":%" PRIu32, width_key, width);
    } else {
        printf(",\"%s\":null", width_key);
    }
}

static void unsigned_number(const char *key, orvel_bool has, uint64_t value) {
    if (has) {
        printf(",\"%s\":%" PRIu64, key, value);
    } else {
        printf(",\"%s\":null", key);
    }
}

static void more_text(const char *key, const char *value) {
    printf(",");
    text(key, value, "");
}

/* Where the card sits and what it runs, after its other fields. */
static void placement(const orvel_card *card, bool judged) {
    signed_number("numa_node", card->has_numa_node, card->numa_node);
    more_text("local_cpulist", card->local_cpulist);
    unsigned_number("local_cpus", card->has_local_cpus, card->local_cpus);
    link("current_link_speed_gts", card->current_link_speed_gts, "current_link_width", card->current_link_width);
    link("max_link_speed_gts", card->max_link_speed_gts, "max_link_width", card->max_link_width);
    link("path_link_speed_gts", card->path_link_speed_gts, "path_link_width", card->path_link_width);
    more_text("path_link_bus_id", card->path_link_bus_id);
    more_text("pcie_root", card->pcie_root);
    more_text("product_name", card->product_name);
    more_text("driver_version", card->driver_version);
    more_text("compute_capability", card->compute_capability);
    more_text("architecture", card->architecture);
    more_text("cuda_version", card->cuda_version);
    more_text("gfx_target", card->gfx_target);
    if (judged) unsigned_number("local_cpus_allowed", card->has_local_cpus_allowed, card->local_cpus_allowed);
}

static void judgement(int32_t usable, const char *reason) {
    static const char *const words[] = {"null", "false", "true"};
    printf(",\"usable\":%s,\"unusable_reason\":", words[usable + 1]);
    if (usable == ORVEL_CARD_USABLE) {
        printf("null");
    } else {
        quoted(reason);
    }
}

static void mig_devices(const orvel_card *card, const orvel_mig_device *devices) {
    uint32_t d;
    printf("\"mig\":");
    if (card->mig_mode != ORVEL_MIG_ON) {
        printf("null,");
        return;
    }
    printf("[");
    for (d = card->mig_first; d < card->mig_first + card->mig_count; ++d) {
        const orvel_mig_device *device = &devices[d];
        printf("%s{", d != card->mig_first ? "," : "");
        text("uuid", device->uuid, ",");
        number("gpu_instance_id", device->has_gpu_instance_id, device->gpu_instance_id);
        number("compute_instance_id", device->has_compute_instance_id, device->compute_instance_id);
        text("profile", device->profile, ",");
        number("memory_bytes", device->has_memory_bytes, device->memory_bytes);
        printf("\"memory_used_bytes\":");
        if (device->has_memory_used_bytes) {
            printf("%" PRIu64, device->memory_used_bytes);
        } else {
            printf("null");
        }
        if (device->usable != ORVEL_CARD_NOT_JUDGED) judgement(device->usable, device->unusable_reason);
        printf("}");
    }
    printf("],");
}

int main(int argc, char **argv) {
    const bool judged = argc > 1 && strcmp(argv[1], "--within-limits") == 0;
    size_t count = 0, device_count = 0;
    orvel_card *cards = NULL;
    orvel_mig_device *devices = NULL;
    size_t capacity = 0, device_capacity = 0;
    orvel_status status;
    /* Sized by the counts too small an array gives, until the arrays hold everything. */
    for (;;) {
        status = judged ? orvel_inventory_within_limits(cards, sizeof *cards, capacity, &count, devices,
                                                        sizeof *devices, device_capacity, &device_count)
                        : orvel_inventory(cards, sizeof *cards, capacity, &count, devices, sizeof *devices,
                                          device_capacity, &device_count);
        if (status != ORVEL_E_BUFFER) break;
        free(cards);
        free(devices);
        capacity = count;
        device_capacity = device_count;
        cards = calloc(capacity ? capacity : 1, sizeof *cards);
        devices = calloc(device_capacity ? device_capacity : 1, sizeof *devices);
        if (cards == NULL || devices == NULL) return 1;
    }
    if (status != ORVEL_OK) {
        char message[512];
        orvel_last_error(message, sizeof message);
        fprintf(stderr, "orvel: %s\n", message);
        free(cards);
        free(devices);
        return 1;
    }
    static const char *const sources[] = {NULL, "nvml", "sysfs", "dmem"};
    static const char *const found_by[] = {"drm", "pci", "dxg"};
    static const char *const kinds[] = {"", "dedicated", "unified"};
    printf("{\"cards\":[");
    for (size_t i = 0; i < count; ++i) {
        const orvel_card *card = &cards[i];
        printf("%s{", i ? "," : "");
        text("name", card->name, ",");
        printf("\"found_by\":\"%s\",", found_by[card->found_by]);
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
        printf("\"mig_mode\":%s,", card->mig_mode == ORVEL_MIG_UNKNOWN ? "null"
                                    : card->mig_mode == ORVEL_MIG_ON   ? "true"
                                                                        : "false");
        mig_devices(card, devices);
        printf("\"chosen\":%s", card->chosen ? "true" : "false");
        if (card->usable != ORVEL_CARD_NOT_JUDGED) judgement(card->usable, card->unusable_reason);
        printf(",\"vendor\":");
        if (orvel_vendor_name(card->vendor_id) != NULL) {
            quoted(orvel_vendor_name(card->vendor_id));
        } else {
            printf("null");
        }
        printf(",");
        text("memory_kind", kinds[card->memory_kind], ",");
        text("memory_kind_source", card->memory_kind_source, ",");
        number("gtt_bytes", card->has_gtt_bytes, card->gtt_bytes);
        number("gtt_used_bytes", card->has_gtt_used_bytes, card->gtt_used_bytes);
        number("model_memory_bytes", card->has_model_memory_bytes, card->model_memory_bytes);
        text("memory_unknown_reason", card->memory_unknown_reason, card->usable == ORVEL_CARD_NOT_JUDGED ? "" : ",");
        if (card->usable != ORVEL_CARD_NOT_JUDGED) {
            number("dmem_max_bytes", card->has_dmem_max_bytes, card->dmem_max_bytes);
            text("dmem_file", card->dmem_file, ",");
            number("dmem_current_bytes", card->has_dmem_current_bytes, card->dmem_current_bytes);
            text("dmem_unknown_reason", card->dmem_unknown_reason, "");
        }
        placement(card, judged);
        printf("}");
    }
    printf("],\"npus\":[");
    size_t npu_count = 0, npu_capacity = 0;
    orvel_npu *npus = NULL;
    for (;;) {
        status = judged ? orvel_npus_within_limits(npus, sizeof *npus, npu_capacity, &npu_count)
                        : orvel_npus(npus, sizeof *npus, npu_capacity, &npu_count);
        if (status != ORVEL_E_BUFFER) break;
        free(npus);
        npu_capacity = npu_count;
        npus = calloc(npu_capacity ? npu_capacity : 1, sizeof *npus);
        if (npus == NULL) return 1;
    }
    for (size_t i = 0; status == ORVEL_OK && i < npu_count; ++i) {
        const orvel_npu *npu = &npus[i];
        printf("%s{", i ? "," : "");
        text("name", npu->name, ",");
        text("node", npu->node, ",");
        number("minor", npu->has_minor, npu->minor);
        text("pci_bus_id", npu->pci_bus_id, ",");
        text("driver", npu->driver, ",");
        number("vendor_id", npu->has_vendor_id, npu->vendor_id);
        number("device_id", npu->has_device_id, npu->device_id);
        text("identity", npu->identity, "");
        if (npu->usable != ORVEL_CARD_NOT_JUDGED) judgement(npu->usable, npu->unusable_reason);
        printf("}");
    }
    printf("]}\n");
    free(npus);
    free(cards);
    free(devices);
    return 0;
}
