/* The kernel floor of one probe: the system calls that gathering the facts cannot
 * avoid, with as little user-space work around them as possible.
 *
 *   floor ITERATIONS             prints the mean nanoseconds per iteration
 *   floor ITERATIONS --limits [FILE...]
 *                                the same for the probe with the process's limits
 *   floor ITERATIONS --cards DIR the same for the card inventory of the DRM class
 *                                directory DIR
 *   floor ITERATIONS --devices DIR DEV
 *                                the same for the devices a process can be given: the
 *                                inventory and which of its nodes under DEV this process
 *                                may open
 *   floor ITERATIONS --host-cards ROOT
 *                                the same for the inventory of a host's sysfs tree
 *                                (tests/fixtures/hosts): ROOT/class/drm, ROOT/module,
 *                                ROOT/bus/pci/drivers/nvidia, ROOT/proc/driver/nvidia/gpus,
 *                                and a management library that is not there
 *   floor ITERATIONS --driver-cards ROOT LIBRARY
 *                                the same for the inventory of a node whose GPUs NVIDIA's
 *                                driver has bound without DRM cards: ROOT/sys/class/drm,
 *                                ROOT/sys/bus/pci/drivers/nvidia, ROOT/driver/nvidia/gpus,
 *                                and the management library LIBRARY
 *
 * One iteration: sysinfo; /proc/cpuinfo opened, read to its end and closed; the DRM
 * class directory listed; for every card entry its device/vendor and device/device
 * read (and an AMD card's mem_info_vram_total); then NVIDIA's driver list
 * (/sys/bus/pci/drivers/nvidia) opened, which fails where the driver is not loaded, and
 * listed where it is, and WSL's /dev/dxg looked for (a failed stat elsewhere). With --limits also what the view under
 * limits must ask the kernel, as it asks it: the affinity mask (room for 8,192 CPUs),
 * /proc/self/cgroup and /proc/self/mountinfo read to their end, the accel class listed,
 * and each FILE (the
 * limit files of the walk, the cards' dev files) in one read; every one of them opened
 * without blocking and checked to be a regular file. With --cards one iteration is what
 * the inventory asks of the kernel, and nothing else: DIR listed, each card entry's
 * status, its vendor, device and (AMD) memory and GTT files, read as the view reads a file
 * (and an AMD card's uma/, board_info and mem_info_vram_vendor looked for), its
 * device and driver links read, and its device's drm directory listed for the render
 * node; then NVIDIA's driver list opened, as for the probe. With --devices also, for each
 * card, its primary node and its render node judged as the devices' list judges them (the
 * sysfs dev file read, the node's status, access for the effective ids), an AMD card's
 * render node as ROCm opens it, and with an AMD card the KFD topology listed. With --driver-cards the
 * driver list is read as the inventory reads it (each bus id entry checked to be a link
 * to a directory, its vendor, device and driver read, the driver's information file of
 * the GPU read) and the management library loaded, asked for every device what the
 * inventory asks (memory, bus id, uuid, minor, MIG mode; in MIG mode each slot's MIG
 * device, its uuid, instance ids, name and memory; the GPU's name, compute capability
 * and architecture, the driver's and CUDA's versions) and unloaded: the same calls.
 * Every inventory also reads where each card sits, as it does: its device link resolved,
 * the function's numa_node, local_cpulist and four link files, the greatest link of each
 * bridge above it, and its driver's module version (an AMD card's KFD topology listed). */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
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
    /* The NPUs of the accel class, listed beside the cards. */
    DIR* accel = opendir("/sys/class/accel");
    if (accel != NULL) {
        while (readdir(accel) != NULL) {
            ++sink;
        }
        closedir(accel);
    }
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

/* A PCI address's shape, "0000:01:00.0": two colons and a dot. */
static int is_pci_address(const char* name) {
    const char* first = strchr(name, ':');
    return first != NULL && strchr(first + 1, ':') != NULL && strchr(name, '.') != NULL;
}

/* Where the function `link` leads to sits, as the inventory reads it. */
static size_t placement(const char* link) {
    char* resolved = realpath(link, NULL);
    if (resolved == NULL) {
        return 0;
    }
    size_t sink = 0;
    char path[4096];
    char* slash = strrchr(resolved, '/');
    while (slash != NULL && !is_pci_address(slash + 1)) {
        *slash = '\0';
        slash = strrchr(resolved, '/');
    }
    if (slash != NULL) {
        static const char* const own[] = {"numa_node", "local_cpulist", "current_link_speed", "current_link_width",
                                          "max_link_speed", "max_link_width"};
        for (size_t i = 0; i < sizeof own / sizeof own[0]; ++i) {
            snprintf(path, sizeof path, "%s/%s", resolved, own[i]);
            sink += read_view_file(path, 1);
        }
        *slash = '\0';
        for (slash = strrchr(resolved, '/'); slash != NULL && is_pci_address(slash + 1); slash = strrchr(resolved, '/')) {
            snprintf(path, sizeof path, "%s/max_link_speed", resolved);
            sink += read_view_file(path, 1);
            snprintf(path, sizeof path, "%s/max_link_width", resolved);
            sink += read_view_file(path, 1);
            *slash = '\0';
        }
    }
    free(resolved);
    return sink;
}

/* The version of the module a driver link names, under `modules`. */
static size_t module_version(const char* driver_link, const char* modules) {
    char target[4096], path[8192];
    const ssize_t got = readlink(driver_link, target, sizeof target - 1);
    if (got <= 0) {
        return 0;
    }
    target[got] = '\0';
    const char* name = strrchr(target, '/');
    snprintf(path, sizeof path, "%s/%s/version", modules, name != NULL ? name + 1 : target);
    return read_view_file(path, 1);
}

/* The KFD topology's nodes, each node's properties read. */
static size_t kfd_nodes(const char* dir) {
    DIR* nodes = opendir(dir);
    if (nodes == NULL) {
        return 0;
    }
    size_t sink = 0;
    char path[4096];
    const struct dirent* node;
    while ((node = readdir(nodes)) != NULL) {
        if (node->d_name[0] < '0' || node->d_name[0] > '9') {
            continue;
        }
        snprintf(path, sizeof path, "%s/%s/properties", dir, node->d_name);
        sink += read_view_file(path, 0);
    }
    closedir(nodes);
    return sink;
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

/* The GPUs under NVIDIA's driver list at `root`, read as the inventory reads them. */
static size_t driver_gpus(const char* root) {
    char dir[2048], path[8192];
    snprintf(dir, sizeof dir, "%s/sys/bus/pci/drivers/nvidia", root);
    DIR* list = opendir(dir);
    if (list == NULL) {
        return 0;
    }
    size_t sink = 0;
    const struct dirent* entry;
    while ((entry = readdir(list)) != NULL) {
        if (strchr(entry->d_name, ':') == NULL) {
            continue;
        }
        struct stat info;
        snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
        if (lstat(path, &info) != 0 || !S_ISLNK(info.st_mode) || stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) {
            continue;
        }
        snprintf(path, sizeof path, "%s/%s/vendor", dir, entry->d_name);
        sink += read_view_file(path, 1);
        snprintf(path, sizeof path, "%s/%s/device", dir, entry->d_name);
        sink += read_view_file(path, 1);
        snprintf(path, sizeof path, "%s/driver/nvidia/gpus/%s/information", root, entry->d_name);
        sink += read_view_file(path, 0);
        snprintf(path, sizeof path, "%s/%s/driver", dir, entry->d_name);
        sink += read_link(path);
        sink += module_version(path, "/sys/module");
        snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
        sink += placement(path);
    }
    closedir(list);
    return sink;
}

typedef int (*nvml_plain)(void);
typedef int (*nvml_count)(unsigned*);
typedef int (*nvml_handle)(unsigned, void**);
typedef int (*nvml_of)(void*, void*);
typedef int (*nvml_number)(void*, unsigned*);
typedef int (*nvml_text)(void*, char*, unsigned);
typedef int (*nvml_mode)(void*, unsigned*, unsigned*);
typedef int (*nvml_slot)(void*, unsigned, void**);

/* The management library's answers for every device, as the inventory asks for them. */
static size_t nvml_devices(const char* library) {
    void* nvml = dlopen(library, RTLD_LAZY);
    if (nvml == NULL) {
        return 0;
    }
    const nvml_plain init = (nvml_plain)dlsym(nvml, "nvmlInit_v2");
    const nvml_plain shutdown = (nvml_plain)dlsym(nvml, "nvmlShutdown");
    const nvml_count count = (nvml_count)dlsym(nvml, "nvmlDeviceGetCount_v2");
    const nvml_handle handle = (nvml_handle)dlsym(nvml, "nvmlDeviceGetHandleByIndex_v2");
    const nvml_of memory = (nvml_of)dlsym(nvml, "nvmlDeviceGetMemoryInfo");
    const nvml_of pci = (nvml_of)dlsym(nvml, "nvmlDeviceGetPciInfo_v3");
    const nvml_text uuid = (nvml_text)dlsym(nvml, "nvmlDeviceGetUUID");
    const nvml_number minor = (nvml_number)dlsym(nvml, "nvmlDeviceGetMinorNumber");
    const nvml_mode mig_mode = (nvml_mode)dlsym(nvml, "nvmlDeviceGetMigMode");
    const nvml_number max_count = (nvml_number)dlsym(nvml, "nvmlDeviceGetMaxMigDeviceCount");
    const nvml_slot mig_handle = (nvml_slot)dlsym(nvml, "nvmlDeviceGetMigDeviceHandleByIndex");
    const nvml_number gpu_instance = (nvml_number)dlsym(nvml, "nvmlDeviceGetGpuInstanceId");
    const nvml_number compute_instance = (nvml_number)dlsym(nvml, "nvmlDeviceGetComputeInstanceId");
    const nvml_text name = (nvml_text)dlsym(nvml, "nvmlDeviceGetName");
    const nvml_mode capability = (nvml_mode)dlsym(nvml, "nvmlDeviceGetCudaComputeCapability");
    const nvml_number architecture = (nvml_number)dlsym(nvml, "nvmlDeviceGetArchitecture");
    typedef int (*nvml_version)(char*, unsigned);
    typedef int (*nvml_int)(int*);
    const nvml_version driver_version = (nvml_version)dlsym(nvml, "nvmlSystemGetDriverVersion");
    const nvml_int cuda_version = (nvml_int)dlsym(nvml, "nvmlSystemGetCudaDriverVersion_v2");
    size_t sink = 0;
    unsigned devices = 0;
    if (init && shutdown && count && handle && memory && pci && uuid && minor && mig_mode && max_count &&
        mig_handle && gpu_instance && compute_instance && name && init() == 0) {
        char version[80];
        int cuda = 0;
        sink += driver_version != NULL && driver_version(version, sizeof version) == 0;
        sink += cuda_version != NULL && cuda_version(&cuda) == 0;
        if (count(&devices) == 0) {
            for (unsigned i = 0; i < devices; ++i) {
                void* device = NULL;
                unsigned long long sizes[3];
                char text[96];
                unsigned number = 0, current = 0, pending = 0, slots = 0;
                union {
                    char bytes[128];
                    unsigned align;
                } info;
                if (handle(i, &device) != 0) {
                    continue;
                }
                sink += memory(device, sizes) == 0;
                sink += pci(device, &info) == 0;
                sink += uuid(device, text, sizeof text) == 0;
                sink += minor(device, &number) == 0;
                sink += name(device, text, sizeof text) == 0;
                sink += capability != NULL && capability(device, (unsigned*)&current, (unsigned*)&pending) == 0;
                sink += architecture != NULL && architecture(device, &number) == 0;
                if (mig_mode(device, &current, &pending) != 0 || current != 1 || max_count(device, &slots) != 0) {
                    continue;
                }
                for (unsigned slot = 0; slot < slots && slot < 64; ++slot) {
                    void* mig = NULL;
                    if (mig_handle(device, slot, &mig) != 0) {
                        continue;
                    }
                    sink += uuid(mig, text, sizeof text) == 0;
                    sink += gpu_instance(mig, &number) == 0;
                    sink += compute_instance(mig, &number) == 0;
                    sink += name(mig, text, sizeof text) == 0;
                    sink += memory(mig, sizes) == 0;
                }
            }
        }
        shutdown();
    }
    dlclose(nvml);
    return sink;
}

/* A device node of DEV that this process may read and write, asked as the judgement of
   which devices a process may use asks: its sysfs numbers read (when given), its status,
   then access for the effective ids. */
static size_t node_open(const char* dev_file, const char* dev, const char* node) {
    char path[4096];
    size_t sink = dev_file != NULL ? read_view_file(dev_file, 1) : 1;
    if (sink == 0) {
        return 0;
    }
    snprintf(path, sizeof path, "%s/dri/%s", dev, node);
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISCHR(info.st_mode)) {
        return sink;
    }
    return sink + (faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS) == 0);
}

/* With DEV, what the devices' list adds for a card: its primary node, else its render
   node, judged; an AMD card's render node as ROCm opens it. */
static size_t card_access(const char* dir, const char* card, const char* render, int amd, const char* dev) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s/dev", dir, card);
    size_t sink = node_open(path, dev, card);
    if (render[0] != '\0') {
        snprintf(path, sizeof path, "%s/%s/device/drm/%s/dev", dir, card, render);
        sink += node_open(path, dev, render);
        if (amd) {
            sink += node_open(NULL, dev, render);
        }
    }
    return sink;
}

/* WSL's GPU node looked for: one failed stat on any other host. */
static size_t dxg_node(void) {
    struct stat info;
    return stat("/dev/dxg", &info) == 0;
}

/* amdgpu's GTT files read and the memory kind's three statements looked for. */
static size_t amd_memory(const char* dir, const char* card) {
    char path[4096];
    size_t sink = 0;
    for (const char* const* name = (const char* const[]){"mem_info_gtt_total", "mem_info_gtt_used", NULL}; *name;
         ++name) {
        snprintf(path, sizeof path, "%s/%s/device/%s", dir, card, *name);
        sink += read_view_file(path, 1);
    }
    for (const char* const* name = (const char* const[]){"uma", "board_info", "mem_info_vram_vendor", NULL}; *name;
         ++name) {
        struct stat info;
        snprintf(path, sizeof path, "%s/%s/device/%s", dir, card, *name);
        sink += lstat(path, &info) == 0;
    }
    return sink;
}

static size_t inventory(const char* dir, const char* dev, const char* modules, const char* kfd) {
    DIR* drm = opendir(dir);
    if (drm == NULL) {
        return 0;
    }
    size_t sink = 0;
    int any_amd = 0;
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
        char render[256] = "";
        DIR* nodes = opendir(path);
        if (nodes != NULL) {
            const struct dirent* node;
            while ((node = readdir(nodes)) != NULL) {
                if (strncmp(node->d_name, "renderD", 7) == 0) {
                    snprintf(render, sizeof render, "%s", node->d_name);
                    ++sink;
                    break;
                }
            }
            closedir(nodes);
        }
        if (amd) {
            snprintf(path, sizeof path, "%s/%s/device/mem_info_vram_used", dir, entry->d_name);
            sink += read_view_file(path, 1);
            sink += amd_memory(dir, entry->d_name);
        }
        if (dev != NULL) {
            sink += card_access(dir, entry->d_name, render, amd, dev);
            any_amd = any_amd || amd;
        }
        snprintf(path, sizeof path, "%s/%s/device", dir, entry->d_name);
        sink += placement(path);
        snprintf(path, sizeof path, "%s/%s/device/driver", dir, entry->d_name);
        sink += module_version(path, modules);
        if (amd) {
            snprintf(path, sizeof path, "%s/%s/device/product_name", dir, entry->d_name);
            sink += read_view_file(path, 1);
            any_amd = 1;
        }
    }
    closedir(drm);
    if (any_amd) {
        sink += kfd_nodes(kfd);
        if (dev != NULL) {
            /* ROCm's numbering: the KFD topology's nodes listed again by the judgement. */
            DIR* nodes = opendir(kfd);
            if (nodes != NULL) {
                while (readdir(nodes) != NULL) {
                    ++sink;
                }
                closedir(nodes);
            }
        }
    }
    return sink + nvidia_driver_list() + dxg_node();
}

/* A host's tree as the inventory reads it: the DRM scan and where each card sits, the
   driver's list, each NVIDIA card's information file, and a library that is not there. */
static size_t host_inventory(const char* root) {
    char drm[4096], modules[4096], kfd[4096], list[4096], path[8192];
    snprintf(drm, sizeof drm, "%s/class/drm", root);
    snprintf(modules, sizeof modules, "%s/module", root);
    snprintf(kfd, sizeof kfd, "%s/class/kfd/kfd/topology/nodes", root);
    snprintf(list, sizeof list, "%s/bus/pci/drivers/nvidia", root);
    size_t sink = inventory(drm, NULL, modules, kfd);
    DIR* nvidia = opendir(list);
    if (nvidia != NULL) {
        const struct dirent* entry;
        while ((entry = readdir(nvidia)) != NULL) {
            if (!is_pci_address(entry->d_name)) {
                continue;
            }
            /* Each GPU the DRM scan lists: its information file. */
            snprintf(path, sizeof path, "%s/proc/driver/nvidia/gpus/%s/information", root, entry->d_name);
            sink += read_view_file(path, 0);
        }
        closedir(nvidia);
    }
    snprintf(path, sizeof path, "%s/no-library.so", root);
    void* library = dlopen(path, RTLD_LAZY);
    if (library != NULL) {
        dlclose(library);
    }
    return sink;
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
    return sink + nvidia_driver_list() + dxg_node();
}

int main(int argc, char** argv) {
    const int limits = argc >= 3 && strcmp(argv[2], "--limits") == 0;
    const int cards = argc == 4 && strcmp(argv[2], "--cards") == 0;
    const int devices = argc == 5 && strcmp(argv[2], "--devices") == 0;
    const int driver_cards = argc == 5 && strcmp(argv[2], "--driver-cards") == 0;
    const int host_cards = argc == 4 && strcmp(argv[2], "--host-cards") == 0;
    char drm_dir[4096];
    if (driver_cards) {
        snprintf(drm_dir, sizeof drm_dir, "%s/sys/class/drm", argv[3]);
    }
    if (argc != 2 && !limits && !cards && !devices && !driver_cards && !host_cards) {
        fprintf(stderr,
                "usage: %s ITERATIONS [--limits [FILE...] | --cards DIR | --devices DIR DEV | --host-cards ROOT | "
                "--driver-cards ROOT LIBRARY]\n",
                argv[0]);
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
        if (cards || devices) {
            sink += inventory(argv[3], devices ? argv[4] : NULL, "/sys/module", "/sys/class/kfd/kfd/topology/nodes");
            continue;
        }
        if (host_cards) {
            sink += host_inventory(argv[3]);
            continue;
        }
        if (driver_cards) {
            /* The DRM scan's part (its own look at /sys/bus/pci/drivers/nvidia included, a
               failed open outside a namespace), then the driver's GPUs and the library. */
            sink += inventory(drm_dir, NULL, "/sys/module", "/sys/class/kfd/kfd/topology/nodes") + driver_gpus(argv[3]) +
                    nvml_devices(argv[4]);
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
