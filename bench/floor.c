/* The kernel floor of one probe: the system calls that gathering the facts cannot
 * avoid, with as little user-space work around them as possible.
 *
 *   floor ITERATIONS             prints the mean nanoseconds per iteration
 *   floor ITERATIONS --limits [FILE...]
 *                                the same for the probe with the process's limits
 *   floor ITERATIONS --cards DIR the same for the card inventory of the DRM class
 *                                directory DIR
 *
 * One iteration: sysinfo; /proc/cpuinfo opened, read to its end and closed; the DRM
 * class directory listed; for every card entry its device/vendor and device/device
 * read (and an AMD card's mem_info_vram_total); then NVIDIA's driver list
 * (/sys/bus/pci/drivers/nvidia) opened, which fails where the driver is not loaded, and
 * listed where it is. With --limits also what the view under
 * limits must ask the kernel, as it asks it: the affinity mask (room for 8,192 CPUs),
 * /proc/self/cgroup and /proc/self/mountinfo read to their end, and each FILE (the
 * limit files of the walk, the cards' dev files) in one read; every one of them opened
 * without blocking and checked to be a regular file. With --cards one iteration is what
 * the inventory asks of the kernel, and nothing else: DIR listed, each card entry's
 * status, its vendor, device and (AMD) memory files, read as the view reads a file, its
 * device and driver links read, and its device's drm directory listed for the render
 * node; then NVIDIA's driver list opened, as for the probe. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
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

/* As the view opens a file: without blocking, a regular file only; to its end, or in
 * one read when `one_read`. */
static size_t read_view_file(const char* path, int one_read) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return 0;
    }
    struct stat info;
    size_t total = 0;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) {
            total += (size_t)got;
            if (one_read) {
                break;
            }
        }
    }
    close(fd);
    return total;
}

static size_t view_extra(char** files, int count) {
    static cpu_set_t* mask;
    const size_t size = CPU_ALLOC_SIZE(8192);
    if (mask == NULL) {
        mask = CPU_ALLOC(8192);
    }
    size_t sink = sched_getaffinity(0, size, mask) == 0 ? (size_t)CPU_COUNT_S(size, mask) : 0;
    sink += read_view_file("/proc/self/cgroup", 0);
    sink += read_view_file("/proc/self/mountinfo", 0);
    for (int i = 0; i < count; ++i) {
        sink += read_view_file(files[i], 1);
    }
    return sink;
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

static size_t read_link(const char* path) {
    char target[4096];
    const ssize_t got = readlink(path, target, sizeof target);
    return got > 0 ? (size_t)got : 0;
}

/* NVIDIA's driver list: its open fails where the driver is not loaded. */
static size_t nvidia_driver_list(void) {
    DIR* nvidia = opendir("/sys/bus/pci/drivers/nvidia");
    if (nvidia == NULL) {
        return 0;
    }
    size_t sink = 0;
    while (readdir(nvidia) != NULL) {
        ++sink;
    }
    closedir(nvidia);
    return sink;
}

static size_t inventory(const char* dir) {
    DIR* drm = opendir(dir);
    if (drm == NULL) {
        return 0;
    }
    size_t sink = 0;
    char path[4096];
    const struct dirent* entry;
    while ((entry = readdir(drm)) != NULL) {
        if (!is_card(entry->d_name)) {
            continue;
        }
        struct stat info;
        snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
        if (stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) {
            continue;
        }
        snprintf(path, sizeof path, "%s/%s/device/vendor", dir, entry->d_name);
        size_t got = read_view_file(path, 1);
        sink += got;
        const int amd = got > 0 && strncmp(buffer, "0x1002", 6) == 0;
        snprintf(path, sizeof path, "%s/%s/device/device", dir, entry->d_name);
        sink += read_view_file(path, 1);
        if (amd) {
            snprintf(path, sizeof path, "%s/%s/device/mem_info_vram_total", dir, entry->d_name);
            sink += read_view_file(path, 1);
        }
        snprintf(path, sizeof path, "%s/%s/device", dir, entry->d_name);
        sink += read_link(path);
        snprintf(path, sizeof path, "%s/%s/device/driver", dir, entry->d_name);
        sink += read_link(path);
        snprintf(path, sizeof path, "%s/%s/device/drm", dir, entry->d_name);
        DIR* nodes = opendir(path);
        if (nodes != NULL) {
            const struct dirent* node;
            while ((node = readdir(nodes)) != NULL) {
                if (strncmp(node->d_name, "renderD", 7) == 0) {
                    ++sink;
                    break;
                }
            }
            closedir(nodes);
        }
        if (amd) {
            snprintf(path, sizeof path, "%s/%s/device/mem_info_vram_used", dir, entry->d_name);
            sink += read_view_file(path, 1);
        }
    }
    closedir(drm);
    return sink + nvidia_driver_list();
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
    return sink + nvidia_driver_list();
}

int main(int argc, char** argv) {
    const int limits = argc >= 3 && strcmp(argv[2], "--limits") == 0;
    const int cards = argc == 4 && strcmp(argv[2], "--cards") == 0;
    if (argc != 2 && !limits && !cards) {
        fprintf(stderr, "usage: %s ITERATIONS [--limits [FILE...] | --cards DIR]\n", argv[0]);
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
        if (cards) {
            sink += inventory(argv[3]);
            continue;
        }
        sink += one_probe();
        if (limits) {
            sink += view_extra(argv + 3, argc - 3);
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double ns = (double)(end.tv_sec - start.tv_sec) * 1e9 + (double)(end.tv_nsec - start.tv_nsec);
    printf("%.1f %zu\n", ns / (double)iterations, sink);
    return 0;
}
