/* An LD_PRELOAD stand-in for sysinfo(2), so tests can make the memory query fail or
 * report totals this machine does not have.
 *
 * ORVEL_FAKE_SYSINFO selects the behaviour:
 *   unset or empty              the real call, untouched
 *   "fail"                      return -1 with errno EFAULT; the struct is left alone
 *   "totalram=N,mem_unit=M"     the real call, then totalram = N and mem_unit = M
 *                               (either may be left out); every other field stays real
 * A value this file cannot read makes the call fail with EINVAL, so a typo in a test
 * shows up as a failed query rather than as the real machine's numbers.
 *
 * Build: cc -shared -fPIC -o fake_sysinfo.so fake_sysinfo.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>

typedef int (*sysinfo_fn)(struct sysinfo *);

/* Reads "<name>=<decimal>" at *cursor, moving past it and a following comma. */
static int read_field(const char **cursor, const char *name, unsigned long long *out) {
    size_t length = strlen(name);
    if (strncmp(*cursor, name, length) != 0 || (*cursor)[length] != '=') {
        return 0;
    }
    const char *digits = *cursor + length + 1;
    char *end = NULL;
    errno = 0;
    unsigned long long value = strtoull(digits, &end, 10);
    if (end == digits || errno != 0 || (*end != ',' && *end != '\0')) {
        return -1;
    }
    *out = value;
    *cursor = *end == ',' ? end + 1 : end;
    return 1;
}

int sysinfo(struct sysinfo *info) {
    const char *mode = getenv("ORVEL_FAKE_SYSINFO");
    if (mode != NULL && strcmp(mode, "fail") == 0) {
        errno = EFAULT;
        return -1;
    }
    sysinfo_fn real = (sysinfo_fn)dlsym(RTLD_NEXT, "sysinfo");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    int rc = real(info);
    if (rc != 0 || mode == NULL || *mode == '\0') {
        return rc;
    }

    unsigned long long totalram = info->totalram;
    unsigned long long mem_unit = info->mem_unit;
    const char *cursor = mode;
    int found_total = read_field(&cursor, "totalram", &totalram);
    int found_unit = found_total < 0 ? -1 : read_field(&cursor, "mem_unit", &mem_unit);
    if (found_total < 0 || found_unit < 0 || *cursor != '\0' || mem_unit > 0xFFFFFFFFull) {
        errno = EINVAL;
        return -1;
    }
    info->totalram = (unsigned long)totalram;
    info->mem_unit = (unsigned int)mem_unit;
    return 0;
}
