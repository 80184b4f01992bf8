/* Whether a liborvel takes each record's size that a caller of a release passes: the
   library at PATH, loaded by dlopen, is called once per NAME=SIZE with that record at
   that size (arrays of no entries, optional outputs left out); a call refused with
   ORVEL_E_ARGUMENT prints its message. Exits 1 when one was refused, 2 on a record it
   has no call for or a library it cannot load.
     abi_sizes PATH NAME=SIZE... */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <orvel/orvel.h>

static void *library;

static void *call_named(const char *name) {
    void *found = dlsym(library, name);
    if (found == NULL) {
        fprintf(stderr, "abi_sizes: the library has no %s\n", name);
        exit(2);
    }
    return found;
}

#define CALL(name) ((__typeof__(&name))call_named(#name))

/* Room for any record of any layout; aligned as the records are. */
static union {
    unsigned char bytes[1 << 16];
    long double align;
} out;

static orvel_status try_size(const char *record, size_t size) {
    orvel_facts facts;
    size_t count = 0, devices = 0;
    memset(&facts, 0, sizeof facts);
    if (size > sizeof out.bytes) return ORVEL_E_ARGUMENT;
    if (strcmp(record, "orvel_facts") == 0) return CALL(orvel_read_facts)("{}", 2, (orvel_facts *)out.bytes, size);
    if (strcmp(record, "orvel_classification") == 0)
        return CALL(orvel_classify)(&facts, sizeof facts, (orvel_classification *)out.bytes, size);
    if (strcmp(record, "orvel_step") == 0)
        return CALL(orvel_explain)(&facts, sizeof facts, (orvel_step *)out.bytes, size, 0, &count);
    if (strcmp(record, "orvel_limits") == 0) return CALL(orvel_read_limits)((orvel_limits *)out.bytes, size);
    if (strcmp(record, "orvel_within_limits") == 0)
        return CALL(orvel_detect_within_limits)((orvel_within_limits *)out.bytes, size, NULL, NULL, sizeof facts, NULL,
                                                sizeof(orvel_limits));
    if (strcmp(record, "orvel_card") == 0) return CALL(orvel_cards)(NULL, size, 0, &count);
    if (strcmp(record, "orvel_mig_device") == 0)
        return CALL(orvel_inventory)(NULL, sizeof(orvel_card), 0, &count, NULL, size, 0, &devices);
    fprintf(stderr, "abi_sizes: no call to try a %s with: add one\n", record);
    exit(2);
}

int main(int argc, char **argv) {
    int refused = 0, i;
    library = argc > 1 ? dlopen(argv[1], RTLD_NOW) : NULL;
    if (library == NULL) {
        fprintf(stderr, "abi_sizes: %s\n", argc > 1 ? dlerror() : "usage: abi_sizes PATH NAME=SIZE...");
        return 2;
    }
    for (i = 2; i < argc; ++i) {
        char *equals = strchr(argv[i], '=');
        char message[512];
        if (equals == NULL) return 2;
        *equals = '\0';
        if (try_size(argv[i], strtoul(equals + 1, NULL, 10)) == ORVEL_E_ARGUMENT) {
            CALL(orvel_last_error)(message, sizeof message);
            printf("  %s of %s bytes is refused: %s\n", argv[i], equals + 1, message);
            refused = 1;
        }
    }
    return refused;
}
