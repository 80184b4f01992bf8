/* An LD_PRELOAD stand-in for read(2) that fails with EIO once a file's offset is past
 * its start, so that a small file's first read returns all of it and the next read
 * fails: a read error after bytes were read.
 *
 * ORVEL_FAIL_READ_UNDER holds path prefixes separated by colons; only files whose
 * /proc/self/fd link starts with one of them fail. Every other read (the interpreter's
 * own, pipes, files elsewhere) is the real call, untouched. Unset or empty: no failure.
 *
 * Build: cc -shared -fPIC -o fail_read_past_start.so fail_read_past_start.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*read_fn)(int, void *, size_t);

static int under_a_prefix(const char *path, const char *prefixes) {
    while (*prefixes != '\0') {
        const char *end = strchr(prefixes, ':');
        size_t length = end != NULL ? (size_t)(end - prefixes) : strlen(prefixes);
        if (length > 0 && strncmp(path, prefixes, length) == 0) {
            return 1;
        }
        prefixes += length + (end != NULL);
    }
    return 0;
}

/* Leaves errno alone: lseek and readlink set it only when they fail. */
static int should_fail(int fd) {
    const char *prefixes = getenv("ORVEL_FAIL_READ_UNDER");
    if (prefixes == NULL || *prefixes == '\0') {
        return 0;
    }
    int saved = errno;
    off_t offset = lseek(fd, 0, SEEK_CUR);
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = offset > 0 ? readlink(link, target, sizeof target - 1) : -1;
    errno = saved;
    if (length < 0) {
        return 0;
    }
    target[length] = '\0';
    return under_a_prefix(target, prefixes);
}

ssize_t read(int fd, void *buffer, size_t count) {
    if (should_fail(fd)) {
        errno = EIO;
        return -1;
    }
    read_fn real = (read_fn)dlsym(RTLD_NEXT, "read");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, buffer, count);
}

/* What read becomes in code built with _FORTIFY_SOURCE. */
ssize_t __read_chk(int fd, void *buffer, size_t count, size_t buffer_size) {
    (void)buffer_size;
    return read(fd, buffer, count);
}
