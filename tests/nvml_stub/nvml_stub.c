/* A stand-in for the NVIDIA management library, for tests.
 *
 * Behaviour comes from the environment, read on every call:
 *   ORVEL_NVML_STUB      semicolon-separated settings, all optional:
 *                          init=N       status of nvmlInit_v2 (default 0)
 *                          count=N      status of nvmlDeviceGetCount_v2 (default 0)
 *                          totals=A,B   one device per entry, its total memory in bytes
 *                                       (default: no device)
 *                          handle_fail=I,J   indices whose handle lookup fails
 *                          null_handle=I,J   indices given a null handle with status 0
 *                          memory_fail=I,J   indices whose memory query fails
 *                          used=A,B     device i's used memory (default: half its total)
 *                          bus_ids=X,Y  device i's PCI bus id, as the library writes it
 *                                       ("00000000:01:00.0"); without it, or past its
 *                                       end, the PCI query fails
 *                          pci_fail=I,J indices whose PCI query fails
 *                          uuids=U,V    device i's UUID (default: the query fails)
 *                          minors=M,N   device i's minor number (default: the query fails)
 *                          mig_modes=M,N  device i's current MIG mode, 1 enabled, 0 not, -
 *                                       (or past the end) the query fails; M:P gives the
 *                                       pending mode P (by default the current one)
 *                          mig_slots=N,M  device i's MIG slot count (default: the query fails);
 *                                       a slot past it is INVALID_ARGUMENT, as the library's
 *                          addressing=M,N  device i's addressing mode (NONE 0, HMM 1, ATS 2, or
 *                                       any number); - or past the end answers NOT_SUPPORTED
 *                          migI=S/UUID/GI/CI/PROFILE/TOTAL/USED,...   device I's MIG devices,
 *                                       one per occupied slot S (any other slot is empty:
 *                                       NOT_FOUND); a field left empty makes its call fail,
 *                                       and S/! fails the slot's handle
 *   ORVEL_NVML_STUB_LOG  file to which every call is appended, one line each:
 *                          load, init, shutdown, count, handle <i>, memory <i>,
 *                          pci <i>, uuid <i>, minor <i>, addressing <i>, mig_mode <i>, mig_slots <i>,
 *                          mig <i>/<slot>, capability <i>, architecture <i>,
 *                          driver_version, cuda_version, unload
 *
 * A failing count, handle or memory call still fills in its outputs (the device count,
 * device i's handle, device i's totals), so a caller that ignores a status shows up
 * in its result.
 *
 * Built with -DORVEL_STUB_OMIT_MEMORY_INFO it lacks nvmlDeviceGetMemoryInfo, and with
 * -DORVEL_STUB_OMIT_MIG every MIG entry point and nvmlDeviceGetAddressingMode, as an
 * older library does.
 * Signatures and status codes follow NVIDIA's nvml.h. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_DEVICES 64

struct stub_memory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};

static void log_call(const char* what, long index) {
    const char* path = getenv("ORVEL_NVML_STUB_LOG");
    if (path == NULL || *path == '\0') {
        return;
    }
    FILE* log = fopen(path, "a");
    if (log == NULL) {
        return;
    }
    if (index < 0) {
        fprintf(log, "%s\n", what);
    } else {
        fprintf(log, "%s %ld\n", what, index);
    }
    fclose(log);
}

/* The value of `key` in ORVEL_NVML_STUB copied into buf, or NULL when absent. */
static const char* setting(const char* key, char* buf, size_t size) {
    const char* spec = getenv("ORVEL_NVML_STUB");
    size_t key_len = strlen(key);
    while (spec != NULL && *spec != '\0') {
        const char* end = strchr(spec, ';');
        size_t len = end ? (size_t)(end - spec) : strlen(spec);
        if (len > key_len && spec[key_len] == '=' && strncmp(spec, key, key_len) == 0) {
            size_t value_len = len - key_len - 1;
            if (value_len >= size) {
                value_len = size - 1;
            }
            memcpy(buf, spec + key_len + 1, value_len);
            buf[value_len] = '\0';
            return buf;
        }
        spec = end ? end + 1 : NULL;
    }
    return NULL;
}

static int status_of(const char* key) {
    char buf[32];
    const char* value = setting(key, buf, sizeof buf);
    return value ? atoi(value) : 0;
}

/* Parses a comma-separated list of numbers; returns how many. */
static unsigned list_of(const char* key, unsigned long long* out, unsigned max) {
    char buf[2048];
    const char* value = setting(key, buf, sizeof buf);
    unsigned n = 0;
    while (value != NULL && *value != '\0' && n < max) {
        char* end = NULL;
        out[n++] = strtoull(value, &end, 10);
        value = (end && *end == ',') ? end + 1 : NULL;
    }
    return n;
}

/* Item `index` of the comma-separated list under `key`, copied into out; 0 when absent. */
static int item_of(const char* key, unsigned index, char* out, size_t size) {
    char buf[2048];
    const char* value = setting(key, buf, sizeof buf);
    for (unsigned i = 0; value != NULL; ++i) {
        const char* end = strchr(value, ',');
        size_t len = end ? (size_t)(end - value) : strlen(value);
        if (i == index) {
            if (len == 0 || len >= size) {
                return 0;
            }
            memcpy(out, value, len);
            out[len] = '\0';
            return 1;
        }
        value = end ? end + 1 : NULL;
    }
    return 0;
}

static int listed(const char* key, unsigned index) {
    unsigned long long items[MAX_DEVICES];
    unsigned n = list_of(key, items, MAX_DEVICES);
    for (unsigned i = 0; i < n; ++i) {
        if (items[i] == index) {
            return 1;
        }
    }
    return 0;
}

__attribute__((constructor)) static void on_load(void) { log_call("load", -1); }
__attribute__((destructor)) static void on_unload(void) { log_call("unload", -1); }

int nvmlInit_v2(void) {
    log_call("init", -1);
    return status_of("init");
}

int nvmlShutdown(void) {
    log_call("shutdown", -1);
    return 0;
}

int nvmlDeviceGetCount_v2(unsigned int* count) {
    unsigned long long totals[MAX_DEVICES];
    log_call("count", -1);
    *count = list_of("totals", totals, MAX_DEVICES);
    return status_of("count");
}

/* Handles point into these tables; index i is device i, and MIG slot s of device i
 * is mig_devices[i][s]. */
static char devices[MAX_DEVICES];
#define MAX_MIG_SLOTS 16
static char mig_devices[MAX_DEVICES][MAX_MIG_SLOTS];

/* Whether `handle` is a MIG device's; its device and slot then. */
static int mig_of(const void* handle, unsigned* device, unsigned* slot) {
    const char* at = (const char*)handle;
    if (at < &mig_devices[0][0] || at >= &mig_devices[0][0] + sizeof mig_devices) {
        return 0;
    }
    *device = (unsigned)((at - &mig_devices[0][0]) / MAX_MIG_SLOTS);
    *slot = (unsigned)((at - &mig_devices[0][0]) % MAX_MIG_SLOTS);
    return 1;
}

/* Field `field` (0 the slot) of device's MIG entry for `slot`, copied into out; 0 when
 * the slot is empty, -1 when the field is empty or absent (its call fails). */
static int mig_field(unsigned device, unsigned slot, unsigned field, char* out, size_t size) {
    char key[16], entry[256];
    snprintf(key, sizeof key, "mig%u", device);
    for (unsigned i = 0; item_of(key, i, entry, sizeof entry); ++i) {
        char* rest = entry;
        char* part = strsep(&rest, "/");
        if (part == NULL || strtoul(part, NULL, 10) != slot) {
            continue;
        }
        for (unsigned f = 1; f <= field; ++f) {
            part = strsep(&rest, "/");
        }
        if (part == NULL || *part == '\0') {
            return -1;
        }
        snprintf(out, size, "%s", part);
        return 1;
    }
    return 0;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
    log_call("handle", (long)index);
    if (index >= MAX_DEVICES) {
        return 2;
    }
    if (!listed("null_handle", index)) {
        *device = &devices[index];
    }
    return listed("handle_fail", index) ? 2 : 0;
}

#ifndef ORVEL_STUB_OMIT_MEMORY_INFO
int nvmlDeviceGetMemoryInfo(void* device, struct stub_memory* memory) {
    unsigned index = (unsigned)((char*)device - devices);
    unsigned slot = 0;
    if (mig_of(device, &index, &slot)) {
        char total[32], used[32];
        if (mig_field(index, slot, 5, total, sizeof total) != 1 || mig_field(index, slot, 6, used, sizeof used) != 1) {
            return 999;
        }
        memory->total = strtoull(total, NULL, 10);
        memory->used = strtoull(used, NULL, 10);
        memory->free = memory->total - memory->used;
        return 0;
    }
    unsigned long long totals[MAX_DEVICES];
    unsigned n = list_of("totals", totals, MAX_DEVICES);
    log_call("memory", (long)index);
    if (index >= n) {
        return 999;
    }
    memory->total = totals[index];
    memory->free = totals[index] / 2;
    memory->used = totals[index] - memory->free;
    {
        unsigned long long used[MAX_DEVICES];
        unsigned n_used = list_of("used", used, MAX_DEVICES);
        if (index < n_used) {
            memory->used = used[index];
            memory->free = totals[index] - used[index];
        }
    }
    return listed("memory_fail", index) ? 3 : 0;
}
#endif

/* nvmlPciInfo_t as nvmlDeviceGetPciInfo_v3 fills it. */
struct stub_pci_info {
    char bus_id_legacy[16];
    unsigned domain, bus, device, pci_device_id, pci_subsystem_id;
    char bus_id[32];
};

int nvmlDeviceGetPciInfo_v3(void* device, struct stub_pci_info* pci) {
    unsigned index = (unsigned)((char*)device - devices);
    log_call("pci", (long)index);
    memset(pci, 0, sizeof *pci);
    if (listed("pci_fail", index) || !item_of("bus_ids", index, pci->bus_id, sizeof pci->bus_id)) {
        return 999;
    }
    return 0;
}

int nvmlDeviceGetUUID(void* device, char* uuid, unsigned length) {
    unsigned index = (unsigned)((char*)device - devices);
    unsigned slot = 0;
    if (mig_of(device, &index, &slot)) {
        return mig_field(index, slot, 1, uuid, length) == 1 ? 0 : 999;
    }
    log_call("uuid", (long)index);
    return item_of("uuids", index, uuid, length) ? 0 : 999;
}

int nvmlDeviceGetMinorNumber(void* device, unsigned* minor) {
    unsigned index = (unsigned)((char*)device - devices);
    char buf[32];
    log_call("minor", (long)index);
    if (!item_of("minors", index, buf, sizeof buf)) {
        return 999;
    }
    *minor = (unsigned)strtoul(buf, NULL, 10);
    return 0;
}

#ifndef ORVEL_STUB_OMIT_MIG
/* NVML_ERROR_NOT_FOUND, NVML_ERROR_INVALID_ARGUMENT */
#define STUB_NOT_FOUND 6
#define STUB_INVALID_ARGUMENT 2

/* nvmlDeviceAddressingMode_t, at version 1: its size with the version in the top byte. */
struct stub_addressing_mode {
    unsigned version;
    unsigned value;
};
#define STUB_ADDRESSING_MODE_V1 (sizeof(struct stub_addressing_mode) | (1u << 24))

int nvmlDeviceGetAddressingMode(void* device, struct stub_addressing_mode* mode) {
    unsigned index = (unsigned)((char*)device - devices);
    char buf[32];
    log_call("addressing", (long)index);
    if (mode->version != STUB_ADDRESSING_MODE_V1) {
        return 25; /* NVML_ERROR_ARGUMENT_VERSION_MISMATCH */
    }
    if (!item_of("addressing", index, buf, sizeof buf) || buf[0] == '-') {
        return 3; /* NVML_ERROR_NOT_SUPPORTED */
    }
    mode->value = (unsigned)strtoul(buf, NULL, 10);
    return 0;
}

int nvmlDeviceGetMigMode(void* device, unsigned* current, unsigned* pending) {
    unsigned index = (unsigned)((char*)device - devices);
    char buf[32];
    log_call("mig_mode", (long)index);
    if (!item_of("mig_modes", index, buf, sizeof buf) || buf[0] == '-') {
        return 999;
    }
    char* end = NULL;
    *current = (unsigned)strtoul(buf, &end, 10);
    *pending = *end == ':' ? (unsigned)strtoul(end + 1, NULL, 10) : *current;
    return 0;
}

int nvmlDeviceGetMaxMigDeviceCount(void* device, unsigned* count) {
    unsigned index = (unsigned)((char*)device - devices);
    char buf[32];
    log_call("mig_slots", (long)index);
    if (!item_of("mig_slots", index, buf, sizeof buf)) {
        return 999;
    }
    *count = (unsigned)strtoul(buf, NULL, 10);
    return 0;
}

int nvmlDeviceGetMigDeviceHandleByIndex(void* device, unsigned slot, void** mig) {
    unsigned index = (unsigned)((char*)device - devices);
    char buf[64];
    snprintf(buf, sizeof buf, "mig %u/%u", index, slot);
    log_call(buf, -1);
    /* Past the device's slot count the library refuses the index itself. */
    if (!item_of("mig_slots", index, buf, sizeof buf) || slot >= strtoul(buf, NULL, 10)) {
        return STUB_INVALID_ARGUMENT;
    }
    if (index >= MAX_DEVICES || slot >= MAX_MIG_SLOTS) {
        return STUB_NOT_FOUND;
    }
    int found = mig_field(index, slot, 1, buf, sizeof buf);
    if (found == 0) {
        return STUB_NOT_FOUND;
    }
    if (found == 1 && strcmp(buf, "!") == 0) {
        return 999;
    }
    *mig = &mig_devices[index][slot];
    return 0;
}

static int mig_number(void* device, unsigned field, unsigned* out) {
    unsigned index = 0, slot = 0;
    char buf[32];
    if (!mig_of(device, &index, &slot)) {
        return 3; /* NVML_ERROR_NOT_SUPPORTED on a whole GPU */
    }
    if (mig_field(index, slot, field, buf, sizeof buf) != 1) {
        return 999;
    }
    *out = (unsigned)strtoul(buf, NULL, 10);
    return 0;
}

int nvmlDeviceGetGpuInstanceId(void* device, unsigned* id) { return mig_number(device, 2, id); }

int nvmlDeviceGetComputeInstanceId(void* device, unsigned* id) { return mig_number(device, 3, id); }
#endif

int nvmlDeviceGetName(void* device, char* name, unsigned length) {
    unsigned index = 0, slot = 0;
    char profile[64];
    if (!mig_of(device, &index, &slot)) {
        index = (unsigned)((char*)device - devices);
        if (!item_of("names", index, name, length)) {
            snprintf(name, length, "NVIDIA H100 80GB HBM3");
        }
        return 0;
    }
    if (mig_field(index, slot, 4, profile, sizeof profile) != 1) {
        return 999;
    }
    snprintf(name, length, "NVIDIA H100 80GB HBM3 MIG %s", profile);
    return 0;
}

int nvmlDeviceGetCudaComputeCapability(void* device, int* major, int* minor) {
    unsigned index = (unsigned)((char*)device - devices);
    char buf[32];
    log_call("capability", (long)index);
    if (!item_of("ccs", index, buf, sizeof buf) || strchr(buf, '.') == NULL) {
        return 999;
    }
    *major = atoi(buf);
    *minor = atoi(strchr(buf, '.') + 1);
    return 0;
}

int nvmlDeviceGetArchitecture(void* device, unsigned* architecture) {
    unsigned index = (unsigned)((char*)device - devices);
    char buf[32];
    log_call("architecture", (long)index);
    if (!item_of("archs", index, buf, sizeof buf)) {
        return 999;
    }
    *architecture = (unsigned)strtoul(buf, NULL, 0);
    return 0;
}

int nvmlSystemGetDriverVersion(char* version, unsigned length) {
    char buf[128];
    log_call("driver_version", -1);
    if (setting("driver_version", buf, sizeof buf) == NULL) {
        return 999;
    }
    snprintf(version, length, "%s", buf);
    return 0;
}

int nvmlSystemGetCudaDriverVersion_v2(int* version) {
    char buf[32];
    log_call("cuda_version", -1);
    if (setting("cuda_version", buf, sizeof buf) == NULL) {
        return 999;
    }
    *version = atoi(buf);
    return 0;
}
