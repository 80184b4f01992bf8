/* The devices a process can be given through the C interface, printed as
   `orvel --devices --format json` prints them (texts with only '"' and '\\' escaped):
   `devices` for the devices, `devices --within-limits` for each judged, and `--best`
   after either for the best device alone, or null. */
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

static void text(const char *key, const char *value) {
    printf("\"%s\":", key);
    if (value == NULL || value[0] == '\0') {
        printf("null,");
    } else {
        quoted(value);
        putchar(',');
    }
}

static void number(const char *key, orvel_bool has, uint64_t value) {
    if (has) {
        printf("\"%s\":%" PRIu64 ",", key, value);
    } else {
        printf("\"%s\":null,", key);
    }
}

static void device_json(const orvel_device *device) {
    printf("{");
    text("card", device->card);
    text("mig", device->mig);
    text("vendor", orvel_vendor_name(device->vendor_id));
    number("memory_bytes", device->has_memory_bytes, device->memory_bytes);
    number("used_bytes", device->has_used_bytes, device->used_bytes);
    number("free_bytes", device->has_free_bytes, device->free_bytes);
    text("runtime", orvel_runtime_name(device->runtime));
    number("runtime_index", device->has_runtime_index, device->runtime_index);
    text("id", device->id);
    printf("\"select\":");
    if (device->select_variable[0] == '\0') {
        printf("null");
    } else {
        printf("{\"%s\":", device->select_variable);
        quoted(device->id);
        printf("}");
    }
    if (device->usable != ORVEL_CARD_NOT_JUDGED) {
        static const char *const words[] = {"null", "false", "true"};
        printf(",\"usable\":%s,\"unusable_reason\":", words[device->usable + 1]);
        if (device->usable == ORVEL_CARD_USABLE) {
            printf("null");
        } else {
            quoted(device->unusable_reason);
        }
    }
    printf("}");
}

static int failure(void) {
    char message[512];
    orvel_last_error(message, sizeof message);
    fprintf(stderr, "orvel: %s\n", message);
    return 1;
}

int main(int argc, char **argv) {
    bool judged = false, best = false;
    for (int i = 1; i < argc; ++i) {
        judged = judged || strcmp(argv[i], "--within-limits") == 0;
        best = best || strcmp(argv[i], "--best") == 0;
    }
    if (best) {
        orvel_device device;
        orvel_bool found = 0;
        if (orvel_best_device(0, judged, &device, sizeof device, &found) != ORVEL_OK) return failure();
        if (found) {
            device_json(&device);
            printf("\n");
        } else {
            printf("null\n");
        }
        return 0;
    }
    orvel_device *devices = NULL;
    size_t capacity = 0, count = 0;
    orvel_status status;
    for (;;) {
        status = judged ? orvel_devices_within_limits(devices, sizeof *devices, capacity, &count)
                        : orvel_devices(devices, sizeof *devices, capacity, &count);
        if (status != ORVEL_E_BUFFER) break;
        free(devices);
        capacity = count;
        devices = calloc(capacity, sizeof *devices);
        if (devices == NULL) return 1;
    }
    if (status != ORVEL_OK) {
        free(devices);
        return failure();
    }
    printf("{\"devices\":[");
    for (size_t i = 0; i < count; ++i) {
        if (i) putchar(',');
        device_json(&devices[i]);
    }
    printf("]}\n");
    free(devices);
    return 0;
}
