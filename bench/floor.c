/* The kernel floor of one probe: the system calls that gathering the facts cannot
 * avoid, with as little user-space work around them as possible.
 *
 *   floor ITERATIONS     prints the mean nanoseconds per iteration
 *
 * One iteration: sysinfo; /proc/cpuinfo opened, read to its end and closed; the DRM
 * class directory listed; for every card entry its device/vendor and device/device
 * read (and an AMD card's mem_info_vram_total). */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

static char buffer[1 << 16];

/* Bytes read, so that no read can be optimised away. */
static size_t read_all(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t total = 0;
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        total += (size_t)got;
    }
    close(fd);
    return total;
}

static int is_card(const char* name) {
    if (strncmp(name, "card", 4) != 0 || name[4] == '\0') {
        return 0;
    }
    for (const char* c = name + 4; *c; ++c) {
        if (*c < '0' || *c > '9') {
            return 0;
        }
    }
    return 1;
}

static size_t one_probe(void) {
    struct sysinfo info;
    size_t sink = sysinfo(&info) == 0 ? (size_t)info.totalram * info.mem_unit : 0;
    sink += read_all("/proc/cpuinfo");
    DIR* drm = opendir("/sys/class/drm");
    if (drm == NULL) {
        return sink;
    }
    char path[512];
    const struct dirent* entry;
    while ((entry = readdir(drm)) != NULL) {
        if (!is_card(entry->d_name)) {
            continue;
        }
        snprintf(path, sizeof path, "/sys/class/drm/%s/device/vendor", entry->d_name);
        size_t got = read_all(path);
        sink += got;
        int amd = got > 0 && strncmp(buffer, "0x1002", 6) == 0;
        snprintf(path, sizeof path, "/sys/class/drm/%s/device/device", entry->d_name);
        sink += read_all(path);
        if (amd) {
            snprintf(path, sizeof path, "/sys/class/drm/%s/device/mem_info_vram_total", entry->d_name);
            sink += read_all(path);
        }
    }
    closedir(drm);
    return sink;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s ITERATIONS\n", argv[0]);
        return 2;
    }
    const long iterations = strtol(argv[1], NULL, 10);
    if (iterations <= 0) {
        fprintf(stderr, "floor: ITERATIONS must be a positive number\n");
        return 2;
    }
    size_t sink = 0;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < iterations; ++i) {
        sink += one_probe();
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double ns = (double)(end.tv_sec - start.tv_sec) * 1e9 + (double)(end.tv_nsec - start.tv_nsec);
    printf("%.1f %zu\n", ns / (double)iterations, sink);
    return 0;
}
