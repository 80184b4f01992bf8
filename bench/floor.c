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
 *                                ROOT/class/kfd/kfd/topology/nodes, ROOT/bus/pci/drivers/nvidia,
 *                                ROOT/proc/driver/nvidia/gpus, and ROOT/no-library.so, a
 *                                management library that is not there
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
 * without blocking and checked to be a regular file.
 *
 * The inventory's modes make the inventory's own calls on their sources, and nothing
 * else: the DRM directory listed, each link entry's status (a card's or not); each
 * card's vendor and device, its device and driver links read once, its device's drm
 * directory listed for the render node; an AMD card's memory and GTT files and the
 * memory kind's statements (uma/, board_info, mem_info_vram_vendor) looked for; an Intel
 * card's lmem_total_bytes, after the dmem controller's capacity; an NVIDIA card's
 * information file. Then the driver's list: each bus id entry that no card is checked to
 * be a link to a directory and no virtual function (physfn), its vendor, device,
 * information file and driver link read. Where each card sits: its device link
 * resolved, the function's numa_node, local_cpulist and four link files, the greatest
 * link of each bridge above it, its driver's module version, an AMD card's
 * product_name. WSL's node looked for; with an NVIDIA GPU the management library loaded
 * and asked what the inventory asks (memory, and a GPU without a framebuffer its
 * addressing mode; bus id, uuid, minor, MIG mode; in MIG mode each slot's MIG device,
 * its uuid, instance ids, name and memory; the GPU's name, compute capability and
 * architecture, the driver's and CUDA's versions) and unloaded; with an AMD card the KFD
 * topology's nodes read; last sysinfo, whose installed memory bounds a unified card's
 * share. With --devices also, for each card, its primary node and its render node
 * judged as the devices' list judges them (the sysfs dev file read, the node's status,
 * access for the effective ids), an AMD card's render node as ROCm opens it, and with an
 * AMD card the KFD topology listed again. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

static char buffer[1 << 16];

/* The strings up to a NULL joined into `out` of `size`, cut short where they would not fit: a
   path made by copying its parts (snprintf would read its format each time). */
static char* join(char* out, size_t size, ...) {
    va_list parts;
    va_start(parts, size);
    size_t used = 0;
    for (const char* part = va_arg(parts, const char*); part != NULL; part = va_arg(parts, const char*)) {
        size_t length = strlen(part);
        if (length > size - 1 - used) {
            length = size - 1 - used;
        }
        memcpy(out + used, part, length);
        used += length;
    }
    va_end(parts);
    out[used] = '\0';
    return out;
}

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

/* A link's target into `target`, ended with a NUL; empty when it is no link. */
static size_t read_link(const char* path, char* target, size_t size) {
    const ssize_t got = readlink(path, target, size - 1);
    if (got <= 0) {
        target[0] = '\0';
        return 0;
    }
    target[got] = '\0';
    return (size_t)got;
}

static const char* base_of(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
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
            join(path, sizeof path, resolved, "/", own[i], NULL);
            sink += read_view_file(path, 1);
        }
        *slash = '\0';
        for (slash = strrchr(resolved, '/'); slash != NULL && is_pci_address(slash + 1); slash = strrchr(resolved, '/')) {
            join(path, sizeof path, resolved, "/max_link_speed", NULL);
            sink += read_view_file(path, 1);
            join(path, sizeof path, resolved, "/max_link_width", NULL);
            sink += read_view_file(path, 1);
            *slash = '\0';
        }
    }
    free(resolved);
    return sink;
}

/* The version of the module `driver` (its driver link's last component), under `modules`. */
static size_t module_version(const char* driver, const char* modules) {
    char path[8192];
    if (driver[0] == '\0') {
        return 0;
    }
    join(path, sizeof path, modules, "/", driver, "/version", NULL);
    return read_view_file(path, 1);
}

/* Where an inventory takes its files and its library from; `dev` set for the devices'
   judgement. */
struct sources {
    const char* drm;
    const char* driver_list;
    const char* gpus;
    const char* library;
    const char* modules;
    const char* kfd;
    const char* dev;
};

/* The bus ids of the NVIDIA cards the DRM scan found, which the driver's list skips. */
#define MAX_LISTED 64
struct listed {
    char bus_ids[MAX_LISTED][32];
    int count;
};

static int is_listed(const struct listed* listed, const char* bus_id) {
    for (int i = 0; i < listed->count; ++i) {
        if (strcmp(listed->bus_ids[i], bus_id) == 0) {
            return 1;
        }
    }
    return 0;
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
        join(path, sizeof path, dir, "/", node->d_name, "/properties", NULL);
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
    const nvml_of addressing = (nvml_of)dlsym(nvml, "nvmlDeviceGetAddressingMode");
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
                const int memory_status = memory(device, sizes);
                sink += memory_status == 0;
                if (memory_status == 3 && addressing != NULL) {
                    /* NOT_SUPPORTED: a GPU without a framebuffer, asked how it addresses the host's
                       memory (nvmlDeviceAddressingMode_t at version 1). */
                    struct {
                        unsigned version, value;
                    } mode = {(unsigned)sizeof mode | (1u << 24), 0};
                    sink += addressing(device, &mode) == 0;
                }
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
    join(path, sizeof path, dev, "/dri/", node, NULL);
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
    join(path, sizeof path, dir, "/", card, "/dev", NULL);
    size_t sink = node_open(path, dev, card);
    if (render[0] != '\0') {
        join(path, sizeof path, dir, "/", card, "/device/drm/", render, "/dev", NULL);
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

/* The GPUs of NVIDIA's driver list that no card is, read as the inventory reads them;
   `nvidia` set for one of NVIDIA's vendor. */
static size_t driver_gpus(const struct sources* s, const struct listed* listed, int* nvidia) {
    DIR* list = opendir(s->driver_list);
    if (list == NULL) {
        return 0;
    }
    size_t sink = 0;
    char path[8192], driver[4096];
    const struct dirent* entry;
    while ((entry = readdir(list)) != NULL) {
        const char* name = entry->d_name;
        if (!is_pci_address(name) || is_listed(listed, name) || (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)) {
            continue;
        }
        struct stat info;
        join(path, sizeof path, s->driver_list, "/", name, NULL);
        if (lstat(path, &info) != 0 || !S_ISLNK(info.st_mode) || stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) {
            continue;
        }
        join(path, sizeof path, s->driver_list, "/", name, "/physfn", NULL);
        if (lstat(path, &info) == 0) {
            continue;
        }
        join(path, sizeof path, s->driver_list, "/", name, "/vendor", NULL);
        const size_t got = read_view_file(path, 1);
        if (got == 0) {
            continue;
        }
        sink += got;
        *nvidia = *nvidia || strncmp(buffer, "0x10de", 6) == 0;
        join(path, sizeof path, s->driver_list, "/", name, "/device", NULL);
        sink += read_view_file(path, 1);
        join(path, sizeof path, s->gpus, "/", name, "/information", NULL);
        sink += read_view_file(path, 0);
        join(path, sizeof path, s->driver_list, "/", name, "/driver", NULL);
        sink += read_link(path, driver, sizeof driver);
        join(path, sizeof path, s->driver_list, "/", name, NULL);
        sink += placement(path);
        sink += module_version(base_of(driver), s->modules);
    }
    closedir(list);
    return sink;
}

/* amdgpu's GTT files read and, with a GTT or a carve-out, the memory kind's three
   statements looked for. */
static size_t amd_memory(const char* dir, const char* card, int vram) {
    char path[4096];
    join(path, sizeof path, dir, "/", card, "/device/mem_info_gtt_total", NULL);
    const size_t gtt = read_view_file(path, 1);
    size_t sink = gtt;
    if (gtt > 0) {
        join(path, sizeof path, dir, "/", card, "/device/mem_info_gtt_used", NULL);
        sink += read_view_file(path, 1);
    }
    if (gtt == 0 && !vram) {
        return sink;
    }
    for (const char* const* name = (const char* const[]){"uma", "board_info", "mem_info_vram_vendor", NULL}; *name;
         ++name) {
        struct stat info;
        join(path, sizeof path, dir, "/", card, "/device/", *name, NULL);
        sink += lstat(path, &info) == 0;
    }
    return sink;
}

/* i915's memory file, after the dmem controller's capacity (read once an inventory). */
static size_t intel_memory(const char* dir, const char* card, int* capacity_read) {
    char path[4096];
    size_t sink = 0;
    if (!*capacity_read) {
        sink += read_view_file("/sys/fs/cgroup/dmem.capacity", 0);
        *capacity_read = 1;
    }
    join(path, sizeof path, dir, "/", card, "/lmem_total_bytes", NULL);
    return sink + read_view_file(path, 1);
}

static size_t inventory(const struct sources* s) {
    size_t sink = 0;
    int any_amd = 0, any_nvidia = 0, capacity_read = 0;
    struct listed listed = {.count = 0};
    char path[4096], device[4096], driver[4096];
    DIR* drm = opendir(s->drm);
    const struct dirent* entry;
    while (drm != NULL && (entry = readdir(drm)) != NULL) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        int directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat info;
            join(path, sizeof path, s->drm, "/", name, NULL);
            directory = stat(path, &info) == 0 && S_ISDIR(info.st_mode);
        }
        if (!directory || !is_card(name)) {
            continue;
        }
        join(path, sizeof path, s->drm, "/", name, "/device/vendor", NULL);
        const size_t got = read_view_file(path, 1);
        sink += got;
        const int amd = got > 0 && strncmp(buffer, "0x1002", 6) == 0;
        const int nvidia = got > 0 && strncmp(buffer, "0x10de", 6) == 0;
        const int intel = got > 0 && strncmp(buffer, "0x8086", 6) == 0;
        join(path, sizeof path, s->drm, "/", name, "/device/device", NULL);
        sink += read_view_file(path, 1);
        if (got == 0) {
            continue;
        }
        size_t vram = 0;
        if (amd) {
            join(path, sizeof path, s->drm, "/", name, "/device/mem_info_vram_total", NULL);
            vram = read_view_file(path, 1);
            sink += vram;
        }
        join(path, sizeof path, s->drm, "/", name, "/device", NULL);
        sink += read_link(path, device, sizeof device);
        join(path, sizeof path, s->drm, "/", name, "/device/driver", NULL);
        sink += read_link(path, driver, sizeof driver);
        join(path, sizeof path, s->drm, "/", name, "/device/drm", NULL);
        char render[256] = "";
        DIR* nodes = opendir(path);
        if (nodes != NULL) {
            const struct dirent* node;
            while ((node = readdir(nodes)) != NULL) {
                if (strncmp(node->d_name, "renderD", 7) == 0) {
                    join(render, sizeof render, node->d_name, NULL);
                    ++sink;
                    break;
                }
            }
            closedir(nodes);
        }
        if (vram > 0) {
            join(path, sizeof path, s->drm, "/", name, "/device/mem_info_vram_used", NULL);
            sink += read_view_file(path, 1);
        }
        if (amd) {
            sink += amd_memory(s->drm, name, vram > 0);
        }
        if (intel) {
            sink += intel_memory(s->drm, name, &capacity_read);
        }
        if (nvidia) {
            /* The driver's information file of the function it is, which its list then skips. */
            const char* bus_id = base_of(device);
            any_nvidia = 1;
            if (is_pci_address(bus_id) && listed.count < MAX_LISTED) {
                join(listed.bus_ids[listed.count++], sizeof listed.bus_ids[0], bus_id, NULL);
                join(path, sizeof path, s->gpus, "/", bus_id, "/information", NULL);
                sink += read_view_file(path, 0);
            }
        }
        if (s->dev != NULL) {
            sink += card_access(s->drm, name, render, amd, s->dev);
        }
        join(path, sizeof path, s->drm, "/", name, "/device", NULL);
        sink += placement(path);
        sink += module_version(base_of(driver), s->modules);
        if (amd) {
            join(path, sizeof path, s->drm, "/", name, "/device/product_name", NULL);
            sink += read_view_file(path, 1);
            any_amd = 1;
        }
    }
    if (drm != NULL) {
        closedir(drm);
    }
    sink += driver_gpus(s, &listed, &any_nvidia);
    const size_t dxg = dxg_node();
    sink += dxg;
    if (any_nvidia || dxg) {
        sink += nvml_devices(s->library);
    }
    if (any_amd) {
        sink += kfd_nodes(s->kfd);
        if (s->dev != NULL) {
            /* ROCm's numbering: the KFD topology's nodes listed again by the judgement. */
            DIR* kfd = opendir(s->kfd);
            if (kfd != NULL) {
                while (readdir(kfd) != NULL) {
                    ++sink;
                }
                closedir(kfd);
            }
        }
    }
    struct sysinfo info;
    return sink + (sysinfo(&info) == 0);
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
    /* The inventory's sources: the running system's, or a tree's as the benchmark lays it out. */
    struct sources sources = {"", "/sys/bus/pci/drivers/nvidia", "/proc/driver/nvidia/gpus", "libnvidia-ml.so.1",
                              "/sys/module", "/sys/class/kfd/kfd/topology/nodes", NULL};
    char drm[2048], list[2048], gpus[2048], library[2048], modules[2048], kfd[2048];
    if (cards || devices) {
        sources.drm = argv[3];
        sources.dev = devices ? argv[4] : NULL;
    } else if (host_cards) {
        snprintf(drm, sizeof drm, "%s/class/drm", argv[3]);
        snprintf(list, sizeof list, "%s/bus/pci/drivers/nvidia", argv[3]);
        snprintf(gpus, sizeof gpus, "%s/proc/driver/nvidia/gpus", argv[3]);
        snprintf(library, sizeof library, "%s/no-library.so", argv[3]);
        snprintf(modules, sizeof modules, "%s/module", argv[3]);
        snprintf(kfd, sizeof kfd, "%s/class/kfd/kfd/topology/nodes", argv[3]);
        sources = (struct sources){drm, list, gpus, library, modules, kfd, NULL};
    } else if (driver_cards) {
        snprintf(drm, sizeof drm, "%s/sys/class/drm", argv[3]);
        snprintf(list, sizeof list, "%s/sys/bus/pci/drivers/nvidia", argv[3]);
        snprintf(gpus, sizeof gpus, "%s/driver/nvidia/gpus", argv[3]);
        sources.drm = drm;
        sources.driver_list = list;
        sources.gpus = gpus;
        sources.library = argv[4];
    }
    const int inventories = cards || devices || host_cards || driver_cards;
    size_t sink = 0;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < iterations; ++i) {
        if (inventories) {
            sink += inventory(&sources);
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
